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

QStringList eventNodes(const QString& directory) {
    return QDir(directory).entryList(
        {QStringLiteral("event*")}, QDir::System | QDir::Files, QDir::Name);
}

} // namespace

EvdevKeySource::EvdevKeySource(QObject* parent)
    : EvdevKeySource(
          QString::fromLatin1(kInputDirectory), &EvdevKeySource::isKeyboardDevice, parent) {}

EvdevKeySource::EvdevKeySource(QString directory, KeyboardCheck isKeyboard, QObject* parent)
    : KeySource(parent)
    , m_directory(std::move(directory))
    , m_isKeyboard(std::move(isKeyboard)) {}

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
    while (!m_devices.empty()) {
        removeDevice(m_devices.begin()->first);
    }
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
    m_devices[fd] = std::move(device);
    qCInfo(lcKeys, "Reading keys from %s", qPrintable(label));
}

void EvdevKeySource::removeDevice(int fd) {
    auto it = m_devices.find(fd);
    if (it == m_devices.end()) {
        return;
    }
    it->second->notifier.reset();
    ::close(fd);
    qCInfo(lcKeys, "Stopped reading keys from %s", qPrintable(it->second->label));
    m_devices.erase(it);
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

    using Action = keys::ModifierTracker::Action;
    QPointer<EvdevKeySource> self(this);
    for (const input_event& record : records) {
        if (record.type != EV_KEY || record.value < 0 || record.value > 2 ||
            (record.code >= BTN_MISC && record.code < KEY_OK)) {
            // Mouse and joystick buttons.
            continue;
        }
        const auto out = m_tracker.feed(record.code, Action(record.value));
        if (out.event) {
            Q_EMIT keyEvent(*out.event);
        }
        if (out.overlayShortcut) {
            Q_EMIT overlayShortcutActivated();
        }
        if (!self || !m_devices.count(fd)) {
            return;
        }
    }
}

} // namespace wispen
