#include "WindowController.h"

#include "Logging.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

namespace wispen {

WindowController::WindowController(QQmlEngine& engine, Window window, QObject* parent)
    : QObject(parent)
    , m_engine(engine)
    , m_window(std::move(window)) {}

WindowController::~WindowController() = default;

bool WindowController::isShown() const {
    return m_view && m_view->isVisible();
}

void WindowController::show(QObject* model, bool replace) {
    if (isShown() && !replace) {
        m_view->raise();
        m_view->requestActivate();
        return;
    }
    build(model);
    if (!m_view) {
        return;
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        m_view->setPosition(available.center() - QPoint(m_view->width() / 2, m_view->height() / 2));
    }
    m_view->show();
    m_view->raise();
    m_view->requestActivate();
}

void WindowController::build(QObject* model) {
    if (m_view) {
        // Closing a view that is replaced is not the user closing the window.
        disconnect(m_view.get(), nullptr, this, nullptr);
        m_view->hide();
        m_view.reset();
    }
    m_view = std::make_unique<QQuickView>(&m_engine, nullptr);
    m_view->setTitle(m_window.title);
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->setInitialProperties({{m_window.modelName, QVariant::fromValue(model)}});
    m_view->setSource(m_window.source);
    if (m_view->status() != QQuickView::Ready) {
        for (const QQmlError& error : m_view->errors()) {
            qCWarning(lcApp, "%s: %s", qPrintable(m_window.title), qPrintable(error.toString()));
        }
        m_view.reset();
        return;
    }
    QSize size = m_window.size;
    if (size.height() <= 0) {
        size.setHeight(int(m_view->rootObject()->implicitHeight()));
    }
    m_view->resize(size);
    connect(m_view.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible) {
            Q_EMIT closed();
        }
    });
}

void WindowController::close() {
    if (isShown()) {
        m_view->close();
    }
}

} // namespace wispen
