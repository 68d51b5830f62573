#pragma once

#include "input/KeyCodes.h"
#include "input/KeySource.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QFileSystemWatcher;
class QSocketNotifier;

namespace wispen {

// Global keys read straight from the kernel's input devices (/dev/input/event*): works under any
// desktop, needs read access to the devices (usually membership in the `input` group). Every
// keyboard is read; keyboards plugged in later are picked up, unplugged ones dropped.
//
// A key counts as down while any keyboard holds it. A keyboard that goes away releases the keys
// it held; one that comes with keys already down marks them held without reporting a press. When
// the kernel drops events (SYN_DROPPED) the device's keys are read afresh (EVIOCGKEY) and the
// differences reported as presses and releases. Key repeats and mouse buttons are ignored.
class EvdevKeySource final : public KeySource {
    Q_OBJECT

public:
    // Decides whether an opened device is a keyboard worth reading.
    using KeyboardCheck = std::function<bool(int fd)>;
    // The Linux key codes a device holds down now; absent when the device cannot tell.
    using KeyStateQuery = std::function<std::optional<std::vector<int>>(int fd)>;

    explicit EvdevKeySource(QObject* parent = nullptr);
    // For tests: another device folder, another keyboard check (e.g. FIFOs that accept all) and
    // another way to read a device's held keys (a pipe has no EVIOCGKEY).
    EvdevKeySource(QString directory,
                   KeyboardCheck isKeyboard,
                   KeyStateQuery keyState = &EvdevKeySource::heldKeys,
                   QObject* parent = nullptr);
    ~EvdevKeySource() override;

    // Whether at least one keyboard under /dev/input can be opened for reading.
    static bool isAvailable();
    // The kernel's view of a device: it reports EV_KEY with letter keys or modifiers.
    static bool isKeyboardDevice(int fd);
    // The keys the kernel reports held on the device (EVIOCGKEY).
    static std::optional<std::vector<int>> heldKeys(int fd);

    QString name() const override { return QStringLiteral("evdev"); }
    bool start(std::uint16_t pushToTalkKey) override;
    void stop() override;
    bool isActive() const override { return m_started && !m_devices.empty(); }

    // Reads input_event records from `fd` (taking ownership of it) as if it were a keyboard.
    void addDevice(int fd, const QString& label);
    int deviceCount() const { return int(m_devices.size()); }

private:
    struct Device {
        int fd = -1;
        QString label;
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray pending;   // a partial record left from the last read
        std::set<int> held;   // Linux key codes this device holds down
        bool dropped = false; // events were lost: skip to the next SYN_REPORT, then resync
    };

    void scan();
    void readDevice(int fd);
    // Closes the device; with `reportReleases` the keys it held are released.
    void removeDevice(int fd, bool reportReleases = true);
    // Brings `fd`'s held keys to `now`, reporting each change; false when the source was stopped
    // or destroyed by a listener meanwhile.
    bool syncKeys(int fd, const std::set<int>& now);
    // A key of device `fd` went down or up; reported when no other device holds it. False when
    // the source was stopped or destroyed by a listener.
    // `timeMs` is the kernel's time of the change, 0 for changes found by a resync.
    bool keyChanged(int fd, int linuxKey, bool down, std::uint64_t timeMs = 0);
    bool heldElsewhere(int fd, int linuxKey) const;
    void emitOutput(const keys::ModifierTracker::Output& out);

    QString m_directory;
    KeyboardCheck m_isKeyboard;
    KeyStateQuery m_keyState;
    bool m_started = false;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    std::map<int, std::unique_ptr<Device>> m_devices;
    keys::ModifierTracker m_tracker;
};

} // namespace wispen
