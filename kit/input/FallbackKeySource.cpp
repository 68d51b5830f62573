#include "input/FallbackKeySource.h"

#include "input/Logging.h"

namespace wispen {

QString bindCommandsHint() {
    return QStringLiteral(
        "bind \"wispen ptt begin\" and \"wispen ptt end\" (or \"wispen ptt toggle\") to a key in "
        "the desktop's keyboard settings instead");
}

FallbackKeySource::FallbackKeySource(std::vector<Choice> choices, QObject* parent)
    : KeySource(parent)
    , m_choices(std::move(choices)) {}

FallbackKeySource::~FallbackKeySource() {
    stop();
}

QString FallbackKeySource::name() const {
    if (m_current) {
        return m_current->name();
    }
    return m_choices.empty() ? QStringLiteral("none") : m_choices.front().name;
}

bool FallbackKeySource::isActive() const {
    return m_current && m_current->isActive();
}

bool FallbackKeySource::start(std::uint16_t pushToTalkKey) {
    stop();
    m_key = pushToTalkKey;
    m_next = 0;
    m_started = true;
    if (startNext(QString())) {
        return true;
    }
    m_started = false;
    return false;
}

void FallbackKeySource::stop() {
    m_started = false;
    if (m_current) {
        m_current->stop();
        m_current.reset();
    }
}

bool FallbackKeySource::startNext(const QString& reason) {
    const QString previous = m_current ? m_current->name() : QString();
    if (m_current) {
        m_current->stop();
        m_current.reset();
    }
    while (m_next < m_choices.size()) {
        const bool first = m_next == 0;
        const Choice& choice = m_choices[m_next++];
        // The first choice was found available when this chain was made; later ones are asked
        // when their turn comes (a keyboard may have been plugged in since).
        if (!first && choice.isAvailable && !choice.isAvailable()) {
            continue;
        }
        auto source = choice.make();
        connect(source.get(), &KeySource::keyEvent, this, &KeySource::keyEvent);
        connect(source.get(),
                &KeySource::overlayShortcutActivated,
                this,
                &KeySource::overlayShortcutActivated);
        // Queued: the failing source is destroyed here, never inside its own signal.
        connect(source.get(),
                &KeySource::failed,
                this,
                &FallbackKeySource::onFailed,
                Qt::QueuedConnection);
        if (!source->start(m_key)) {
            qCWarning(lcKeys,
                      "Key source %s could not start: %s",
                      qPrintable(choice.name),
                      qPrintable(source->errorString()));
            continue;
        }
        m_current = std::move(source);
        if (!previous.isEmpty()) {
            qCWarning(lcKeys,
                      "Key source: %s, after %s failed (%s); or %s",
                      qPrintable(choice.name),
                      qPrintable(previous),
                      qPrintable(reason),
                      qPrintable(bindCommandsHint()));
            if (choice.name == QLatin1String("xinput2")) {
                qCWarning(lcKeys,
                          "Through XWayland keys are seen only while an X window has the focus");
            }
        }
        return true;
    }
    return false;
}

void FallbackKeySource::onFailed() {
    auto* source = qobject_cast<KeySource*>(sender());
    if (!m_started || !source || source != m_current.get()) {
        return;
    }
    const QString reason = source->errorString();
    if (startNext(reason)) {
        return;
    }
    setErrorString(reason);
    qCWarning(lcKeys,
              "No key source can see the push-to-talk key (%s); %s",
              qPrintable(reason),
              qPrintable(bindCommandsHint()));
    Q_EMIT failed();
}

} // namespace wispen
