#include "input/evdev/EvdevKeySource.h"

#include "Await.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wispen;
using namespace wispen::keys;
using wispen::test::spinUntil;

namespace {

input_event record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

// A press or release as a keyboard reports it: MSC_SCAN, EV_KEY, SYN_REPORT.
std::vector<input_event> key(int linuxKey, int value) {
    return {record(EV_MSC, MSC_SCAN, 0x700e7),
            record(EV_KEY, std::uint16_t(linuxKey), value),
            record(EV_SYN, SYN_REPORT, 0)};
}

void writeAll(int fd, const void* data, std::size_t size) {
    ASSERT_EQ(::write(fd, data, size), ssize_t(size));
}

struct Recorder {
    explicit Recorder(KeySource& source) {
        QObject::connect(
            &source, &KeySource::keyEvent, [this](const KeyEvent& e) { events.push_back(e); });
        QObject::connect(&source, &KeySource::overlayShortcutActivated, [this] { ++shortcuts; });
    }
    std::vector<KeyEvent> events;
    int shortcuts = 0;
};

} // namespace

TEST(EvdevKeySource, ReadsKeyRecordsFromAPipeIncludingSplitRecords) {
    QTemporaryDir empty;
    EvdevKeySource source(empty.path(), [](int) { return true; });
    Recorder recorder(source);
    ASSERT_TRUE(source.start(kRightSuper));

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    source.addDevice(fds[0], QStringLiteral("pipe"));

    std::vector<input_event> stream;
    for (const std::vector<input_event>& part :
         {key(KEY_LEFTSHIFT, 1),
          key(KEY_RIGHTMETA, 1),
          key(KEY_RIGHTMETA, 2),
          key(KEY_ESC, 1),
          key(KEY_ESC, 0),
          std::vector<input_event>{record(EV_KEY, BTN_LEFT, 1)},
          key(KEY_RIGHTMETA, 0)}) {
        if (part.size() == 1) {
            stream.push_back(part[0]);
        } else {
            stream.insert(stream.end(), part.begin(), part.end());
        }
    }
    // Two writes that cut one record in half.
    const auto* bytes = reinterpret_cast<const char*>(stream.data());
    const std::size_t total = stream.size() * sizeof(input_event);
    const std::size_t cut = 4 * sizeof(input_event) + 7;
    writeAll(fds[1], bytes, cut);
    ASSERT_TRUE(spinUntil([&] { return recorder.events.size() >= 1; }));
    writeAll(fds[1], bytes + cut, total - cut);
    ASSERT_TRUE(spinUntil([&] { return recorder.events.size() >= 4; }));

    const std::uint64_t shift = kFlagShift | kDeviceLeftShift;
    const std::uint64_t superAndShift = shift | kFlagSuper | kDeviceRightSuper;
    EXPECT_EQ(recorder.events,
              (std::vector<KeyEvent>{{KeyEvent::Kind::FlagsChanged, kLeftShift, shift},
                                     {KeyEvent::Kind::FlagsChanged, kRightSuper, superAndShift},
                                     {KeyEvent::Kind::KeyDown, kEscape, superAndShift},
                                     {KeyEvent::Kind::FlagsChanged, kRightSuper, shift}}));

    // The writer going away (a keyboard unplugged) drops the device.
    ::close(fds[1]);
    EXPECT_TRUE(spinUntil([&] { return source.deviceCount() == 0; }));
}

TEST(EvdevKeySource, FollowsDevicesAppearingInTheFolderAndSharesModifierState) {
    QTemporaryDir dir;
    EvdevKeySource source(dir.path(), [](int) { return true; });
    Recorder recorder(source);
    ASSERT_TRUE(source.start(kRightSuper));
    EXPECT_EQ(source.deviceCount(), 0);
    EXPECT_FALSE(source.isActive());

    // Two keyboards plugged in after start; the test holds the writing side of each FIFO.
    std::vector<int> writers;
    for (const char* name : {"event3", "event7"}) {
        const QByteArray path = QFile::encodeName(dir.filePath(QLatin1String(name)));
        ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
        writers.push_back(::open(path.constData(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(writers.back(), 0);
    }
    // Not an event node: never opened.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("mouse0"))).constData(), 0600),
              0);
    ASSERT_TRUE(spinUntil([&] { return source.deviceCount() == 2; }));
    EXPECT_TRUE(source.isActive());

    // Super and Ctrl on one keyboard, Shift and O on the other: one shortcut.
    for (auto [writer, linuxKey] : std::vector<std::pair<int, int>>{{writers[0], KEY_LEFTMETA},
                                                                    {writers[0], KEY_LEFTCTRL},
                                                                    {writers[1], KEY_RIGHTSHIFT}}) {
        const auto records = key(linuxKey, 1);
        writeAll(writer, records.data(), records.size() * sizeof(input_event));
        const auto expected = recorder.events.size() + 1;
        ASSERT_TRUE(spinUntil([&] { return recorder.events.size() == expected; }));
    }
    const auto o = key(KEY_O, 1);
    writeAll(writers[1], o.data(), o.size() * sizeof(input_event));
    ASSERT_TRUE(spinUntil([&] { return recorder.shortcuts == 1; }));

    source.stop();
    EXPECT_EQ(source.deviceCount(), 0);
    for (int fd : writers) {
        ::close(fd);
    }
}
