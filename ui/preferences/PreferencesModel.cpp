#include "PreferencesModel.h"

#include "Logging.h"
#include "config/AppConfig.h"
#include "input/KeyCodes.h"
#include "input/KeySource.h"
#include "session/SessionCoordinator.h"
#include "settings/SettingsEditor.h"
#include "status/StatusModel.h"
#include "voice/ParakeetModelManager.h"
#include "voice/SpeechTranscriber.h"
#include "voice/TranscriptionEngine.h"

#include <QVariantMap>

#include <cmath>

namespace wispen {

namespace {

// The keys the picker always offers, in its order.
constexpr std::uint16_t kNamedKeys[] = {54, 55, 61, 58};

QVariantList agentRows(const AppConfig& config) {
    QVariantList rows;
    for (auto it = config.agents.cbegin(); it != config.agents.cend(); ++it) {
        rows.append(QVariantMap{
            {QStringLiteral("name"), it.key()},
            {QStringLiteral("channel"), it->channel},
            {QStringLiteral("session"), it->sessionKey},
            {QStringLiteral("triggers"), it->trigger.join(QStringLiteral(", "))},
        });
    }
    return rows;
}

QString gigabytes(qint64 bytes) {
    return QString::number(double(bytes) / 1e9, 'f', 1);
}

} // namespace

PreferencesModel::PreferencesModel(SettingsEditor& settings,
                                   SessionCoordinator& coordinator,
                                   SpeechTranscriber& transcriber,
                                   KeySource* keySource,
                                   std::function<AppConfig()> loadConfig,
                                   QString version,
                                   Actions actions,
                                   QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_coordinator(coordinator)
    , m_transcriber(transcriber)
    , m_keySource(keySource)
    , m_loadConfig(std::move(loadConfig))
    , m_version(std::move(version))
    , m_actions(std::move(actions)) {
    connect(&settings, &SettingsEditor::isRemoteChanged, this, &PreferencesModel::isRemoteChanged);
    connect(
        &settings, &SettingsEditor::remoteURLChanged, this, &PreferencesModel::remoteURLChanged);
    connect(&settings,
            &SettingsEditor::remoteTokenChanged,
            this,
            &PreferencesModel::remoteTokenChanged);
    connect(
        &settings, &SettingsEditor::hotkeyCodeChanged, this, &PreferencesModel::hotkeyCodeChanged);
    connect(
        &settings, &SettingsEditor::sendDelayChanged, this, &PreferencesModel::sendDelayChanged);
    connect(
        &settings, &SettingsEditor::saveErrorChanged, this, &PreferencesModel::saveErrorChanged);
    connect(&transcriber,
            &SpeechTranscriber::preferredEngineChanged,
            this,
            &PreferencesModel::engineChanged);
    if (ParakeetModelManager* manager = transcriber.parakeetManager()) {
        for (const auto signal : {&ParakeetModelManager::stateChanged,
                                  &ParakeetModelManager::stageChanged,
                                  &ParakeetModelManager::progressChanged}) {
            connect(manager, signal, this, &PreferencesModel::modelChanged);
        }
        connect(
            manager, &ParakeetModelManager::stateChanged, this, &PreferencesModel::engineChanged);
    }
}

PreferencesModel::~PreferencesModel() {
    cancelKeyCapture();
}

void PreferencesModel::load() {
    m_settings.load();
    const QVariantList agents = agentRows(m_loadConfig());
    if (agents != m_agents) {
        m_agents = agents;
        Q_EMIT agentsChanged();
    }
    Q_EMIT startsAtLoginChanged();
}

void PreferencesModel::setConnectionState(const ConnectionState& state) {
    if (m_connection != state) {
        m_connection = state;
        Q_EMIT connectionChanged();
    }
}

bool PreferencesModel::isRemote() const {
    return m_settings.isRemote();
}
void PreferencesModel::setRemote(bool remote) {
    m_settings.setRemote(remote);
}
QString PreferencesModel::remoteURL() const {
    return m_settings.remoteURL();
}
void PreferencesModel::setRemoteURL(const QString& url) {
    m_settings.setRemoteURL(url);
}
QString PreferencesModel::remoteToken() const {
    return m_settings.remoteToken();
}
void PreferencesModel::setRemoteToken(const QString& token) {
    m_settings.setRemoteToken(token);
}
int PreferencesModel::hotkeyCode() const {
    return m_settings.hotkeyCode();
}
void PreferencesModel::setHotkeyCode(int keyCode) {
    m_settings.setHotkeyCode(keyCode);
}
double PreferencesModel::sendDelay() const {
    return m_settings.sendDelay();
}
void PreferencesModel::setSendDelay(double seconds) {
    m_settings.setSendDelay(seconds);
}
QString PreferencesModel::saveError() const {
    return m_settings.saveError();
}

QVariantList PreferencesModel::keyOptions() const {
    QVariantList options;
    const auto option = [](std::uint16_t code) {
        return QVariantMap{{QStringLiteral("code"), int(code)},
                           {QStringLiteral("name"), keys::keyName(code)}};
    };
    for (const std::uint16_t code : kNamedKeys) {
        options.append(option(code));
    }
    if (!keys::isNamedKey(std::uint16_t(hotkeyCode()))) {
        options.append(option(std::uint16_t(hotkeyCode())));
    }
    return options;
}

// The portal reports only the shortcuts bound through it, so it cannot capture an arbitrary key.
bool PreferencesModel::canCaptureKey() const {
    return m_keySource && m_keySource->name() != QLatin1String("portal");
}

void PreferencesModel::captureKey() {
    if (!canCaptureKey() || m_capturing) {
        return;
    }
    m_captureConnection =
        connect(m_keySource, &KeySource::keyEvent, this, &PreferencesModel::keyCaptured);
    setCapturing(true);
}

void PreferencesModel::cancelKeyCapture() {
    if (m_capturing) {
        disconnect(m_captureConnection);
        setCapturing(false);
    }
}

void PreferencesModel::setCapturing(bool capturing) {
    if (m_capturing != capturing) {
        m_capturing = capturing;
        Q_EMIT capturingKeyChanged();
    }
}

// The first press after "Press a key…" is taken (a modifier's press reports its own flag; its
// release reports none and is ignored). Escape cancels.
void PreferencesModel::keyCaptured(const KeyEvent& event) {
    if (event.kind == KeyEvent::Kind::FlagsChanged &&
        (event.modifierFlags & keys::kDeviceMask) == 0) {
        return;
    }
    cancelKeyCapture();
    if (event.keyCode == keys::kEscape) {
        return;
    }
    qCInfo(lcWindows,
           "Push-to-talk key chosen: %s (key code %d)",
           qPrintable(keys::keyName(event.keyCode)),
           event.keyCode);
    setHotkeyCode(event.keyCode);
}

QString PreferencesModel::delayLabel(double seconds) {
    if (seconds < 0) {
        return QStringLiteral("Manual");
    }
    if (seconds == 0) {
        return QStringLiteral("Instant");
    }
    return QStringLiteral("%1s").arg(qlonglong(std::lround(seconds)));
}

QString PreferencesModel::delayDescription(double seconds) {
    if (seconds < 0) {
        return QStringLiteral("Wait for Enter to send.");
    }
    if (seconds == 0) {
        return QStringLiteral("Send immediately after transcription.");
    }
    return QStringLiteral("Auto-send %1 seconds after transcription.")
        .arg(qlonglong(std::lround(seconds)));
}

bool PreferencesModel::standalone() const {
    return m_coordinator.sessionMode() == SessionMode::Standalone;
}

void PreferencesModel::setStandalone(bool standalone) {
    if (standalone != this->standalone()) {
        m_coordinator.setSessionMode(standalone ? SessionMode::Standalone : SessionMode::Main);
        Q_EMIT standaloneChanged();
    }
}

QString PreferencesModel::sessionDescription() const {
    return standalone()
               ? QStringLiteral("Each app session starts an isolated conversation.")
               : QStringLiteral("Continues existing conversation with server-side context.");
}

QString PreferencesModel::engine() const {
    return transcriptionEngineType::toString(m_transcriber.preferredEngine());
}

void PreferencesModel::setEngine(const QString& engine) {
    if (const auto type = transcriptionEngineType::fromString(engine)) {
        m_transcriber.setPreferredEngine(*type);
    }
}

QString PreferencesModel::engineDescription(const QString& engine, bool modelReady) {
    if (engine == QLatin1String("apple")) {
        return QStringLiteral("Built-in offline recognition. Available instantly, basic accuracy.");
    }
    if (engine == QLatin1String("parakeet")) {
        return modelReady
                   ? QStringLiteral("Local Parakeet TDT model. Higher accuracy, fully offline.")
                   : QStringLiteral(
                         "Will use built-in recognition until Parakeet finishes downloading.");
    }
    return QStringLiteral("Uses built-in recognition until Parakeet finishes downloading, then "
                          "switches automatically.");
}

QString PreferencesModel::engineDescription() const {
    const ParakeetModelManager* manager = m_transcriber.parakeetManager();
    return engineDescription(engine(), manager && manager->isReady());
}

QString PreferencesModel::modelState() const {
    const ParakeetModelManager* manager = m_transcriber.parakeetManager();
    if (!manager) {
        return QStringLiteral("notStarted");
    }
    switch (manager->state().kind) {
    case ParakeetModelState::Kind::NotStarted:
        return QStringLiteral("notStarted");
    case ParakeetModelState::Kind::Downloading:
        return QStringLiteral("downloading");
    case ParakeetModelState::Kind::Ready:
        return QStringLiteral("ready");
    case ParakeetModelState::Kind::Failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("notStarted");
}

QString PreferencesModel::modelText() const {
    const ParakeetModelManager* manager = m_transcriber.parakeetManager();
    if (!manager) {
        return QStringLiteral("Parakeet: Not downloaded");
    }
    switch (manager->state().kind) {
    case ParakeetModelState::Kind::NotStarted:
        return QStringLiteral("Parakeet: Not downloaded");
    case ParakeetModelState::Kind::Downloading:
        return QStringLiteral("Parakeet: Downloading...");
    case ParakeetModelState::Kind::Ready:
        return QStringLiteral("Parakeet: Ready");
    case ParakeetModelState::Kind::Failed:
        return QStringLiteral("Parakeet: ") + manager->state().message;
    }
    return {};
}

QString PreferencesModel::modelDetail() const {
    const ParakeetModelManager* manager = m_transcriber.parakeetManager();
    if (!manager || manager->state().kind != ParakeetModelState::Kind::Downloading) {
        return {};
    }
    const auto percent = [manager] {
        return QStringLiteral("%1 %").arg(manager->bytesReceived() / 10);
    };
    switch (manager->stage()) {
    case ParakeetModelManager::Stage::Downloading:
        if (manager->bytesTotal() > 0) {
            return QStringLiteral("Downloading %1 of %2 GB")
                .arg(gigabytes(manager->bytesReceived()), gigabytes(manager->bytesTotal()));
        }
        return QStringLiteral("Downloading %1 GB").arg(gigabytes(manager->bytesReceived()));
    case ParakeetModelManager::Stage::Verifying:
        return QStringLiteral("Verifying the download");
    case ParakeetModelManager::Stage::Converting:
        return QStringLiteral("Converting ") + percent();
    case ParakeetModelManager::Stage::Loading:
        return QStringLiteral("Loading ") + percent();
    case ParakeetModelManager::Stage::Warming:
        return QStringLiteral("Warming up");
    case ParakeetModelManager::Stage::Idle:
        return {};
    }
    return {};
}

double PreferencesModel::modelProgress() const {
    const ParakeetModelManager* manager = m_transcriber.parakeetManager();
    if (!manager || manager->state().kind != ParakeetModelState::Kind::Downloading) {
        return -1;
    }
    switch (manager->stage()) {
    case ParakeetModelManager::Stage::Downloading:
        return manager->bytesTotal() > 0
                   ? double(manager->bytesReceived()) / double(manager->bytesTotal())
                   : -1;
    case ParakeetModelManager::Stage::Converting:
    case ParakeetModelManager::Stage::Loading:
        return double(manager->bytesReceived()) / 1000.0;
    case ParakeetModelManager::Stage::Idle:
    case ParakeetModelManager::Stage::Verifying:
    case ParakeetModelManager::Stage::Warming:
        return -1;
    }
    return -1;
}

QString PreferencesModel::connectionKind() const {
    switch (m_connection.kind) {
    case ConnectionState::Kind::Connected:
        return QStringLiteral("connected");
    case ConnectionState::Kind::Connecting:
        return QStringLiteral("connecting");
    case ConnectionState::Kind::Disconnected:
        return QStringLiteral("disconnected");
    case ConnectionState::Kind::PairingRequired:
        return QStringLiteral("pairingRequired");
    case ConnectionState::Kind::AuthFailed:
        return QStringLiteral("authFailed");
    }
    return {};
}

QString PreferencesModel::connectionText() const {
    switch (m_connection.kind) {
    case ConnectionState::Kind::Connected:
        return QStringLiteral("Connected");
    case ConnectionState::Kind::Connecting:
        return QStringLiteral("Connecting...");
    case ConnectionState::Kind::Disconnected:
        return QStringLiteral("Disconnected");
    case ConnectionState::Kind::PairingRequired:
        return QStringLiteral("Pairing required");
    case ConnectionState::Kind::AuthFailed:
        return m_connection.text;
    }
    return {};
}

QColor PreferencesModel::dotColor() const {
    return StatusModel::dotColor(m_connection);
}

void PreferencesModel::copyApproveCommand() {
    if (m_connection.kind == ConnectionState::Kind::PairingRequired && m_actions.setClipboard) {
        m_actions.setClipboard(QStringLiteral("openclaw devices approve ") +
                               m_connection.requestId());
    }
}

bool PreferencesModel::startsAtLogin() const {
    return m_actions.startsAtLogin && m_actions.startsAtLogin();
}

void PreferencesModel::setStartsAtLogin(bool starts) {
    if (!m_actions.setStartsAtLogin) {
        return;
    }
    m_autostartError = m_actions.setStartsAtLogin(starts);
    Q_EMIT startsAtLoginChanged();
}

void PreferencesModel::showPermissions() {
    if (m_actions.showPermissions) {
        m_actions.showPermissions();
    }
}

void PreferencesModel::showGettingStarted() {
    if (m_actions.showGettingStarted) {
        m_actions.showGettingStarted();
    }
}

void PreferencesModel::reportIssue() {
    if (m_actions.reportIssue) {
        m_actions.reportIssue();
    }
}

void PreferencesModel::openConfigFolder() {
    if (m_actions.openConfigFolder) {
        m_actions.openConfigFolder();
    }
}

} // namespace wispen
