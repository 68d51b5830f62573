#pragma once

#include "input/KeyCodes.h"
#include "input/KeySource.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class QFileSystemWatcher;
class QSocketNotifier;

namespace wispen {

// Global keys read straight from the kernel's input devices (/dev/input/event*): works under any
// desktop, needs read access to the devices (usually membership in the `input` group). Every
// keyboard is read; keyboards plugged in later are picked up, unplugged ones dropped.
class EvdevKeySource final : public KeySource {
    Q_OBJECT

public:
    // Decides whether an opened device is a keyboard worth reading.
    using KeyboardCheck = std::function<bool(int fd)>;

    explicit EvdevKeySource(QObject* parent = nullptr);
    // For tests: another device folder and another keyboard check (e.g. FIFOs that accept all).
    EvdevKeySource(QString directory, KeyboardCheck isKeyboard, QObject* parent = nullptr);
    ~EvdevKeySource() override;

    // Whether at least one keyboard under /dev/input can be opened for reading.
    static bool isAvailable();
    // The kernel's view of a device: it reports EV_KEY with letter keys or modifiers.
    static bool isKeyboardDevice(int fd);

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
        QByteArray pending; // a partial record left from the last read
    };

    void scan();
    void readDevice(int fd);
    void removeDevice(int fd);

    QString m_directory;
    KeyboardCheck m_isKeyboard;
    bool m_started = false;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    std::map<int, std::unique_ptr<Device>> m_devices;
    keys::ModifierTracker m_tracker;
};

} // namespace wispen
