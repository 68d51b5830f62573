#include "TrayIcon.h"

#include "AppState.h"
#include "Logging.h"
#include "status/StatusModel.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

namespace wispen {

namespace {

// A microphone, drawn so it needs no image file: the tray tints nothing, so it is dark with a
// light outline and reads on light and dark panels.
QIcon microphoneIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 24.0, size / 24.0);
        QPainterPath body;
        body.addRoundedRect(QRectF(8.5, 2.5, 7, 12), 3.5, 3.5);
        QPainterPath stand;
        stand.moveTo(5.5, 11);
        stand.cubicTo(5.5, 15.5, 8.5, 17.5, 12, 17.5);
        stand.cubicTo(15.5, 17.5, 18.5, 15.5, 18.5, 11);
        stand.moveTo(12, 17.5);
        stand.lineTo(12, 21.5);
        stand.moveTo(8.5, 21.5);
        stand.lineTo(15.5, 21.5);
        painter.setPen(QPen(QColor(255, 255, 255, 200), 3.2, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(stand);
        painter.drawPath(body);
        painter.setPen(QPen(QColor(40, 40, 48), 1.8, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(stand);
        painter.setBrush(QColor(40, 40, 48));
        painter.drawPath(body);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon dot(const QColor& color) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 8, 8));
    return QIcon(pixmap);
}

} // namespace

TrayIcon::TrayIcon(AppState& app, StatusModel& status, QObject* parent)
    : QObject(parent)
    , m_app(app)
    , m_status(status)
    , m_menu(std::make_unique<QMenu>())
    , m_icon(std::make_unique<QSystemTrayIcon>()) {
    m_devBadge = m_menu->addAction(dot(QColor(0xaf, 0x52, 0xde)), QStringLiteral("DEV"));
    m_devBadge->setEnabled(false);
    QFont badge = m_devBadge->font();
    badge.setBold(true);
    m_devBadge->setFont(badge);
    m_connection = m_menu->addAction(QString());
    m_connection->setEnabled(false);
    m_model = m_menu->addAction(QString());
    m_model->setEnabled(false);
    m_menu->addSeparator();
    QAction* settings = m_menu->addAction(QStringLiteral("Settings..."));
    settings->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    connect(settings, &QAction::triggered, &m_app, &AppState::showSettings);
    QAction* updates = m_menu->addAction(QStringLiteral("Check for Updates..."));
    connect(updates, &QAction::triggered, &m_app, &AppState::checkForUpdates);
    QAction* quit = m_menu->addAction(QStringLiteral("Quit Wispen"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, &m_app, &AppState::quit);

    connect(&m_status, &StatusModel::connectionChanged, this, &TrayIcon::updateStatus);
    connect(&m_status, &StatusModel::modelStatusChanged, this, &TrayIcon::updateStatus);
    connect(&m_status, &StatusModel::showDevBadgeChanged, this, &TrayIcon::updateStatus);
    updateStatus();

    m_icon->setIcon(microphoneIcon());
    m_icon->setContextMenu(m_menu.get());
    m_icon->show();
    qCInfo(lcApp,
           "Tray item shown (%s)",
           QSystemTrayIcon::isSystemTrayAvailable() ? "the desktop has a tray"
                                                    : "no tray found yet");
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::updateStatus() {
    m_devBadge->setVisible(m_status.showDevBadge());
    m_connection->setText(m_status.connectionText());
    m_connection->setIcon(dot(m_status.dotColor()));
    m_model->setText(m_status.modelStatus());
    m_icon->setToolTip(QStringLiteral("Wispen — %1").arg(m_status.connectionText()));
}

} // namespace wispen
