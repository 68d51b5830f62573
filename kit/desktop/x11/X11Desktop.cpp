#include "desktop/x11/X11Desktop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace wispen::x11 {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

template <typename T>
std::vector<T> values(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != sizeof(T) * 8) {
        return {};
    }
    const auto* data = static_cast<const T*>(xcb_get_property_value(reply));
    const int count = xcb_get_property_value_length(reply) / int(sizeof(T));
    return std::vector<T>(data, data + count);
}

} // namespace

Desktop::Desktop(const QByteArray& display) {
    xcb_connection_t* connection =
        xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        m_error = QStringLiteral("cannot open the X display");
        return;
    }
    m_connection = connection;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
}

Desktop::~Desktop() {
    if (m_connection) {
        xcb_disconnect(m_connection);
    }
}

std::uint32_t Desktop::atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        m_connection,
        xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : std::uint32_t(XCB_ATOM_NONE);
}

std::optional<Desktop::Application> Desktop::activeApplication() {
    if (!m_connection) {
        return std::nullopt;
    }
    Reply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        m_connection,
        xcb_get_property(
            m_connection, 0, m_root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    const auto windows = values<std::uint32_t>(active.get());
    if (windows.empty() || windows[0] == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    Application app;
    app.window = windows[0];
    auto pidCookie =
        xcb_get_property(m_connection, 0, app.window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1);
    auto classCookie =
        xcb_get_property(m_connection, 0, app.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(m_connection, pidCookie, nullptr));
    Reply<xcb_get_property_reply_t> wmClass(
        xcb_get_property_reply(m_connection, classCookie, nullptr));
    const auto pids = values<std::uint32_t>(pid.get());
    if (pids.empty() || pids[0] == 0) {
        return std::nullopt;
    }
    app.pid = std::int32_t(pids[0]);
    if (wmClass && wmClass->format == 8) {
        QByteArray raw(static_cast<const char*>(xcb_get_property_value(wmClass.get())),
                       xcb_get_property_value_length(wmClass.get()));
        const auto parts = raw.split('\0');
        app.wmClass = QString::fromUtf8(parts.value(0)) + QLatin1Char('.') +
                      QString::fromUtf8(parts.value(1));
    }
    return app;
}

std::optional<std::vector<WindowCandidate>> Desktop::windowsFrontToBack() {
    if (!m_connection) {
        return std::nullopt;
    }
    Reply<xcb_get_property_reply_t> stacking(xcb_get_property_reply(
        m_connection,
        xcb_get_property(
            m_connection, 0, m_root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 65536),
        nullptr));
    if (!stacking || stacking->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> windows = values<std::uint32_t>(stacking.get());
    // The list runs bottom to top.
    std::reverse(windows.begin(), windows.end());

    const std::uint32_t pidAtom = atom("_NET_WM_PID");
    const std::uint32_t typeAtom = atom("_NET_WM_WINDOW_TYPE");
    const std::uint32_t stateAtom = atom("_NET_WM_STATE");
    const std::uint32_t normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const std::uint32_t dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    const std::uint32_t above = atom("_NET_WM_STATE_ABOVE");
    const std::uint32_t hidden = atom("_NET_WM_STATE_HIDDEN");

    struct Cookies {
        xcb_get_property_cookie_t pid, type, state;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
    };
    // Ask everything first, then collect: one round trip for the whole list.
    std::vector<Cookies> cookies;
    cookies.reserve(windows.size());
    for (std::uint32_t window : windows) {
        cookies.push_back(
            {xcb_get_property(m_connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
             xcb_get_property(m_connection, 0, window, typeAtom, XCB_ATOM_ATOM, 0, 32),
             xcb_get_property(m_connection, 0, window, stateAtom, XCB_ATOM_ATOM, 0, 32),
             xcb_get_window_attributes(m_connection, window),
             xcb_get_geometry(m_connection, window),
             xcb_translate_coordinates(m_connection, window, m_root, 0, 0)});
    }
    std::vector<WindowCandidate> out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        Reply<xcb_get_property_reply_t> pid(
            xcb_get_property_reply(m_connection, cookies[i].pid, nullptr));
        Reply<xcb_get_property_reply_t> type(
            xcb_get_property_reply(m_connection, cookies[i].type, nullptr));
        Reply<xcb_get_property_reply_t> state(
            xcb_get_property_reply(m_connection, cookies[i].state, nullptr));
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(m_connection, cookies[i].attributes, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, cookies[i].geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> position(
            xcb_translate_coordinates_reply(m_connection, cookies[i].position, nullptr));
        // On screen only: mapped and not minimised.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
            continue;
        }
        const auto states = values<std::uint32_t>(state.get());
        if (std::find(states.begin(), states.end(), hidden) != states.end()) {
            continue;
        }
        WindowCandidate candidate;
        candidate.windowNumber = windows[i];
        if (const auto pids = values<std::uint32_t>(pid.get()); !pids.empty()) {
            candidate.ownerPID = std::int32_t(pids[0]);
        }
        // Layer 0 holds normal windows and dialogs (an unset type means normal); docks, panels,
        // menus and notifications sit above it, as do windows kept above the others.
        const auto types = values<std::uint32_t>(type.get());
        const bool normalType = types.empty() || types[0] == normal || types[0] == dialog;
        const bool kept = std::find(states.begin(), states.end(), above) != states.end();
        candidate.layer = !normalType ? 2 : (kept ? 3 : 0);
        if (geometry && position) {
            candidate.x = position->dst_x;
            candidate.y = position->dst_y;
            candidate.width = geometry->width;
            candidate.height = geometry->height;
        }
        out.push_back(candidate);
    }
    return out;
}

QRect Desktop::rootRect() {
    if (!m_connection) {
        return {};
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    return QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels);
}

QRect Desktop::firstMonitor() {
    if (!m_connection) {
        return {};
    }
    const QRect root = rootRect();
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(m_connection, &xcb_randr_id);
    if (!randr || !randr->present) {
        return root;
    }
    Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
        m_connection, xcb_randr_get_monitors(m_connection, m_root, 1), nullptr));
    if (!monitors) {
        return root;
    }
    std::optional<QRect> first;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const QRect rect(it.data->x, it.data->y, it.data->width, it.data->height);
        if (it.data->primary) {
            return rect.intersected(root);
        }
        if (!first) {
            first = rect;
        }
    }
    return first ? first->intersected(root) : root;
}

std::optional<Desktop::Image> Desktop::grab(const QRect& wanted, QString* error) {
    if (!m_connection) {
        *error = m_error;
        return std::nullopt;
    }
    const QRect rect = wanted.intersected(rootRect());
    if (rect.isEmpty()) {
        *error = QStringLiteral("the area is off screen");
        return std::nullopt;
    }
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    int bitsPerPixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            bitsPerPixel = it.data->bits_per_pixel;
        }
    }
    if (bitsPerPixel != 32 || screen->root_depth < 24) {
        *error = QStringLiteral("unsupported screen depth %1").arg(screen->root_depth);
        return std::nullopt;
    }
    xcb_generic_error_t* xError = nullptr;
    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(m_connection,
                            xcb_get_image(m_connection,
                                          XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          m_root,
                                          std::int16_t(rect.x()),
                                          std::int16_t(rect.y()),
                                          std::uint16_t(rect.width()),
                                          std::uint16_t(rect.height()),
                                          ~0u),
                            &xError));
    if (!reply) {
        *error =
            QStringLiteral("GetImage failed (X error %1)").arg(xError ? xError->error_code : 0);
        std::free(xError);
        return std::nullopt;
    }
    Image image;
    image.width = rect.width();
    image.height = rect.height();
    image.stride = rect.width() * 4;
    image.bgrx = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    const int length = xcb_get_image_data_length(reply.get());
    if (length < image.stride * image.height) {
        *error = QStringLiteral("GetImage returned %1 bytes").arg(length);
        return std::nullopt;
    }
    image.pixels = QByteArray(reinterpret_cast<const char*>(xcb_get_image_data(reply.get())),
                              image.stride * image.height);
    return image;
}

} // namespace wispen::x11
