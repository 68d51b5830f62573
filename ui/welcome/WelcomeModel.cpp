#include "WelcomeModel.h"

#include "GatewaySetupModel.h"
#include "Logging.h"
#include "analytics/Analytics.h"
#include "config/Preferences.h"
#include "session/SessionCoordinator.h"
#include "voice/ParakeetModelManager.h"

#include <QVariantMap>

namespace wispen {

namespace {

// QML sees the steps through WelcomeModel::Step; its values are the stored ones.
static_assert(int(WelcomeModel::HowItWorks) == welcomeStep::toRaw(WelcomeStep::HowItWorks) &&
              int(WelcomeModel::Gateway) == welcomeStep::toRaw(WelcomeStep::Gateway) &&
              int(WelcomeModel::Permissions) == welcomeStep::toRaw(WelcomeStep::Permissions) &&
              int(WelcomeModel::SessionMode) == welcomeStep::toRaw(WelcomeStep::SessionMode) &&
              int(WelcomeModel::TryDictation) == welcomeStep::toRaw(WelcomeStep::TryDictation) &&
              int(WelcomeModel::TryScreenshot) == welcomeStep::toRaw(WelcomeStep::TryScreenshot) &&
              int(WelcomeModel::Done) == welcomeStep::toRaw(WelcomeStep::Done));

QVariantMap permissionRow(const QString& id,
                          const QString& title,
                          const QString& description,
                          bool optional,
                          PermissionStatus status,
                          const QString& actionLabel) {
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("title"), title},
        {QStringLiteral("description"), description},
        {QStringLiteral("optional"), optional},
        {QStringLiteral("status"), toString(status)},
        {QStringLiteral("actionLabel"),
         status == PermissionStatus::Granted ? QStringLiteral("Granted") : actionLabel},
    };
}

bool isPastRecording(SessionPhase phase) {
    switch (phase) {
    case SessionPhase::Editing:
    case SessionPhase::Sending:
    case SessionPhase::WaitingResponse:
    case SessionPhase::Done:
        return true;
    case SessionPhase::Idle:
    case SessionPhase::Recording:
    case SessionPhase::Finalizing:
        return false;
    }
    return false;
}

} // namespace

WelcomeModel::WelcomeModel(Dependencies dependencies,
                           WelcomeStep start,
                           std::unique_ptr<GatewaySetupModel> gatewaySetup,
                           QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
    , m_step(start)
    , m_gatewaySetup(std::move(gatewaySetup)) {
    if (m_deps.modelManager) {
        connect(m_deps.modelManager,
                &ParakeetModelManager::stateChanged,
                this,
                &WelcomeModel::modelReadyChanged);
    }
}

WelcomeModel::~WelcomeModel() {
    hidden();
}

QVariantList WelcomeModel::permissions() const {
    return {
        permissionRow(QStringLiteral("microphone"),
                      QStringLiteral("Microphone"),
                      QStringLiteral("Record your voice for dictation"),
                      false,
                      m_microphone,
                      QStringLiteral("Grant")),
        permissionRow(QStringLiteral("accessibility"),
                      QStringLiteral("Keyboard Access"),
                      QStringLiteral("Detect your push-to-talk hotkey globally"),
                      false,
                      m_keyboard,
                      QStringLiteral("Open Settings")),
        permissionRow(QStringLiteral("screenCapture"),
                      QStringLiteral("Screen Capture"),
                      QStringLiteral("Capture screenshots for visual context"),
                      true,
                      m_screenCapture,
                      QStringLiteral("Open Settings")),
    };
}

bool WelcomeModel::requiredGranted() const {
    return m_microphone == PermissionStatus::Granted &&
           (m_keyboard == PermissionStatus::Granted || m_usesKeyBindings);
}

void WelcomeModel::setUsesKeyBindings(bool uses) {
    if (m_usesKeyBindings != uses) {
        m_usesKeyBindings = uses;
        Q_EMIT permissionsChanged();
    }
}

void WelcomeModel::setStandaloneSelected(bool standalone) {
    if (m_standaloneSelected != standalone) {
        m_standaloneSelected = standalone;
        Q_EMIT standaloneSelectedChanged();
    }
}

bool WelcomeModel::modelReady() const {
    return m_deps.modelManager && m_deps.modelManager->isReady();
}

void WelcomeModel::shown() {
    m_deps.analytics.track(QStringLiteral("app.onboarding.shown"));
    checkPermissions();
    observeStep();
}

void WelcomeModel::hidden() {
    m_advanceTask.cancel();
    if (m_observing) {
        disconnect(m_phaseConnection);
        m_observing = false;
    }
    m_deps.coordinator.setOnboarding(false);
}

void WelcomeModel::checkPermissions() {
    m_permissionTask.start([this](CancellationToken token) { return readPermissions(token); });
}

QCoro::Task<> WelcomeModel::readPermissions(CancellationToken token) {
    const PermissionStatus microphone = co_await m_deps.permissions.microphone();
    if (token.isCancelled()) {
        co_return;
    }
    const PermissionStatus keyboard = m_deps.permissions.keyboard();
    const PermissionStatus screenCapture = m_deps.permissions.screenCapture();
    if (microphone != m_microphone || keyboard != m_keyboard || screenCapture != m_screenCapture) {
        m_microphone = microphone;
        m_keyboard = keyboard;
        m_screenCapture = screenCapture;
        Q_EMIT permissionsChanged();
    }
}

QCoro::Task<> WelcomeModel::permissionsChecked() {
    co_await m_permissionTask.finished();
}

void WelcomeModel::performAction(const QString& id) {
    if (id == QLatin1String("microphone")) {
        m_requestTask.start([this](CancellationToken token) -> QCoro::Task<> {
            const PermissionStatus status = co_await m_deps.permissions.requestMicrophone();
            if (!token.isCancelled() && status != m_microphone) {
                m_microphone = status;
                Q_EMIT permissionsChanged();
            }
        });
    } else if (id == QLatin1String("accessibility")) {
        m_requestTask.start([this](CancellationToken token) -> QCoro::Task<> {
            co_await m_deps.permissions.requestKeyboard();
            if (!token.isCancelled()) {
                checkPermissions();
            }
        });
    } else if (id == QLatin1String("screenCapture")) {
        m_requestTask.start([this](CancellationToken token) -> QCoro::Task<> {
            co_await m_deps.permissions.requestScreenCapture();
            if (!token.isCancelled()) {
                checkPermissions();
            }
        });
    }
}

void WelcomeModel::advance(WelcomeStep step) {
    if (m_step != step) {
        m_step = step;
        Q_EMIT stepChanged();
    }
    welcomeStep::store(m_deps.preferences, step);
    qCInfo(lcWindows, "Welcome step %s", qPrintable(welcomeStep::toString(step)));
    if (step > WelcomeStep::Permissions && m_deps.startPushToTalk) {
        m_deps.startPushToTalk();
    }
    observeStep();
}

void WelcomeModel::getStarted() {
    advance(WelcomeStep::Gateway);
}

void WelcomeModel::gatewayContinue() {
    advance(WelcomeStep::Permissions);
}

void WelcomeModel::permissionsContinue() {
    if (requiredGranted()) {
        advance(WelcomeStep::SessionMode);
    }
}

void WelcomeModel::letsTryIt() {
    m_deps.coordinator.setSessionMode(m_standaloneSelected ? wispen::SessionMode::Standalone
                                                           : wispen::SessionMode::Main);
    advance(WelcomeStep::TryDictation);
}

void WelcomeModel::skipScreenshot() {
    advance(WelcomeStep::Done);
}

void WelcomeModel::finish() {
    if (m_finished) {
        return;
    }
    m_finished = true;
    hidden();
    welcomeStep::store(m_deps.preferences, WelcomeStep::Done);
    m_deps.analytics.track(QStringLiteral("app.onboarding.complete"));
    if (m_deps.onComplete) {
        m_deps.onComplete();
    }
}

// The try steps send their dictations to an onboarding session of their own and move on once
// one has gone through; every other step observes nothing.
void WelcomeModel::observeStep() {
    m_advanceTask.cancel();
    if (m_observing) {
        disconnect(m_phaseConnection);
        m_observing = false;
    }
    if (m_step != WelcomeStep::TryDictation && m_step != WelcomeStep::TryScreenshot) {
        return;
    }
    m_deps.coordinator.setOnboarding(true);
    m_recordingSeen = false;
    m_observing = true;
    m_phaseConnection = connect(
        &m_deps.coordinator, &SessionCoordinator::phaseChanged, this, &WelcomeModel::followPhase);
}

// A dictation cancelled while recording goes back to idle and does not count; one that went on
// to editing, sending or done does, whether or not the agent answers.
void WelcomeModel::followPhase() {
    const SessionPhase phase = m_deps.coordinator.phase();
    if (phase == SessionPhase::Recording) {
        m_recordingSeen = true;
        return;
    }
    if (phase == SessionPhase::Idle) {
        m_recordingSeen = false;
        return;
    }
    if (!m_recordingSeen || !isPastRecording(phase)) {
        return;
    }
    disconnect(m_phaseConnection);
    m_observing = false;
    const bool screenshot = m_step == WelcomeStep::TryScreenshot;
    m_deps.analytics.track(screenshot ? QStringLiteral("app.onboarding.screenshot_dictation")
                                      : QStringLiteral("app.onboarding.first_dictation"));
    const WelcomeStep target = screenshot ? WelcomeStep::Done : WelcomeStep::TryScreenshot;
    m_advanceTask.start(
        [this, target](CancellationToken token) { return advanceAfterDelay(target, token); });
}

QCoro::Task<> WelcomeModel::advanceAfterDelay(WelcomeStep target, CancellationToken token) {
    const SleepResult slept = co_await m_deps.clock.sleep(kAdvanceDelay, token);
    if (m_finished) {
        co_return;
    }
    if (slept == SleepResult::Cancelled) {
        // The window went away during the wait: the dictation still counted, so the flow
        // resumes at the next step, but nothing is observed without a window.
        m_step = target;
        welcomeStep::store(m_deps.preferences, target);
        Q_EMIT stepChanged();
        co_return;
    }
    advance(target);
}

} // namespace wispen
