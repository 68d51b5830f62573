#include "input/xinput2/XInput2KeySource.h"

#include "input/Logging.h"

#include <QSocketNotifier>

#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace wispen {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

const char* displayOrNull(const QByteArray& display) {
    return display.isEmpty() ? nullptr : display.constData();
}

// Opens the display and checks for XInput 2.1+ (raw events delivered regardless of grabs).
// Returns the connection and the extension's opcode, or null with `error` set.
xcb_connection_t*
connectWithXInput(const QByteArray& display, std::uint8_t* opcode, QString* error) {
    xcb_connection_t* connection = xcb_connect(displayOrNull(display), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        *error = QStringLiteral("cannot open X display \"%1\"")
                     .arg(QString::fromLocal8Bit(display.isEmpty() ? qgetenv("DISPLAY") : display));
        return nullptr;
    }
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection, &xcb_input_id);
    if (!extension || !extension->present) {
        xcb_disconnect(connection);
        *error = QStringLiteral("the X server has no XInput extension");
        return nullptr;
    }
    XcbReply<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
        connection, xcb_input_xi_query_version(connection, 2, 2), nullptr));
    if (!version || (version->major_version < 2) ||
        (version->major_version == 2 && version->minor_version < 1)) {
        xcb_disconnect(connection);
        *error = QStringLiteral("the X server has no XInput 2.1");
        return nullptr;
    }
    *opcode = extension->major_opcode;
    return connection;
}

} // namespace

XInput2KeySource::XInput2KeySource(QByteArray display, QObject* parent)
    : KeySource(parent)
    , m_display(std::move(display)) {}

XInput2KeySource::~XInput2KeySource() {
    stop();
}

bool XInput2KeySource::isAvailable(const QByteArray& display) {
    if (display.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY")) {
        return false;
    }
    std::uint8_t opcode = 0;
    QString error;
    xcb_connection_t* connection = connectWithXInput(display, &opcode, &error);
    if (!connection) {
        return false;
    }
    xcb_disconnect(connection);
    return true;
}

bool XInput2KeySource::start(std::uint16_t) {
    stop();
    QString error;
    m_connection = connectWithXInput(m_display, &m_xinputOpcode, &error);
    if (!m_connection) {
        setErrorString(error);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    xcb_generic_error_t* selectError = xcb_request_check(
        m_connection, xcb_input_xi_select_events_checked(m_connection, root, 1, &mask.head));
    if (selectError) {
        std::free(selectError);
        setErrorString(QStringLiteral("the X server refused XInput raw key events"));
        stop();
        return false;
    }

    // Modifiers already held when we start count as down, so their release is seen as such.
    m_tracker.reset();
    m_down.reset();
    XcbReply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(m_connection, xcb_query_keymap(m_connection), nullptr));
    if (keymap) {
        for (int keycode = 8; keycode < 256; ++keycode) {
            if (keymap->keys[keycode / 8] & (1 << (keycode % 8))) {
                m_down.set(keycode);
                m_tracker.setHeld(keycode - 8);
            }
        }
    }

    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection),
                                                   QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &XInput2KeySource::readEvents);
    readEvents();
    setErrorString({});
    return true;
}

void XInput2KeySource::stop() {
    m_notifier.reset();
    if (m_connection) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
    }
}

void XInput2KeySource::readEvents() {
    if (!m_connection) {
        return;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        std::unique_ptr<xcb_generic_event_t, FreeDeleter> owned(event);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) {
            continue;
        }
        auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (generic->extension != m_xinputOpcode) {
            continue;
        }
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
        if (generic->event_type == XCB_INPUT_RAW_KEY_PRESS) {
            handleRawKey(int(raw->detail), true, raw->time);
        } else if (generic->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
            handleRawKey(int(raw->detail), false, raw->time);
        }
        if (!m_connection) {
            return; // a slot stopped us
        }
    }
    if (xcb_connection_has_error(m_connection)) {
        qCWarning(lcKeys, "Lost the X display; global keys are no longer seen");
        setErrorString(QStringLiteral("lost the X display"));
        stop();
        Q_EMIT failed();
    }
}

void XInput2KeySource::handleRawKey(int xKeyCode, bool pressed, std::uint32_t timeMs) {
    if (xKeyCode < 8 || xKeyCode > 255) {
        return;
    }
    using Action = keys::ModifierTracker::Action;
    Action action = Action::Release;
    if (pressed) {
        action = m_down.test(xKeyCode) ? Action::Repeat : Action::Press;
    }
    m_down.set(xKeyCode, pressed);
    const auto out = m_tracker.feed(xKeyCode - 8, action, timeMs);
    if (out.event) {
        Q_EMIT keyEvent(*out.event);
    }
    if (out.overlayShortcut) {
        Q_EMIT overlayShortcutActivated();
    }
}

} // namespace wispen
