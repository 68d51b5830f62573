#pragma once

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace wispen {

class AppState;
class StatusModel;

// The tray item (StatusNotifierItem where the desktop hosts one, else the XEmbed tray) and its
// menu: the DEV badge, the gateway's status with its coloured dot, the local model's line, then
// "Settings...", "Check for Updates..." and "Quit Wispen". The menu follows the status as it
// changes. Main thread only.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    TrayIcon(AppState& app, StatusModel& status, QObject* parent = nullptr);
    ~TrayIcon() override;

    QMenu* menu() const { return m_menu.get(); }

private:
    void updateStatus();

    AppState& m_app;
    StatusModel& m_status;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QAction* m_devBadge = nullptr;
    QAction* m_connection = nullptr;
    QAction* m_model = nullptr;
};

} // namespace wispen
