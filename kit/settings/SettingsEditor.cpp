#include "settings/SettingsEditor.h"

#include "config/ConfigManager.h"
#include "settings/Logging.h"

namespace wispen {

const QString SettingsEditor::kSaveFailed = QStringLiteral("Save failed");

namespace {

template <typename T>
bool assign(T& field, const T& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

} // namespace

SettingsEditor::SettingsEditor(Clock& clock,
                               ConfigManager& config,
                               std::function<QString()> engine,
                               std::function<void(const AppConfig&)> onSaved,
                               QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_config(config)
    , m_engine(std::move(engine))
    , m_onSaved(std::move(onSaved)) {}

SettingsEditor::~SettingsEditor() {
    m_saveTask.cancel();
}

void SettingsEditor::load() {
    const AppConfig config = m_config.load();
    const QString url = config.gateway.url;
    const bool remote =
        !url.contains(QLatin1String("localhost")) && !url.contains(QLatin1String("127.0.0.1"));
    if (assign(m_isRemote, remote)) {
        Q_EMIT isRemoteChanged();
    }
    // A gateway on this machine at another address than the default one is kept as it is: saving
    // another setting must not move the user to the default port and drop the token.
    m_localGateway = remote || url == QLatin1String(kDefaultGatewayUrl)
                         ? GatewayConfig{QString::fromLatin1(kDefaultGatewayUrl), QString()}
                         : config.gateway;
    if (remote) {
        if (assign(m_remoteURL, url)) {
            Q_EMIT remoteURLChanged();
        }
        if (assign(m_remoteToken, config.gateway.token)) {
            Q_EMIT remoteTokenChanged();
        }
    }
    if (assign(m_hotkeyCode, int(config.hotkey.keyCode))) {
        Q_EMIT hotkeyCodeChanged();
    }
    if (assign(m_sendDelay, config.voice.sendDelay)) {
        Q_EMIT sendDelayChanged();
    }
    m_loaded = true;
}

void SettingsEditor::setRemote(bool remote) {
    if (assign(m_isRemote, remote)) {
        Q_EMIT isRemoteChanged();
        scheduleSave();
    }
}

void SettingsEditor::setRemoteURL(const QString& url) {
    if (assign(m_remoteURL, url)) {
        Q_EMIT remoteURLChanged();
        scheduleSave();
    }
}

void SettingsEditor::setRemoteToken(const QString& token) {
    if (assign(m_remoteToken, token)) {
        Q_EMIT remoteTokenChanged();
        scheduleSave();
    }
}

void SettingsEditor::setHotkeyCode(int keyCode) {
    if (keyCode < 0 || keyCode > 0xffff) {
        return;
    }
    if (assign(m_hotkeyCode, keyCode)) {
        Q_EMIT hotkeyCodeChanged();
        scheduleSave();
    }
}

void SettingsEditor::setSendDelay(double seconds) {
    if (assign(m_sendDelay, seconds)) {
        Q_EMIT sendDelayChanged();
        scheduleSave();
    }
}

void SettingsEditor::engineChanged() {
    scheduleSave();
}

void SettingsEditor::scheduleSave() {
    if (!m_loaded) {
        return;
    }
    m_saveTask.start([this](CancellationToken token) { return saveAfterDelay(token); });
}

QCoro::Task<> SettingsEditor::saveAfterDelay(CancellationToken token) {
    // (Awaited into a variable first: GCC 12 mis-compiles a co_await inside a comparison.)
    const SleepResult slept = co_await m_clock.sleep(kSaveDelay, token);
    if (slept == SleepResult::Cancelled || token.isCancelled()) {
        co_return;
    }
    save();
}

QCoro::Task<> SettingsEditor::saved() {
    return m_saveTask.finished();
}

void SettingsEditor::save() {
    if (m_isRemote && m_remoteURL.trimmed().isEmpty()) {
        return;
    }
    setSaveError(std::nullopt);
    AppConfig config = m_config.load();
    if (m_isRemote) {
        config.gateway = GatewayConfig{m_remoteURL, m_remoteToken};
    } else {
        config.gateway = m_localGateway;
    }
    config.hotkey.keyCode = quint16(m_hotkeyCode);
    config.voice.sendDelay = m_sendDelay;
    if (m_engine) {
        config.voice.engine = m_engine();
    }
    if (const auto error = m_config.save(config)) {
        qCWarning(lcSettings, "Settings not saved: %s", qPrintable(error->message));
        setSaveError(kSaveFailed);
        return;
    }
    qCInfo(lcSettings, "Settings saved");
    m_config.invalidate();
    const AppConfig reloaded = m_config.load();
    if (m_onSaved) {
        m_onSaved(reloaded);
    }
}

void SettingsEditor::setSaveError(const std::optional<QString>& error) {
    if (assign(m_saveError, error)) {
        Q_EMIT saveErrorChanged();
    }
}

} // namespace wispen
