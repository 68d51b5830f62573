#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace wispen::test {

// True inside scripts/desktop-session (the desktop tests skip themselves elsewhere).
bool inDesktopSession();

// A program started for a test and stopped (killed) when the object goes away.
class Program {
public:
    Program(const QString& program, const QStringList& arguments);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    qint64 pid() const { return m_process.processId(); }
    // Waits until the program's window is the active one (EWMH) and returns its X window id.
    std::optional<std::uint32_t> waitUntilActive(std::chrono::milliseconds guard);

private:
    QProcess m_process;
};

// Presses and releases keys through XTest, one exact key code at a time (Linux key codes of
// linux/input-event-codes.h; the X key code is + 8).
class XTestKeyboard {
public:
    XTestKeyboard();
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    bool isOpen() const;
    void press(int linuxKey);
    void release(int linuxKey);
    // Moves the pointer to (x, y) on the screen and clicks the left button there.
    void click(int x, int y);

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
};

// The fixture program built beside the tests.
QString fixturePath();

// Every name and text in the accessibility tree of the program `pid`, as a screen reader finds
// them (the overlay's labels, the transcript, the reply); with `showingOnly`, only those of
// objects on screen now (not of a window's hidden parts).
QStringList accessibleTexts(qint64 pid, bool showingOnly = false);
// Where on the screen the showing accessible object named `name` (a button's text, a field's
// label) of the program `pid` is.
std::optional<QRect> showingObjectRect(qint64 pid, const QString& name);
bool anyContains(const QStringList& texts, const QString& part);

// The X11 facts the overlay's checks need: the active window and the mapped window of a title.
class X11Probe {
public:
    X11Probe()
        : m_connection(xcb_connect(nullptr, nullptr)) {
        if (!xcb_connection_has_error(m_connection)) {
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        }
    }
    ~X11Probe() { xcb_disconnect(m_connection); }
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    QByteArray windowName(std::uint32_t window) {
        xcb_get_property_reply_t* name = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
            nullptr);
        QByteArray text;
        if (name) {
            text = QByteArray(static_cast<const char*>(xcb_get_property_value(name)),
                              xcb_get_property_value_length(name));
        }
        std::free(name);
        return text;
    }

    std::uint32_t activeWindow() {
        const auto values = property(m_root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        return values.isEmpty() ? 0 : values.first();
    }

    // The screen rectangle of the viewable window titled `title`, if there is one.
    std::optional<QRect> mappedWindow(const QByteArray& title) { return find(m_root, title); }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    QList<std::uint32_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        QList<std::uint32_t> values;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, name, type, 0, 64), nullptr);
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) {
                values << data[i];
            }
        }
        std::free(reply);
        return values;
    }

    std::optional<QRect> find(xcb_window_t window, const QByteArray& title) {
        xcb_get_property_reply_t* name = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
            nullptr);
        const bool titled =
            name && QByteArray(static_cast<const char*>(xcb_get_property_value(name)),
                               xcb_get_property_value_length(name)) == title;
        std::free(name);
        if (titled) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(
                m_connection, xcb_get_geometry(m_connection, window), nullptr);
            xcb_translate_coordinates_reply_t* position = xcb_translate_coordinates_reply(
                m_connection,
                xcb_translate_coordinates(m_connection, window, m_root, 0, 0),
                nullptr);
            std::optional<QRect> rect;
            if (viewable && geometry && position) {
                rect = QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
            }
            std::free(geometry);
            std::free(position);
            if (rect) {
                return rect;
            }
        }
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        if (!tree) {
            return std::nullopt;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        std::optional<QRect> found;
        for (int i = 0; i < count && !found; ++i) {
            found = find(children[i], title);
        }
        std::free(tree);
        return found;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = 0;
};

} // namespace wispen::test

namespace wispen::test {

// Collects log lines ("category: message") while it lives; thread-safe.
class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    QStringList lines() const;
    bool contains(const QString& text) const;
};

} // namespace wispen::test
