#include "input/evdev/EvdevKeySource.h"

#include "Await.h"
#include "input/PushToTalk.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <map>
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

namespace {

// One keyboard as a pipe: the test writes records into it, the source reads them.
struct PipeKeyboard {
    explicit PipeKeyboard(EvdevKeySource& source, const QString& label) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        reader = fds[0];
        writer = fds[1];
        source.addDevice(reader, label);
    }
    ~PipeKeyboard() { unplug(); }
    PipeKeyboard(const PipeKeyboard&) = delete;
    PipeKeyboard& operator=(const PipeKeyboard&) = delete;

    void send(const std::vector<input_event>& records) const {
        writeAll(writer, records.data(), records.size() * sizeof(input_event));
    }
    void press(int linuxKey, int value = 1) const { send(key(linuxKey, value)); }
    // The writer going away reads as the device going away.
    void unplug() {
        if (writer >= 0) {
            ::close(writer);
            writer = -1;
        }
    }

    int reader = -1;
    int writer = -1;
};

const KeyEvent kSuperDown{
    KeyEvent::Kind::FlagsChanged, kRightSuper, kFlagSuper | kDeviceRightSuper};
const KeyEvent kSuperUp{KeyEvent::Kind::FlagsChanged, kRightSuper, 0};

} // namespace

TEST(EvdevKeySource, ResynchronisesHeldKeysAfterDroppedEvents) {
    // What EVIOCGKEY answers for the device after the drop; absent: the device cannot tell.
    std::optional<std::vector<int>> kernelState;
    QTemporaryDir empty;
    EvdevKeySource source(
        empty.path(), [](int) { return true; }, [&](int) { return kernelState; });
    Recorder recorder(source);
    ASSERT_TRUE(source.start(kRightSuper));

    struct Row {
        const char* name;
        std::optional<std::vector<int>> stateAfterDrop;
        std::vector<KeyEvent> expected; // after the press of Right Super
    };
    const std::uint64_t shift = kFlagShift | kDeviceLeftShift;
    const std::vector<Row> rows{
        {"the release was lost: reported after the drop", std::vector<int>{}, {kSuperUp}},
        {"still held, Shift pressed meanwhile: only Shift is new",
         std::vector<int>{KEY_RIGHTMETA, KEY_LEFTSHIFT},
         {{KeyEvent::Kind::FlagsChanged, kLeftShift, kSuperDown.modifierFlags | shift}}},
        {"a device that cannot tell releases what it held", std::nullopt, {kSuperUp}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PipeKeyboard keyboard(source, QStringLiteral("pipe"));
        keyboard.press(KEY_RIGHTMETA);
        ASSERT_TRUE(spinUntil([&] { return recorder.events.size() == 1; }));
        EXPECT_EQ(recorder.events.front(), kSuperDown);
        recorder.events.clear();

        kernelState = row.stateAfterDrop;
        // The records between the drop and the next report are partial and must not count.
        keyboard.send({record(EV_SYN, SYN_DROPPED, 0),
                       record(EV_KEY, KEY_ESC, 1),
                       record(EV_KEY, KEY_RIGHTMETA, 0),
                       record(EV_SYN, SYN_REPORT, 0)});
        ASSERT_TRUE(spinUntil([&] { return recorder.events.size() >= row.expected.size(); }));
        // Later records are read as usual again.
        keyboard.press(KEY_ESC);
        ASSERT_TRUE(spinUntil([&] { return recorder.events.size() == row.expected.size() + 1; }));
        recorder.events.pop_back();
        EXPECT_EQ(recorder.events, row.expected);

        // Leave nothing held for the next row.
        kernelState = std::vector<int>{};
        keyboard.unplug();
        ASSERT_TRUE(spinUntil([&] { return source.deviceCount() == 0; }));
        recorder.events.clear();
    }
}

TEST(EvdevKeySource, KeyboardsComingAndGoingWhileTheKeyIsHeldLeaveNothingStuck) {
    // Keys a keyboard holds when it is plugged in, by reader fd.
    std::map<int, std::vector<int>> heldAtPlugIn;
    QTemporaryDir empty;
    auto owned = std::make_unique<EvdevKeySource>(
        empty.path(),
        [](int) { return true; },
        [&](int fd) { return std::optional<std::vector<int>>(heldAtPlugIn[fd]); });
    EvdevKeySource& source = *owned;
    PushToTalk ptt(std::move(owned));
    ASSERT_TRUE(ptt.start(kRightSuper));
    const auto drain = [&] {
        std::vector<PTTEvent> out;
        while (ptt.events().size() > 0) {
            out.push_back(**wispen::test::awaitFor(ptt.events().next()));
        }
        return out;
    };

    // Held on one keyboard, which is then unplugged: the dictation ends instead of sticking.
    auto first = std::make_unique<PipeKeyboard>(source, QStringLiteral("first"));
    first->press(KEY_RIGHTMETA);
    ASSERT_TRUE(spinUntil([&] { return ptt.isHeld(); }));
    first->unplug();
    ASSERT_TRUE(spinUntil([&] { return !ptt.isHeld(); }));
    EXPECT_EQ(drain(), (std::vector<PTTEvent>{PTTEvent::began(false, false), PTTEvent::ended()}));

    // Held on two keyboards: unplugging one leaves the key down; the other's release ends.
    PipeKeyboard second(source, QStringLiteral("second"));
    auto third = std::make_unique<PipeKeyboard>(source, QStringLiteral("third"));
    second.press(KEY_RIGHTMETA);
    third->press(KEY_RIGHTMETA);
    ASSERT_TRUE(spinUntil([&] { return ptt.isHeld(); }));
    third->unplug();
    ASSERT_TRUE(spinUntil([&] { return source.deviceCount() == 1; }));
    EXPECT_TRUE(ptt.isHeld());
    second.press(KEY_RIGHTMETA, 0);
    ASSERT_TRUE(spinUntil([&] { return !ptt.isHeld(); }));
    EXPECT_EQ(drain(), (std::vector<PTTEvent>{PTTEvent::began(false, false), PTTEvent::ended()}));

    // A keyboard plugged in with the key already down starts nothing; its release ends nothing,
    // and the next press dictates as usual.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    heldAtPlugIn[fds[0]] = {KEY_RIGHTMETA};
    source.addDevice(fds[0], QStringLiteral("fourth"));
    const auto fourth = [&](int value) {
        const auto records = key(KEY_RIGHTMETA, value);
        writeAll(fds[1], records.data(), records.size() * sizeof(input_event));
    };
    fourth(0);
    fourth(1);
    ASSERT_TRUE(spinUntil([&] { return ptt.isHeld(); }));
    fourth(0);
    ASSERT_TRUE(spinUntil([&] { return !ptt.isHeld(); }));
    EXPECT_EQ(drain(), (std::vector<PTTEvent>{PTTEvent::began(false, false), PTTEvent::ended()}));
    ::close(fds[1]);
    ASSERT_TRUE(spinUntil([&] { return source.deviceCount() == 1; }));
    EXPECT_TRUE(drain().empty()) << "an unplugged keyboard holding nothing released something";
}

TEST(EvdevKeySource, AKeyboardThatIsAlsoAMouseReportsOnlyItsKeysAndNoRepeats) {
    QTemporaryDir empty;
    EvdevKeySource source(empty.path(), [](int) { return true; });
    Recorder recorder(source);
    ASSERT_TRUE(source.start(kRightSuper));
    PipeKeyboard combo(source, QStringLiteral("combo"));

    combo.send({record(EV_REL, REL_X, 5),
                record(EV_REL, REL_Y, -3),
                record(EV_KEY, BTN_LEFT, 1),
                record(EV_SYN, SYN_REPORT, 0),
                record(EV_KEY, KEY_RIGHTMETA, 1),
                record(EV_SYN, SYN_REPORT, 0),
                record(EV_KEY, KEY_RIGHTMETA, 2),
                record(EV_KEY, KEY_RIGHTMETA, 2),
                record(EV_KEY, KEY_A, 1),
                record(EV_KEY, KEY_A, 2),
                record(EV_KEY, KEY_A, 2),
                record(EV_KEY, BTN_LEFT, 0),
                record(EV_REL, REL_WHEEL, 1),
                record(EV_KEY, KEY_A, 0),
                record(EV_KEY, KEY_RIGHTMETA, 0),
                record(EV_SYN, SYN_REPORT, 0)});
    ASSERT_TRUE(spinUntil([&] { return recorder.events.size() >= 3; }));
    // Anything late would show up by the time a marker key written after it arrives.
    combo.press(KEY_ESC);
    ASSERT_TRUE(spinUntil([&] { return recorder.events.size() >= 4; }));
    EXPECT_EQ(recorder.events,
              (std::vector<KeyEvent>{kSuperDown,
                                     {KeyEvent::Kind::KeyDown, 0, kSuperDown.modifierFlags},
                                     kSuperUp,
                                     {KeyEvent::Kind::KeyDown, kEscape, 0}}));
}

TEST(EvdevKeySource, EventsCarryTheKernelsTimeSoShortTapsCanBeIgnored) {
    QTemporaryDir empty;
    auto owned = std::make_unique<EvdevKeySource>(empty.path(), [](int) { return true; });
    EvdevKeySource& source = *owned;
    PushToTalk ptt(std::move(owned));
    ptt.setMinimumHold(std::chrono::milliseconds(200));
    ASSERT_TRUE(ptt.start(kRightSuper));
    PipeKeyboard keyboard(source, QStringLiteral("pipe"));
    const auto at = [](int value, long sec, long usec) {
        input_event event = record(EV_KEY, KEY_RIGHTMETA, value);
        event.input_event_sec = sec;
        event.input_event_usec = usec;
        return std::vector<input_event>{event, record(EV_SYN, SYN_REPORT, 0)};
    };
    std::vector<PTTEvent> seen;
    const auto next = [&] {
        const auto before = seen.size();
        EXPECT_TRUE(spinUntil([&] {
            while (ptt.events().size() > 0) {
                seen.push_back(**wispen::test::awaitFor(ptt.events().next()));
            }
            return seen.size() == before + 1;
        }));
    };
    // 150 ms across a second boundary: a tap. Then a 250 ms hold: a dictation.
    keyboard.send(at(1, 100, 900'000));
    next();
    keyboard.send(at(0, 101, 50'000));
    next();
    keyboard.send(at(1, 102, 0));
    next();
    keyboard.send(at(0, 102, 250'000));
    next();
    EXPECT_EQ(seen,
              (std::vector<PTTEvent>{PTTEvent::began(false, false),
                                     PTTEvent::cancelled(),
                                     PTTEvent::began(false, false),
                                     PTTEvent::ended()}));
}
