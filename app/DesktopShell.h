#pragma once

#include "settings/WelcomeStep.h"

#include <QObject>

#include <memory>

class QQmlEngine;

namespace wispen {

class AppState;
class AutostartEntry;
class BugReportModel;
class BugReporter;
class Clock;
class OverlayModel;
class OverlayWindowController;
class PreferencesModel;
class StatusModel;
class TrayIcon;
class WelcomeModel;
class WindowController;

// What a desktop user sees of the running instance: the overlay, which follows the dictation
// (shown when the coordinator makes it visible, focused while the message is edited, gone when
// dismissed), the tray item with its menu, and the windows: the welcome flow and the settings. It
// follows change signals, so nothing runs while the overlay is hidden. Main thread only; needs a
// QApplication.
class DesktopShell : public QObject {
    Q_OBJECT

public:
    DesktopShell(Clock& clock, AppState& app, QObject* parent = nullptr);
    ~DesktopShell() override;

    OverlayWindowController& overlay() const { return *m_overlayController; }
    WindowController& welcomeWindow() const { return *m_welcomeWindow; }
    WindowController& settingsWindow() const { return *m_settingsWindow; }

private:
    void followOverlay();
    void followPhase();
    void showWelcome(WelcomeStep step);
    void closeWelcome();
    void showSettings();
    void showBugReport();
    void followUpdateCheck(bool userInitiated);
    void followConnection();

    Clock& m_clock;
    AppState& m_app;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<StatusModel> m_status;
    std::unique_ptr<OverlayModel> m_overlayModel;
    std::unique_ptr<OverlayWindowController> m_overlayController;
    std::unique_ptr<TrayIcon> m_tray;
    // The models outlive their windows' views.
    std::unique_ptr<WelcomeModel> m_welcome;
    std::unique_ptr<PreferencesModel> m_preferences;
    std::unique_ptr<BugReporter> m_bugReporter;
    std::unique_ptr<BugReportModel> m_bugReport;
    std::unique_ptr<AutostartEntry> m_autostart;
    std::unique_ptr<WindowController> m_welcomeWindow;
    std::unique_ptr<WindowController> m_settingsWindow;
    std::unique_ptr<WindowController> m_bugReportWindow;
    std::unique_ptr<WindowController> m_updateWindow;
    bool m_lastVisible = false;
    bool m_wasEditing = false;
};

} // namespace wispen
