#pragma once

#include <QObject>

#include <memory>

class QQmlEngine;

namespace wispen {

class AppState;
class Clock;
class OverlayModel;
class OverlayWindowController;
class StatusModel;
class TrayIcon;

// What a desktop user sees of the running instance: the overlay, which follows the dictation
// (shown when the coordinator makes it visible, focused while the message is edited, gone when
// dismissed), and the tray item with its menu. It follows change signals, so nothing runs while
// the overlay is hidden. Main thread only; needs a QApplication.
class DesktopShell : public QObject {
    Q_OBJECT

public:
    DesktopShell(Clock& clock, AppState& app, QObject* parent = nullptr);
    ~DesktopShell() override;

    OverlayWindowController& overlay() const { return *m_overlayController; }

private:
    void followOverlay();
    void followPhase();

    AppState& m_app;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<StatusModel> m_status;
    std::unique_ptr<OverlayModel> m_overlayModel;
    std::unique_ptr<OverlayWindowController> m_overlayController;
    std::unique_ptr<TrayIcon> m_tray;
    bool m_lastVisible = false;
    bool m_wasEditing = false;
};

} // namespace wispen
