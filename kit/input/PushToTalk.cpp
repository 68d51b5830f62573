#include "input/PushToTalk.h"

#include "input/KeyCodes.h"
#include "input/Logging.h"

namespace wispen {

namespace {

// The modifier flag that tells whether `keyCode` is down.
std::uint64_t flagOf(std::uint16_t keyCode) {
    switch (keyCode) {
    case keys::kRightSuper:
    case keys::kLeftSuper:
        return keys::kFlagSuper;
    case keys::kLeftAlt:
    case keys::kRightAlt:
        return keys::kFlagAlt;
    default:
        return keys::kDeviceMask;
    }
}

} // namespace

QString PTTEvent::toString() const {
    switch (kind) {
    case Kind::Began:
        return QStringLiteral("began(withShift: %1, withControl: %2)")
            .arg(withShift ? "true" : "false", withControl ? "true" : "false");
    case Kind::Ended:
        return QStringLiteral("ended");
    case Kind::Cancelled:
        return QStringLiteral("cancelled");
    }
    return {};
}

PushToTalk::PushToTalk(std::unique_ptr<KeySource> source, QObject* parent)
    : QObject(parent)
    , m_source(std::move(source)) {
    if (m_source) {
        connect(m_source.get(), &KeySource::keyEvent, this, &PushToTalk::handleEvent);
        connect(m_source.get(),
                &KeySource::overlayShortcutActivated,
                this,
                &PushToTalk::overlayShortcutActivated);
    }
}

PushToTalk::~PushToTalk() {
    stop();
}

bool PushToTalk::start(std::uint16_t keyCode) {
    if (m_started) {
        stop();
    }
    m_keyCode = keyCode;
    if (!m_source) {
        qCWarning(lcKeys, "No key source works on this desktop; push-to-talk is off");
        return false;
    }
    if (!m_source->start(keyCode)) {
        qCWarning(lcKeys,
                  "Key source %s could not start: %s",
                  qPrintable(m_source->name()),
                  qPrintable(m_source->errorString()));
        return false;
    }
    m_started = true;
    qCInfo(lcKeys,
           "Push-to-talk on %s (key code %d) through %s",
           qPrintable(keys::keyName(keyCode)),
           int(keyCode),
           qPrintable(m_source->name()));
    return true;
}

void PushToTalk::stop() {
    if (m_source && m_started) {
        m_source->stop();
    }
    m_started = false;
    setHeld(false);
}

void PushToTalk::setHeld(bool held) {
    if (m_isHeld != held) {
        m_isHeld = held;
        Q_EMIT isHeldChanged();
    }
}

void PushToTalk::handleEvent(const KeyEvent& event) {
    if (event.kind == KeyEvent::Kind::KeyDown && event.keyCode == keys::kEscape && m_isHeld) {
        setHeld(false);
        m_events.push(PTTEvent::cancelled());
        return;
    }
    if (event.kind != KeyEvent::Kind::FlagsChanged || event.keyCode != m_keyCode) {
        return;
    }
    if (event.modifierFlags & flagOf(m_keyCode)) {
        if (m_isHeld) {
            return;
        }
        setHeld(true);
        m_heldSinceMs = event.timeMs;
        m_events.push(PTTEvent::began((event.modifierFlags & keys::kFlagShift) != 0,
                                      (event.modifierFlags & keys::kFlagControl) != 0));
        return;
    }
    if (!m_isHeld) {
        return;
    }
    setHeld(false);
    if (m_minimumHold.count() > 0 && m_heldSinceMs != 0 && event.timeMs >= m_heldSinceMs &&
        event.timeMs - m_heldSinceMs < std::uint64_t(m_minimumHold.count())) {
        qCInfo(lcKeys,
               "Push-to-talk released after %llu ms, under the minimum of %lld ms: ignored",
               static_cast<unsigned long long>(event.timeMs - m_heldSinceMs),
               static_cast<long long>(m_minimumHold.count()));
        m_events.push(PTTEvent::cancelled());
        return;
    }
    m_events.push(PTTEvent::ended());
}

} // namespace wispen
