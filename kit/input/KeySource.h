#pragma once

#include <QObject>
#include <QString>

#include <cstdint>

namespace wispen {

// One keyboard event in the terms PushToTalk reads: the kind, the key's virtual key code and the
// modifier flags after the event (see keys/KeyCodes.h).
struct KeyEvent {
    enum class Kind : std::uint8_t {
        KeyDown = 10,      // a key that is not a modifier went down (or repeats)
        FlagsChanged = 12, // a modifier key went down or up
    };

    Kind kind = Kind::KeyDown;
    std::uint16_t keyCode = 0;
    std::uint64_t modifierFlags = 0;
    // When it happened, in milliseconds of the source's own clock (the kernel's or the
    // desktop's); 0 when the source cannot tell. Only differences between events of one source
    // mean anything.
    std::uint64_t timeMs = 0;

    bool operator==(const KeyEvent&) const = default;
};

// Where global key events come from. One implementation per desktop mechanism (keys/xinput2,
// keys/portal, keys/evdev); KeySources::create() picks one. A source reports every key it sees
// through keyEvent() and the overlay shortcut (Super+Ctrl+Shift+O) through
// overlayShortcutActivated(). Main-thread object.
class KeySource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~KeySource() override = default;
    Q_DISABLE_COPY_MOVE(KeySource)

    // Short name for logs and the CLI: "xinput2", "portal", "evdev", …
    virtual QString name() const = 0;

    // Starts watching. `pushToTalkKey` matters to sources that can only see bound shortcuts (the
    // portal); the others report every key. Returns false (and sets errorString()) when the
    // source cannot work at all; a second start() restarts the source.
    virtual bool start(std::uint16_t pushToTalkKey) = 0;
    virtual void stop() = 0;

    // True while the source is able to see keys pressed in other programs.
    virtual bool isActive() const = 0;

    QString errorString() const { return m_errorString; }

Q_SIGNALS:
    void keyEvent(const wispen::KeyEvent& event);
    void overlayShortcutActivated();
    // A started source found that it cannot see keys after all (the desktop refused the portal's
    // shortcuts, the X display went away); errorString() says why. Emitted at most once per
    // start(). Listeners may destroy the source only through a queued connection.
    void failed();

protected:
    void setErrorString(const QString& error) { m_errorString = error; }

private:
    QString m_errorString;
};

} // namespace wispen
