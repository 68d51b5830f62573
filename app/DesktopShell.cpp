#include "DesktopShell.h"

#include "AppState.h"
#include "Logging.h"
#include "OverlayWindowController.h"
#include "TrayIcon.h"
#include "overlay/OverlayModel.h"
#include "session/SessionCoordinator.h"
#include "status/StatusModel.h"

#include <QQmlEngine>
#include <QQuickWindow>

namespace wispen {

namespace {

// The overlay is a small card: Qt Quick's software renderer draws it in well under a millisecond
// and shows the first frame at once, where OpenGL first compiles its shaders (seconds with Mesa's
// software rasteriser, the main thread waiting on it). QT_QUICK_BACKEND still chooses.
void chooseRenderer() {
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
}

} // namespace

DesktopShell::DesktopShell(Clock& clock, AppState& app, QObject* parent)
    : QObject(parent)
    , m_app(app)
    , m_engine((chooseRenderer(), std::make_unique<QQmlEngine>()))
    , m_status(std::make_unique<StatusModel>()) {
    m_overlayController = std::make_unique<OverlayWindowController>(*m_engine);

    const auto updateStatus = [this] {
        m_status->setConnectionState(m_app.connectionState());
        m_status->setModelStatus(m_app.modelStatus());
        // The start-up configuration decides the badge; a later edit shows at the next launch.
        m_status->setShowDevBadge(m_app.activeConfig() && m_app.activeConfig()->apiBaseURL);
    };
    connect(&m_app, &AppState::connectionStateChanged, this, updateStatus);
    connect(&m_app, &AppState::modelStatusChanged, this, updateStatus);
    updateStatus();
    m_tray = std::make_unique<TrayIcon>(m_app, *m_status);

    SessionCoordinator& session = m_app.coordinator();
    m_overlayModel =
        std::make_unique<OverlayModel>(clock, session, m_app.commands(), &m_app.transcriber());
    connect(
        &session, &SessionCoordinator::isOverlayVisibleChanged, this, &DesktopShell::followOverlay);
    connect(&session, &SessionCoordinator::phaseChanged, this, &DesktopShell::followPhase);
    m_lastVisible = session.isOverlayVisible();
}

DesktopShell::~DesktopShell() = default;

void DesktopShell::followOverlay() {
    const bool visible = m_app.coordinator().isOverlayVisible();
    if (visible == m_lastVisible) {
        return;
    }
    m_lastVisible = visible;
    if (visible) {
        m_overlayModel->history()->refreshTimes();
        m_overlayController->show(*m_overlayModel);
        followPhase();
    } else {
        m_overlayController->dismiss();
    }
}

// Entering the editing phase gives the overlay the keyboard, once.
void DesktopShell::followPhase() {
    const bool editing = m_app.coordinator().phase() == SessionPhase::Editing;
    if (editing && !m_wasEditing && m_overlayController->isShown()) {
        m_overlayController->makeKey();
    }
    m_wasEditing = editing;
}

} // namespace wispen
