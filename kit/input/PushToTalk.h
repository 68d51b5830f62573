#pragma once

#include "async/AsyncQueue.h"
#include "input/KeySource.h"
#include "input/PTTEvent.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <memory>

namespace wispen {

// Watches the whole desktop's keyboard for the push-to-talk key and turns its presses into
// PTTEvents: began (with Shift/Control as held at that instant), ended, and cancelled (Escape while
// held). The keys come from a KeySource; the monitor knows nothing about sessions.
class PushToTalk : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isHeld READ isHeld NOTIFY isHeldChanged)

public:
    static constexpr std::uint16_t kDefaultKeyCode = 54;

    // Takes the key source (may be null when no source works on this desktop: start() then only
    // logs).
    explicit PushToTalk(std::unique_ptr<KeySource> source, QObject* parent = nullptr);
    ~PushToTalk() override;
    Q_DISABLE_COPY_MOVE(PushToTalk)

    // The event stream: one consumer iterates it for the life of the application; it never ends.
    AsyncQueue<PTTEvent>& events() { return m_events; }

    // Stores the key code and starts the key source; false (after logging why) when there is no
    // source or it cannot start. Calling it again replaces the earlier start.
    bool start(std::uint16_t keyCode);

    // A press released sooner than this after it began is a tap, not a dictation: it ends with
    // `cancelled` instead of `ended`. Measured between the key events' own times; zero (the
    // default) or events without times never count as taps.
    void setMinimumHold(std::chrono::milliseconds minimum) { m_minimumHold = minimum; }
    std::chrono::milliseconds minimumHold() const { return m_minimumHold; }
    // Stops the key source and forgets the held state.
    void stop();

    bool isHeld() const { return m_isHeld; }
    std::uint16_t keyCode() const { return m_keyCode; }
    KeySource* source() const { return m_source.get(); }

Q_SIGNALS:
    void isHeldChanged();
    // Super+Ctrl+Shift+O, reported by the same key source.
    void overlayShortcutActivated();

private:
    void handleEvent(const KeyEvent& event);
    void setHeld(bool held);

    std::unique_ptr<KeySource> m_source;
    AsyncQueue<PTTEvent> m_events;
    bool m_isHeld = false;
    std::uint16_t m_keyCode = kDefaultKeyCode;
    bool m_started = false;
    std::chrono::milliseconds m_minimumHold{0};
    std::uint64_t m_heldSinceMs = 0;
};

} // namespace wispen
