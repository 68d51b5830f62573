#include "OverlayWindowController.h"

#include "Logging.h"

#include <QGuiApplication>
#include <QPalette>
#include <QPropertyAnimation>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace wispen {

namespace {

// Keeps the overlay out of the taskbar and the pager. A tool window is enough for some window
// managers, not for all (icewm lists it); EWMH asks a mapped window to say so to the root.
// Whether a compositor blends windows (EWMH: someone owns _NET_WM_CM_S<screen>). Without one, an
// ARGB window's transparent pixels show black.
bool hasCompositor() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        return true; // not X11: the platform composites
    }
    xcb_connection_t* connection = x11->connection();
    // The overlay lives on the default screen of a one-screen display (multi-head X11 is rare).
    const QByteArray name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
    if (!atom) {
        return false;
    }
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return owned;
}

void skipTaskbar(QWindow& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window.winId());
    event.type = atom("_NET_WM_STATE");
    event.data.data32[0] = 1; // add
    event.data.data32[1] = atom("_NET_WM_STATE_SKIP_TASKBAR");
    event.data.data32[2] = atom("_NET_WM_STATE_SKIP_PAGER");
    event.data.data32[3] = 1; // from an application
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection,
                   0,
                   root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

} // namespace

QUrl OverlayWindowController::defaultView() {
    return QUrl(QStringLiteral("qrc:/Wispen/Ui/OverlayView.qml"));
}

OverlayWindowController::OverlayWindowController(QQmlEngine& engine, QUrl view, QObject* parent)
    : QObject(parent)
    , m_engine(engine)
    , m_viewUrl(std::move(view)) {}

OverlayWindowController::~OverlayWindowController() {
    delete m_view.data();
}

void OverlayWindowController::createWindow() {
    m_window = std::make_unique<QQuickWindow>();
    m_window->setTitle(QStringLiteral("Wispen"));
    m_window->setColor(Qt::transparent);
    applyFocusPolicy(false);
    m_fade = new QPropertyAnimation(m_window.get(), "opacity", this);
    m_fade->setDuration(150);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    // A move the user makes (through the drag strip) becomes the anchor of later resizes.
    const auto moved = [this] {
        if (m_userMoving && !m_placing) {
            const QRect frame = m_window->geometry();
            m_userAnchorTopRight = QPointF(frame.x() + frame.width(), frame.y());
        }
    };
    connect(m_window.get(), &QWindow::xChanged, this, moved);
    connect(m_window.get(), &QWindow::yChanged, this, moved);
    connect(m_window.get(), &QQuickWindow::frameSwapped, this, [this] {
        if (m_awaitingFirstFrame && m_window->isVisible()) {
            m_awaitingFirstFrame = false;
            qCInfo(
                lcApp, "Overlay's first frame %lld ms after it was asked for", m_shownAt.elapsed());
            Q_EMIT firstFrameShown();
        }
    });
    connect(m_window.get(), &QWindow::widthChanged, this, [this] {
        if (m_view) {
            m_view->setSize(m_window->size());
        }
    });
    connect(m_window.get(), &QWindow::heightChanged, this, [this] {
        if (m_view) {
            m_view->setSize(m_window->size());
        }
    });
    m_component = std::make_unique<QQmlComponent>(&m_engine, m_viewUrl);
    if (m_component->isError()) {
        qCWarning(
            lcApp, "The overlay view did not load: %s", qPrintable(m_component->errorString()));
    }
}

// Tool + frameless + on top; without the focus unless the message is being edited. The window
// manager reads these when the window is mapped, so they change only while it is hidden.
void OverlayWindowController::applyFocusPolicy(bool acceptsFocus) {
    Qt::WindowFlags flags =
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint;
    if (!acceptsFocus) {
        flags |= Qt::WindowDoesNotAcceptFocus;
    }
    m_window->setFlags(flags);
}

QRect OverlayWindowController::availableArea() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QPointF OverlayWindowController::defaultAnchor() const {
    const QRect area = availableArea();
    return QPointF(area.x() + area.width() - kRightMargin, area.y() + kTopMargin);
}

void OverlayWindowController::show(QObject& model) {
    if (!m_window) {
        createWindow();
    }
    m_lastSize = QSizeF();
    delete m_view.data();
    m_view = nullptr;
    const bool translucent = hasCompositor();
    m_window->setColor(translucent ? QColor(Qt::transparent)
                                   : QGuiApplication::palette().color(QPalette::Window));
    if (m_component->isReady()) {
        QObject* object = m_component->createWithInitialProperties(
            {{QStringLiteral("overlay"), QVariant::fromValue(&model)},
             {QStringLiteral("translucent"), translucent}});
        m_view = qobject_cast<QQuickItem*>(object);
        if (!m_view) {
            qCWarning(
                lcApp, "The overlay view did not load: %s", qPrintable(m_component->errorString()));
            delete object;
        }
    }
    if (m_view) {
        m_view->setParentItem(m_window->contentItem());
        m_view->setSize(QSizeF(kDefaultWidth, kDefaultHeight));
        connect(
            m_view, SIGNAL(sizeReported(qreal, qreal)), this, SLOT(onSizeReported(qreal, qreal)));
        connect(m_view, SIGNAL(dragStarted()), this, SLOT(onDragStarted()));
    }
    if (m_window->isVisible() && !(m_window->flags() & Qt::WindowDoesNotAcceptFocus)) {
        m_window->hide();
    }
    if (!m_window->isVisible()) {
        applyFocusPolicy(false);
    }
    m_fade->stop();
    m_window->setOpacity(0.0);
    m_needsFadeIn = true;
    m_awaitingFirstFrame = true;
    m_shownAt.start();
    const QPointF anchor = defaultAnchor();
    m_placing = true;
    m_userMoving = false;
    m_window->setGeometry(
        int(anchor.x()) - kDefaultWidth, int(anchor.y()), kDefaultWidth, kDefaultHeight);
    m_placing = false;
    m_window->show();
    m_window->raise();
    skipTaskbar(*m_window);
    // The view measured itself while it was being made, before anyone listened: ask again.
    if (m_view) {
        QMetaObject::invokeMethod(m_view, "reportSize");
    }
}

void OverlayWindowController::dismiss() {
    if (!m_window) {
        return;
    }
    m_fade->stop();
    m_window->hide();
    delete m_view.data();
    m_view = nullptr;
    m_userAnchorTopRight.reset();
    m_userMoving = false;
    applyFocusPolicy(false);
}

void OverlayWindowController::makeKey() {
    if (!m_window) {
        return;
    }
    if (m_window->flags() & Qt::WindowDoesNotAcceptFocus) {
        // The window manager reads the input hint when the window is mapped: map it again.
        const bool visible = m_window->isVisible();
        const QRect frame = m_window->geometry();
        if (visible) {
            m_window->hide();
        }
        applyFocusPolicy(true);
        m_placing = true;
        m_window->setGeometry(frame);
        m_placing = false;
        if (visible) {
            m_window->show();
            skipTaskbar(*m_window);
        }
    }
    m_window->requestActivate();
}

void OverlayWindowController::contentSizeDidUpdate(QSizeF size) {
    if (!m_window || !QGuiApplication::primaryScreen()) {
        return;
    }
    const QRect area = availableArea();
    const qreal maxHeight = std::max<qreal>(400, area.height() / 2.0);
    const qreal width = size.width() <= 100 ? 100 : size.width();
    const qreal height = std::min(size.height() <= 48 ? 48 : size.height(), maxHeight);
    const bool same = m_lastSize.isValid() && std::abs(width - m_lastSize.width()) < 2 &&
                      std::abs(height - m_lastSize.height()) < 2;
    if (!same) {
        m_lastSize = QSizeF(width, height);
        const QPointF anchor = m_userAnchorTopRight.value_or(defaultAnchor());
        m_placing = true;
        m_window->setGeometry(QRect(int(std::round(anchor.x() - width)),
                                    int(std::round(anchor.y())),
                                    int(std::round(width)),
                                    int(std::round(height))));
        m_placing = false;
    }
    if (m_needsFadeIn) {
        m_needsFadeIn = false;
        m_fade->start();
    }
}

void OverlayWindowController::onSizeReported(double width, double height) {
    contentSizeDidUpdate(QSizeF(width, height));
}

void OverlayWindowController::onDragStarted() {
    if (m_window) {
        m_userMoving = true;
        m_window->startSystemMove();
    }
}

} // namespace wispen
