// Push-to-talk and context capture on a private X desktop (run through scripts/desktop-session):
// key-to-event latency (XTest press → PTTEvent), full-screen capture time and JPEG size, and URL
// capture time from an accessible window. Medians of repeated runs.
#include "Await.h"
#include "DesktopHelpers.h"
#include "context/BrowserURLCapture.h"
#include "context/ScreenshotCapture.h"
#include "input/PushToTalk.h"
#include "input/xinput2/XInput2KeySource.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <linux/input-event-codes.h>
#include <vector>

using namespace wispen;
using namespace wispen::test;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!inDesktopSession()) {
        std::fprintf(stderr, "run through scripts/desktop-session\n");
        return 1;
    }
    PushToTalk ptt(std::make_unique<XInput2KeySource>());
    ptt.start(54);
    XTestKeyboard keyboard;
    std::vector<double> latency;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer timer;
        timer.start();
        keyboard.press(KEY_RIGHTMETA);
        spinUntil([&] { return ptt.events().size() > 0; }, 2s);
        latency.push_back(double(timer.nsecsElapsed()) / 1e6);
        keyboard.release(KEY_RIGHTMETA);
        spinUntil([&] { return ptt.events().size() > 1; }, 2s);
        while (ptt.events().size() > 0) {
            awaitFor(ptt.events().next());
        }
    }
    std::printf("key-to-event latency: median %.2f ms (50 presses)\n", median(latency));

    std::vector<double> captureMs;
    qsizetype jpegBytes = 0;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer timer;
        timer.start();
        const auto jpeg = awaitFor(ScreenshotCapture::capture(false), 10s);
        captureMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        jpegBytes = jpeg && *jpeg ? (*jpeg)->size() : -1;
    }
    std::printf("full-screen capture: median %.1f ms, JPEG %lld bytes\n",
                median(captureMs),
                static_cast<long long>(jpegBytes));

    Program fixture(fixturePath(),
                    {QStringLiteral("--app-name"),
                     QStringLiteral("firefox-fixture"),
                     QStringLiteral("--depth"),
                     QStringLiteral("5"),
                     QStringLiteral("--text"),
                     QStringLiteral("example.com")});
    fixture.waitUntilActive(10s);
    // The accessible tree appears a moment after the window.
    spinUntil(
        [] {
            const auto url = awaitFor(BrowserURLCapture::captureCurrentURL(), 5s);
            return url && url->has_value();
        },
        10s);
    std::vector<double> urlMs;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer timer;
        timer.start();
        awaitFor(BrowserURLCapture::captureCurrentURL(), 5s);
        urlMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("URL capture (address field 5 levels down): median %.1f ms\n", median(urlMs));
    return 0;
}
