// The desktop portal's key source, screenshot and permission mapping against a scripted portal on
// the desktop session's own bus, as a Wayland session sees them.
#include "Await.h"
#include "DesktopHelpers.h"
#include "LogCapture.h"
#include "ScriptedPortal.h"
#include "context/Permissions.h"
#include "context/ScreenshotCapture.h"
#include "context/portal/PortalScreenshot.h"
#include "input/FallbackKeySource.h"
#include "input/KeyCodes.h"
#include "input/KeySources.h"
#include "input/PushToTalk.h"
#include "input/evdev/EvdevKeySource.h"
#include "input/portal/PortalKeySource.h"

#include <QFile>

#include <gtest/gtest.h>
#include <turbojpeg.h>

using namespace std::chrono_literals;
using namespace wispen;
using namespace wispen::test;

namespace {

struct JpegSize {
    int width = 0;
    int height = 0;
    bool operator==(const JpegSize&) const = default;
};

std::optional<JpegSize> jpegSize(const QByteArray& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    const int rc = tjDecompressHeader3(handle,
                                       reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                       static_cast<unsigned long>(jpeg.size()),
                                       &width,
                                       &height,
                                       &subsampling,
                                       &colorspace);
    tjDestroy(handle);
    if (rc != 0) {
        return std::nullopt;
    }
    return JpegSize{width, height};
}

bool logged(const LogCapture& log, const QString& text) {
    for (const QString& line : log.messages(QStringLiteral("wispen.keys")) +
                                   log.messages(QStringLiteral("wispen.screenshot"))) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

QString allLines(const LogCapture& log) {
    QStringList lines;
    for (const auto& entry : log.entries()) {
        lines << entry.category + QStringLiteral(": ") + entry.message;
    }
    return lines.join(QLatin1Char('\n'));
}

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inDesktopSession()) {
            GTEST_SKIP() << "needs scripts/desktop-session (a private session bus)";
        }
        // The process takes itself for a Wayland client: the portal paths are chosen.
        qputenv("XDG_SESSION_TYPE", "wayland");
    }

    void TearDown() override { qputenv("XDG_SESSION_TYPE", "x11"); }

    std::vector<PTTEvent> drain(PushToTalk& ptt) {
        std::vector<PTTEvent> out;
        while (ptt.events().size() > 0) {
            out.push_back(**awaitFor(ptt.events().next()));
        }
        return out;
    }
};

} // namespace

TEST_F(Portal, HoldToTalkThroughActivatedAndDeactivated) {
    ScriptedPortal portal;
    ASSERT_TRUE(portal.start()) << portal.error().toStdString();
    EXPECT_EQ(Permissions::accessibilityStatus(), PermissionStatus::NotDetermined)
        << "keyboard access known before any shortcut was bound";

    auto owned = std::make_unique<PortalKeySource>();
    PortalKeySource& source = *owned;
    PushToTalk ptt(std::move(owned));
    int overlayToggles = 0;
    QObject::connect(&ptt, &PushToTalk::overlayShortcutActivated, [&] { ++overlayToggles; });
    ptt.setMinimumHold(300ms);
    ASSERT_TRUE(ptt.start(keys::kRightAlt));
    ASSERT_TRUE(spinUntil([&] { return source.isActive(); }))
        << portal.calls().join(QLatin1Char(' ')).toStdString();

    // Both shortcuts bound, the key suggested as the trigger; keyboard access now reads granted.
    ASSERT_EQ(portal.boundShortcuts().size(), 2);
    EXPECT_EQ(portal.boundShortcuts()[0].id, QStringLiteral("push-to-talk"));
    EXPECT_EQ(portal.boundShortcuts()[0].properties.value(QStringLiteral("preferred_trigger")),
              QStringLiteral("Alt_R"));
    EXPECT_EQ(portal.boundShortcuts()[1].id, QStringLiteral("toggle-overlay"));
    EXPECT_EQ(Permissions::accessibilityStatus(), PermissionStatus::Granted);

    // A hold: began on Activated, ended on Deactivated; a tap under the minimum cancels.
    portal.activate(QStringLiteral("push-to-talk"), 10'000);
    ASSERT_TRUE(spinUntil([&] { return ptt.isHeld(); }));
    portal.deactivate(QStringLiteral("push-to-talk"), 11'500);
    ASSERT_TRUE(spinUntil([&] { return !ptt.isHeld(); }));
    portal.activate(QStringLiteral("push-to-talk"), 20'000);
    portal.deactivate(QStringLiteral("push-to-talk"), 20'100);
    ASSERT_TRUE(spinUntil([&] { return ptt.events().size() == 4; }));
    EXPECT_EQ(drain(ptt),
              (std::vector<PTTEvent>{PTTEvent::began(false, false),
                                     PTTEvent::ended(),
                                     PTTEvent::began(false, false),
                                     PTTEvent::cancelled()}));

    // The overlay's shortcut; its Deactivated means nothing.
    portal.activate(QStringLiteral("toggle-overlay"));
    portal.deactivate(QStringLiteral("toggle-overlay"));
    ASSERT_TRUE(spinUntil([&] { return overlayToggles == 1; }));
    EXPECT_FALSE(ptt.isHeld());

    // Stopping closes the portal's session.
    ptt.stop();
    EXPECT_TRUE(spinUntil([&] { return portal.sessionClosed(); }));
}

TEST_F(Portal, AShortcutTheDesktopWillNotBindFallsBackWithTheHintToBindTheCommands) {
    struct Row {
        const char* name;
        ScriptedPortal::Options options;
        QString reason; // in the log line of the fallback
    };
    ScriptedPortal::Options refused;
    refused.bindResponse = ScriptedPortal::kFailed;
    ScriptedPortal::Options closedDialog;
    closedDialog.bindResponse = ScriptedPortal::kCancelled;
    ScriptedPortal::Options noShortcuts;
    noShortcuts.globalShortcuts = false;
    const std::vector<Row> rows{
        {"the portal refuses the bind", refused, QStringLiteral("the portal request failed")},
        {"the user closes the bind dialog", closedDialog, QStringLiteral("cancelled by the user")},
        {"the portal has no GlobalShortcuts", noShortcuts, QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPortal portal(row.options);
        ASSERT_TRUE(portal.start()) << portal.error().toStdString();
        LogCapture log;
        // The real choice for this session: portal first, then evdev where the input devices
        // can be read, else XInput2 through the X server.
        const QString fallback =
            EvdevKeySource::isAvailable() ? QStringLiteral("evdev") : QStringLiteral("xinput2");
        auto source = keysources::create();
        ASSERT_NE(source, nullptr);
        ASSERT_TRUE(source->start(keys::kRightSuper));
        ASSERT_TRUE(spinUntil([&] { return source->name() == fallback; }))
            << source->name().toStdString() << "\n"
            << allLines(log).toStdString();
        EXPECT_TRUE(source->isActive());
        const QString hint = QStringLiteral("bind \"wispen ptt begin\" and \"wispen ptt end\"");
        if (!row.reason.isEmpty()) {
            EXPECT_TRUE(logged(log,
                               QStringLiteral("Key source: %1, after portal failed (%2); or ")
                                       .arg(fallback, row.reason) +
                                   hint))
                << allLines(log).toStdString();
        } else {
            EXPECT_TRUE(logged(log, QStringLiteral("The desktop portal offers no GlobalShortcuts")))
                << allLines(log).toStdString();
            EXPECT_EQ(logged(log, hint), fallback == QLatin1String("xinput2"))
                << allLines(log).toStdString();
        }
        source->stop();
    }
}

TEST_F(Portal, NoSourceLeftAfterTheRefusalSaysSoOnce) {
    ScriptedPortal::Options refused;
    refused.bindResponse = ScriptedPortal::kFailed;
    ScriptedPortal portal(refused);
    ASSERT_TRUE(portal.start()) << portal.error().toStdString();
    LogCapture log;
    FallbackKeySource source({{QStringLiteral("portal"),
                               [] { return PortalKeySource::isAvailable(); },
                               [] { return std::make_unique<PortalKeySource>(); }}});
    int failures = 0;
    QObject::connect(&source, &KeySource::failed, [&] { ++failures; });
    ASSERT_TRUE(source.start(keys::kRightSuper));
    ASSERT_TRUE(spinUntil([&] { return failures == 1; }));
    EXPECT_FALSE(source.isActive());
    EXPECT_EQ(source.current(), nullptr);
    EXPECT_TRUE(logged(log, QStringLiteral("No key source can see the push-to-talk key")))
        << allLines(log).toStdString();
    EXPECT_EQ(Permissions::accessibilityStatus(), PermissionStatus::Denied);
}

TEST_F(Portal, ScreenshotsComeAsJpegAndACancelledDialogGivesNothing) {
    ScriptedPortal::Options options;
    options.screenSize = QSize(800, 450);
    options.screenshotResponse = ScriptedPortal::kCancelled;
    ScriptedPortal portal(options);
    ASSERT_TRUE(portal.start()) << portal.error().toStdString();
    EXPECT_TRUE(portal::hasScreenshotPortal());
    EXPECT_EQ(Permissions::screenCaptureStatus(), PermissionStatus::NotDetermined);

    // The user closes the desktop's dialog: no picture, and screen capture stays undetermined.
    LogCapture log;
    EXPECT_FALSE(awaitFor(ScreenshotCapture::capture(false), 10s)->has_value());
    EXPECT_TRUE(logged(log, QStringLiteral("Capture failed: cancelled by the user")))
        << allLines(log).toStdString();
    EXPECT_EQ(Permissions::screenCaptureStatus(), PermissionStatus::NotDetermined);
    EXPECT_FALSE(Permissions::checkScreenCapture());

    // Allowed: the whole screen as JPEG in the PNG's pixels, the portal's file removed, and
    // screen capture now granted. Active-window mode still gets the whole screen.
    portal.options.screenshotResponse = ScriptedPortal::kSuccess;
    for (bool activeWindowOnly : {false, true}) {
        SCOPED_TRACE(activeWindowOnly ? "active window" : "full screen");
        const auto jpeg = awaitFor(ScreenshotCapture::capture(activeWindowOnly), 10s);
        ASSERT_TRUE(jpeg.has_value() && jpeg->has_value()) << allLines(log).toStdString();
        EXPECT_TRUE((*jpeg)->startsWith("\xFF\xD8\xFF"));
        EXPECT_EQ(jpegSize(**jpeg), (JpegSize{800, 450}));
        ASSERT_FALSE(portal.screenshotFiles().isEmpty());
        EXPECT_FALSE(QFile::exists(portal.screenshotFiles().last()))
            << "the portal's picture was left behind";
    }
    EXPECT_EQ(Permissions::screenCaptureStatus(), PermissionStatus::Granted);
    EXPECT_EQ(portal.calls().count(QStringLiteral("Screenshot.Screenshot")), 3);
}

TEST_F(Portal, WithoutTheScreenshotPortalTheCaptureFailsWithALogLine) {
    ScriptedPortal::Options options;
    options.screenshot = false;
    ScriptedPortal portal(options);
    ASSERT_TRUE(portal.start()) << portal.error().toStdString();
    EXPECT_FALSE(portal::hasScreenshotPortal());
    LogCapture log;
    EXPECT_FALSE(awaitFor(ScreenshotCapture::capture(false), 10s)->has_value());
    EXPECT_TRUE(logged(log, QStringLiteral("Capture failed:"))) << allLines(log).toStdString();
    EXPECT_EQ(Permissions::screenCaptureStatus(), PermissionStatus::NotDetermined);
}
