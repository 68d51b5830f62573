#pragma once

#include "desktop/WindowCandidate.h"

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>
#include <vector>

struct xcb_connection_t;

namespace wispen::x11 {

// The X11 facts context capture needs, read through one xcb connection of its own: the active
// window and its process (EWMH _NET_ACTIVE_WINDOW, _NET_WM_PID), the stacking list
// (_NET_CLIENT_LIST_STACKING), monitors (RandR) and pixels (GetImage). Blocking; use it on one
// thread at a time.
class Desktop {
public:
    // `display` as for XOpenDisplay; empty means $DISPLAY.
    explicit Desktop(const QByteArray& display = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool isOpen() const { return m_connection != nullptr; }
    QString errorString() const { return m_error; }

    struct Application {
        std::uint32_t window = 0; // the active window
        std::int32_t pid = 0;
        QString wmClass; // "instance.Class" of WM_CLASS, empty when unset
    };
    std::optional<Application> activeApplication();

    // Visible client windows, front to back; absent when the window manager publishes no list.
    std::optional<std::vector<WindowCandidate>> windowsFrontToBack();

    // The first monitor (the primary one when set), in root coordinates.
    QRect firstMonitor();
    QRect rootRect();

    struct Image {
        int width = 0;
        int height = 0;
        int stride = 0;
        bool bgrx = true; // byte order of the 32-bit pixels: B,G,R,X (else X,R,G,B)
        QByteArray pixels;
    };
    // The pixels of `rect` of the screen as shown (clipped to the root window).
    std::optional<Image> grab(const QRect& rect, QString* error);

private:
    std::uint32_t atom(const char* name);

    xcb_connection_t* m_connection = nullptr;
    std::uint32_t m_root = 0;
    QString m_error;
};

} // namespace wispen::x11
