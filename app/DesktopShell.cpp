/*
 * Builds the desktop windows over AppState from one QML engine, and updates them when AppState
 * emits its signals. The tray and status model follow the connection and model status. The overlay
 * window follows the coordinator's visibility and phase. The welcome, settings, bug-report and
 * update windows each open through a WindowController, with a model that is made when the window
 * opens (settings keeps its model). Models are handed to windows as raw pointers while the shell
 * owns them, so each is kept until its window no longer uses it.
 */
#include "DesktopShell.h"

#include "AppState.h"
#include "Logging.h"
#include "OverlayWindowController.h"
#include "TrayIcon.h"
#include "WindowController.h"
#include "bugreport/BugReportModel.h"
#include "bugreport/BugReporter.h"
#include "config/AutostartEntry.h"
#include "config/ConfigManager.h"
#include "config/ConfigPaths.h"
#include "gateway/GatewayClient.h"
#include "input/PushToTalk.h"
#include "overlay/OverlayModel.h"
#include "preferences/PreferencesModel.h"
#include "session/SessionCoordinator.h"
#include "status/StatusModel.h"
#include "update/UpdaterManager.h"
#include "voice/SpeechTranscriber.h"
#include "welcome/GatewaySetupModel.h"
#include "welcome/WelcomeModel.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QUrl>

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

// Passed as a plain function to the gateway setup and preferences models, which copy texts through
// it.
void setClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// How keys pressed in other programs reach Wispen here, and what to do when they do not.
QString keyboardHelp(const KeySource* source) {
    // Chooses the help text from the key source's name. "portal" explains the shortcut dialog;
    // "evdev" or no source at all explains the `input` group; any other source gets only the
    // bus-command alternative that every case ends with.
    const QString bindings = QStringLiteral(
        "Or bind `wispen ptt begin` (key pressed) and `wispen ptt end` (key released), or "
        "`wispen ptt toggle`, to a key in your desktop's keyboard settings.");
    const QString name = source ? source->name() : QString();
    if (name == QLatin1String("portal")) {
        return QStringLiteral("Wispen asks your desktop to bind the push-to-talk shortcut: "
                              "choose the key in the dialog that opens. ") +
               bindings;
    }
    if (name == QLatin1String("evdev") || name.isEmpty()) {
        return QStringLiteral("Wispen reads the keyboard from /dev/input: add yourself to the "
                              "`input` group (`sudo usermod -aG input $USER`) and log in again. ") +
               bindings;
    }
    return bindings;
}

// For example, "WelcomeView.qml" becomes qrc:/Wispen/Ui/WelcomeView.qml.
QUrl moduleFile(const char* name) {
    return QUrl(QStringLiteral("qrc:/Wispen/Ui/%1").arg(QLatin1String(name)));
}

} // namespace

// The comma expression runs chooseRenderer() before the engine and any Quick window exist, since
// the graphics API must be set before the first window is created.
DesktopShell::DesktopShell(Clock& clock, AppState& app, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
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
    // Run once now so the status model shows the current state before any change signal arrives.
    updateStatus();
    m_tray = std::make_unique<TrayIcon>(m_app, *m_status);

    // Asking for the coordinator here builds it, with its transcriber, when the shell is built.
    SessionCoordinator& session = m_app.coordinator();
    m_overlayModel =
        std::make_unique<OverlayModel>(clock, session, m_app.commands(), &m_app.transcriber());
    connect(
        &session, &SessionCoordinator::isOverlayVisibleChanged, this, &DesktopShell::followOverlay);
    connect(&session, &SessionCoordinator::phaseChanged, this, &DesktopShell::followPhase);
    // Seeded with the current visibility so followOverlay() reacts only to real changes.
    m_lastVisible = session.isOverlayVisible();

    m_welcomeWindow = std::make_unique<WindowController>(
        *m_engine,
        WindowController::Window{moduleFile("WelcomeView.qml"),
                                 QStringLiteral("welcome"),
                                 QStringLiteral("Welcome to Wispen"),
                                 QSize(480, 600)});
    m_settingsWindow = std::make_unique<WindowController>(
        *m_engine,
        WindowController::Window{moduleFile("PreferencesView.qml"),
                                 QStringLiteral("preferences"),
                                 QStringLiteral("Wispen Settings"),
                                 QSize(460, 640)});
    m_bugReportWindow = std::make_unique<WindowController>(
        *m_engine,
        WindowController::Window{moduleFile("BugReportView.qml"),
                                 QStringLiteral("report"),
                                 QStringLiteral("Report an Issue"),
                                 QSize(440, 560)});
    m_updateWindow = std::make_unique<WindowController>(
        *m_engine,
        WindowController::Window{moduleFile("UpdateView.qml"),
                                 QStringLiteral("updater"),
                                 QStringLiteral("Software Update"),
                                 QSize(400, 190)});
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Wispen/Ui/icons/wispen.svg")));
    connect(
        &m_app.updater(), &UpdaterManager::checkFinished, this, &DesktopShell::followUpdateCheck);
    // A check from the menu opens the window at once, before the check has finished, with
    // userInitiated true so it is shown whatever the result.
    connect(&m_app, &AppState::updateCheckRequested, this, [this] { followUpdateCheck(true); });
    connect(&m_app, &AppState::welcomeRequested, this, &DesktopShell::showWelcome);
    connect(&m_app, &AppState::welcomeFinished, this, &DesktopShell::closeWelcome);
    connect(&m_app, &AppState::settingsRequested, this, &DesktopShell::showSettings);
    connect(&m_app, &AppState::connectionStateChanged, this, &DesktopShell::followConnection);
    // A welcome window the user closes stops observing the try steps; its state is made anew
    // the next time it opens.
    connect(m_welcomeWindow.get(), &WindowController::closed, this, [this] {
        if (m_welcome) {
            m_welcome->hidden();
        }
    });
}

// A fresh form each time the window opens; an open one is brought forward as it is.
void DesktopShell::showBugReport() {
    // An open window is brought forward with its current form, keeping what the user has typed.
    if (m_bugReportWindow->isShown()) {
        m_bugReportWindow->show(m_bugReport.get());
        return;
    }
    // The reporter is made once and shared by every form.
    if (!m_bugReporter) {
        m_bugReporter = std::make_unique<BugReporter>(m_app.configManager());
    }
    // The old model lives until this method returns, after the window has been rebuilt with the
    // new one.
    std::unique_ptr<BugReportModel> previous = std::move(m_bugReport);
    m_bugReport = std::make_unique<BugReportModel>(m_clock, *m_bugReporter);
    connect(m_bugReport.get(),
            &BugReportModel::dismissRequested,
            m_bugReportWindow.get(),
            &WindowController::close);
    m_bugReportWindow->show(m_bugReport.get(), true);
    if (QQuickView* view = m_bugReportWindow->view()) {
        // The QML root's cancelled() signal closes the window, as dismissRequested does from the
        // model.
        connect(view->rootObject(), SIGNAL(cancelled()), m_bugReportWindow.get(), SLOT(close()));
    }
}

// The window shows what a check from the menu found, and a newer version found by the daily
// check; a daily check that finds nothing new stays quiet.
void DesktopShell::followUpdateCheck(bool userInitiated) {
    if (!userInitiated && !m_app.updater().isUpdateAvailable()) {
        return;
    }
    m_updateWindow->show(&m_app.updater());
    if (QQuickView* view = m_updateWindow->view()) {
        // The window can be shown many times. UniqueConnection keeps repeated calls from
        // connecting closeRequested() to close() more than once.
        connect(view->rootObject(),
                SIGNAL(closeRequested()),
                m_updateWindow.get(),
                SLOT(close()),
                Qt::UniqueConnection);
    }
}

void DesktopShell::followConnection() {
    const ConnectionState state = m_app.connectionState();
    // Only models that exist are updated: each is null until its window first opens.
    if (m_welcome) {
        m_welcome->gatewaySetup()->setConnectionState(state);
    }
    if (m_preferences) {
        m_preferences->setConnectionState(state);
    }
}

void DesktopShell::showWelcome(WelcomeStep step) {
    // An open welcome window is only brought forward; the requested step is ignored, and the flow
    // keeps its current state.
    if (m_welcomeWindow->isShown()) {
        m_welcomeWindow->show(m_welcome.get());
        return;
    }
    // Saving a gateway in the welcome flow reconnects AppState's gateway client with it.
    auto setup = std::make_unique<GatewaySetupModel>(
        m_clock,
        m_app.configManager(),
        [this](const GatewayConfig& gateway) { m_app.gateway().connect(gateway); },
        setClipboard);
    SpeechTranscriber& transcriber = m_app.transcriber();
    WelcomeModel::PermissionProbe permissions{
        [] { return Permissions::microphoneStatus(); },
        [] { return Permissions::accessibilityStatus(); },
        [] { return Permissions::screenCaptureStatus(); },
        [] { return Permissions::requestMicrophone(); },
        [] { return Permissions::requestAccessibility(); },
        [] { return Permissions::requestScreenCapture(); },
        keyboardHelp(m_app.ptt().source()),
    };
    WelcomeModel::Dependencies dependencies{
        m_clock,
        m_app.preferences(),
        m_app.coordinator(),
        m_app.analytics(),
        transcriber.parakeetManager(),
        std::move(permissions),
        m_app.hotkeyName(),
        [this] { m_app.startPTTIfNeeded(); },
        [this] { m_app.completeWelcome(); },
    };
    // The old model goes after the new window is up: its view still refers to it.
    std::unique_ptr<WelcomeModel> previous = std::move(m_welcome);
    m_welcome = std::make_unique<WelcomeModel>(std::move(dependencies), step, std::move(setup));
    // Seeded here because followConnection() only runs on later changes.
    m_welcome->gatewaySetup()->setConnectionState(m_app.connectionState());
    m_welcomeWindow->show(m_welcome.get(), true);
}

void DesktopShell::closeWelcome() {
    m_welcomeWindow->close();
}

void DesktopShell::showSettings() {
    // The preferences model and the autostart entry are made on the first opening and kept
    // afterwards, so later connection changes reach it even while its window is closed.
    if (!m_preferences) {
        m_autostart = std::make_unique<AutostartEntry>();
        PreferencesModel::Actions actions;
        actions.setClipboard = setClipboard;
        actions.showPermissions = [this] { m_app.showWelcome(WelcomeStep::Permissions); };
        actions.showGettingStarted = [this] { m_app.showWelcome(WelcomeStep::HowItWorks); };
        actions.openConfigFolder = [] {
            QDesktopServices::openUrl(QUrl::fromLocalFile(configDirectory()));
        };
        actions.reportIssue = [this] { showBugReport(); };
        actions.startsAtLogin = [this] { return m_autostart->isEnabled(); };
        actions.setStartsAtLogin = [this](bool starts) {
            // An empty string tells the model the change succeeded; otherwise it carries the
            // error's message.
            const auto error = m_autostart->apply(starts);
            return error ? error->message : QString();
        };
        m_preferences = std::make_unique<PreferencesModel>(
            m_app.settings(),
            m_app.coordinator(),
            m_app.transcriber(),
            m_app.ptt().source(),
            [this] { return m_app.configManager().load(); },
            BugReporter::appVersion(),
            std::move(actions));
        m_preferences->setConnectionState(m_app.connectionState());
    }
    // An open window is made anew (its fields read config.json again).
    m_settingsWindow->show(m_preferences.get(), true);
}

DesktopShell::~DesktopShell() = default;

void DesktopShell::followOverlay() {
    const bool visible = m_app.coordinator().isOverlayVisible();
    if (visible == m_lastVisible) {
        return;
    }
    m_lastVisible = visible;
    if (visible) {
        // Relative times in the history are brought up to date before the card appears.
        m_overlayModel->history()->refreshTimes();
        m_overlayController->show(*m_overlayModel);
        // Called after show() because followPhase() gives the keyboard only to an overlay that is
        // already shown.
        followPhase();
    } else {
        m_overlayController->dismiss();
    }
}

// Entering the editing phase gives the overlay the keyboard, once.
void DesktopShell::followPhase() {
    const bool editing = m_app.coordinator().phase() == SessionPhase::Editing;
    // Fires only on the transition into Editing while the overlay is shown. m_wasEditing is
    // updated on every call, so staying in Editing does not take the keyboard again.
    if (editing && !m_wasEditing && m_overlayController->isShown()) {
        m_overlayController->makeKey();
    }
    m_wasEditing = editing;
}

} // namespace wispen
