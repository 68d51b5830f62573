#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace wispen {

// The address of the page the frontmost web browser shows, read through the accessibility tree
// (AT-SPI), without any browser extension: the showing document's URL attribute first ("DocURL" in
// Firefox, "URI" in Chromium), else the address field near the top of the window.
namespace BrowserURLCapture {

// Runs on the background pool; answers within about a second even when the browser does not
// answer (every accessibility call shares one time budget). Absent when no browser is in front or
// nothing was found.
QCoro::Task<std::optional<QString>> captureCurrentURL();

// Time for all accessibility calls of one capture; with the window lookup and the hand-over to
// the background pool a capture stays well within one second.
inline constexpr std::chrono::milliseconds kBudget{700};

// The same, blocking, for callers already off the main thread.
std::optional<QString> captureCurrentURLBlocking(std::chrono::milliseconds budget = kBudget);

// Browser words matched (case-insensitively, as substrings) against the application's ids.
QStringList browserWords();
// The first of `identifiers` that contains a browser word; absent when none does.
std::optional<QString> browserIdentifier(const QStringList& identifiers);
// The value of an address field as a URL: "https://" in front unless it starts with "http://" or
// "https://".
QString addressFieldURL(const QString& value);

} // namespace BrowserURLCapture

} // namespace wispen
