#include "input/evdev/EvdevKeySource.h"

#include "input/Logging.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wispen {

namespace {

constexpr auto kInputDirectory = "/dev/input";

bool testBit(const unsigned long* bits, int bit) {
    constexpr int kBitsPerLong = int(sizeof(unsigned long) * 8);
    return (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1UL;
}

// Mouse, joystick and other buttons: a keyboard that is also a mouse reports them as keys.
bool isMouseButton(int code) {
    return code >= BTN_MISC && code < KEY_OK;
}

QStringList eventNodes(const QString& directory) {
    return QDir(directory).entryList(
        {QStringLiteral("event*")}, QDir::System | QDir::Files, QDir::Name);
}

} // namespace

EvdevKeySource::EvdevKeySource(QObject* parent)
    : EvdevKeySource(QString::fromLatin1(kInputDirectory),
                     &EvdevKeySource::isKeyboardDevice,
                     &EvdevKeySource::heldKeys,
                     parent) {}

EvdevKeySource::EvdevKeySource(QString directory,
                               KeyboardCheck isKeyboard,
                               KeyStateQuery keyState,
                               QObject* parent)
    : KeySource(parent)
    , m_directory(std::move(directory))
    , m_isKeyboard(std::move(isKeyboard))
    , m_keyState(std::move(keyState)) {}

EvdevKeySource::~EvdevKeySource() {
    stop();
}

bool EvdevKeySource::isKeyboardDevice(int fd) {
    unsigned long
        types[(EV_MAX + 1 + sizeof(unsigned long) * 8 - 1) / (sizeof(unsigned long) * 8)] = {};
    if (ioctl(fd, EVIOCGBIT(0, sizeof(types)), types) < 0 || !testBit(types, EV_KEY)) {
        return false;
    }
    unsigned long
        keys[(KEY_MAX + 1 + sizeof(unsigned long) * 8 - 1) / (sizeof(unsigned long) * 8)] = {};
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(keys)), keys) < 0) {
        return false;
    }
    // Power buttons and mice report EV_KEY too; a keyboard has letters or modifier keys.
    return testBit(keys, KEY_A) || testBit(keys, KEY_LEFTMETA) || testBit(keys, KEY_RIGHTMETA) ||
           testBit(keys, KEY_LEFTALT);
}

std::optional<std::vector<int>> EvdevKeySource::heldKeys(int fd) {
    unsigned long
        bits[(KEY_MAX + 1 + sizeof(unsigned long) * 8 - 1) / (sizeof(unsigned long) * 8)] = {};
    if (ioctl(fd, EVIOCGKEY(sizeof(bits)), bits) < 0) {
        return std::nullopt;
    }
    std::vector<int> keys;
    for (int key = 0; key <= KEY_MAX; ++key) {
        if (testBit(bits, key)) {
            keys.push_back(key);
        }
    }
    return keys;
}

bool EvdevKeySource::isAvailable() {
    for (const QString& node : eventNodes(QString::fromLatin1(kInputDirectory))) {
        const QByteArray path = QByteArray(kInputDirectory) + '/' + node.toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const bool keyboard = isKeyboardDevice(fd);
        ::close(fd);
        if (keyboard) {
            return true;
        }
    }
    return false;
}

bool EvdevKeySource::start(std::uint16_t) {
    stop();
    m_started = true;
    m_tracker.reset();
    m_watcher = std::make_unique<QFileSystemWatcher>();
    if (!m_watcher->addPath(m_directory)) {
        qCWarning(lcKeys,
                  "Cannot watch %s; keyboards plugged in later are not seen",
                  qPrintable(m_directory));
    }
    connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, this, &EvdevKeySource::scan);
    scan();
    if (m_devices.empty()) {
        qCWarning(lcKeys,
                  "No readable keyboard under %s (is the user in the input group?)",
                  qPrintable(m_directory));
    }
    return true;
}

void EvdevKeySource::stop() {
    m_watcher.reset();
    // Stopping reports no releases: the listener forgets its own state.
    while (!m_devices.empty()) {
        removeDevice(m_devices.begin()->first, false);
    }
    m_tracker.reset();
    m_started = false;
}

void EvdevKeySource::scan() {
    if (!m_started) {
        return;
    }
    for (const QString& node : eventNodes(m_directory)) {
        const QString path = m_directory + QLatin1Char('/') + node;
        bool known = false;
        for (const auto& [fd, device] : m_devices) {
            known = known || device->label == path;
        }
        if (known) {
            continue;
        }
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) {
                qCDebug(lcKeys, "Cannot read %s: %s", qPrintable(path), std::strerror(errno));
            }
            continue;
        }
        if (!m_isKeyboard(fd)) {
            ::close(fd);
            continue;
        }
        addDevice(fd, path);
    }
}

void EvdevKeySource::addDevice(int fd, const QString& label) {
    auto device = std::make_unique<Device>();
    device->fd = fd;
    device->label = label;
    device->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(
        device->notifier.get(), &QSocketNotifier::activated, this, [this, fd] { readDevice(fd); });
    // Keys already down when the device comes (plugged in while held, or held at start) count as
    // held but were not pressed now: their release is what the source will see.
    if (m_keyState) {
        if (const auto held = m_keyState(fd)) {
            for (int key : *held) {
                if (!isMouseButton(key)) {
                    device->held.insert(key);
                    m_tracker.setHeld(key);
                }
            }
        }
    }
    m_devices[fd] = std::move(device);
    qCInfo(lcKeys, "Reading keys from %s", qPrintable(label));
}

void EvdevKeySource::removeDevice(int fd, bool reportReleases) {
    auto it = m_devices.find(fd);
    if (it == m_devices.end()) {
        return;
    }
    // What the device held is released with it: no key stays down for a keyboard that is gone.
    const std::set<int> held = std::move(it->second->held);
    it->second->notifier.reset();
    ::close(fd);
    qCInfo(lcKeys, "Stopped reading keys from %s", qPrintable(it->second->label));
    m_devices.erase(it);
    if (!reportReleases) {
        return;
    }
    QPointer<EvdevKeySource> self(this);
    for (int key : held) {
        if (!heldElsewhere(fd, key)) {
            emitOutput(m_tracker.feed(key, keys::ModifierTracker::Action::Release));
            if (!self || !m_started) {
                return; // a listener stopped the source
            }
        }
    }
}

bool EvdevKeySource::heldElsewhere(int fd, int linuxKey) const {
    for (const auto& [otherFd, device] : m_devices) {
        if (otherFd != fd && device->held.count(linuxKey)) {
            return true;
        }
    }
    return false;
}

bool EvdevKeySource::keyChanged(int fd, int linuxKey, bool down, std::uint64_t timeMs) {
    auto it = m_devices.find(fd);
    if (it == m_devices.end()) {
        return false;
    }
    std::set<int>& held = it->second->held;
    if (down == bool(held.count(linuxKey))) {
        return true;
    }
    if (down) {
        held.insert(linuxKey);
    } else {
        held.erase(linuxKey);
    }
    if (heldElsewhere(fd, linuxKey)) {
        return true;
    }
    QPointer<EvdevKeySource> self(this);
    emitOutput(m_tracker.feed(linuxKey,
                              down ? keys::ModifierTracker::Action::Press
                                   : keys::ModifierTracker::Action::Release,
                              timeMs));
    return self && m_devices.count(fd);
}

bool EvdevKeySource::syncKeys(int fd, const std::set<int>& now) {
    auto it = m_devices.find(fd);
    if (it == m_devices.end()) {
        return false;
    }
    const std::set<int> before = it->second->held;
    for (int key : before) {
        if (!now.count(key) && !keyChanged(fd, key, false)) {
            return false;
        }
    }
    for (int key : now) {
        if (!before.count(key) && !keyChanged(fd, key, true)) {
            return false;
        }
    }
    return true;
}

void EvdevKeySource::emitOutput(const keys::ModifierTracker::Output& out) {
    QPointer<EvdevKeySource> self(this);
    if (out.event) {
        Q_EMIT keyEvent(*out.event);
    }
    if (self && out.overlayShortcut) {
        Q_EMIT overlayShortcutActivated();
    }
}

void EvdevKeySource::readDevice(int fd) {
    auto it = m_devices.find(fd);
    if (it == m_devices.end()) {
        return;
    }
    Device& device = *it->second;
    char buffer[64 * sizeof(input_event)];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        // 0: the writer closed (a pipe); ENODEV: the keyboard was unplugged.
        removeDevice(fd);
        return;
    }
    device.pending.append(buffer, n);
    const qsizetype whole = device.pending.size() / qsizetype(sizeof(input_event));
    std::vector<input_event> records(static_cast<std::size_t>(whole));
    std::memcpy(records.data(), device.pending.constData(), records.size() * sizeof(input_event));
    device.pending.remove(0, whole * qsizetype(sizeof(input_event)));

    for (const input_event& record : records) {
        auto current = m_devices.find(fd);
        if (current == m_devices.end()) {
            return;
        }
        Device& state = *current->second;
        if (record.type == EV_SYN && record.code == SYN_DROPPED) {
            // The kernel's buffer overflowed: what follows up to the next report is partial.
            qCInfo(lcKeys,
                   "Events were dropped on %s; reading its keys again",
                   qPrintable(state.label));
            state.dropped = true;
            continue;
        }
        if (state.dropped) {
            if (record.type != EV_SYN || record.code != SYN_REPORT) {
                continue;
            }
            state.dropped = false;
            std::set<int> now;
            // A device that cannot say what it holds is taken to hold nothing: a key is better
            // released early than stuck down.
            if (const auto held = m_keyState ? m_keyState(fd) : std::nullopt) {
                for (int key : *held) {
                    if (!isMouseButton(key)) {
                        now.insert(key);
                    }
                }
            }
            if (!syncKeys(fd, now)) {
                return;
            }
            continue;
        }
        // Value 2 is the keyboard's auto-repeat of a held key: no change of state.
        if (record.type != EV_KEY || record.value < 0 || record.value > 1 ||
            isMouseButton(record.code)) {
            continue;
        }
        const std::uint64_t timeMs = std::uint64_t(record.input_event_sec) * 1000 +
                                     std::uint64_t(record.input_event_usec) / 1000;
        if (!keyChanged(fd, record.code, record.value == 1, timeMs)) {
            return;
        }
    }
}

} // namespace wispen
