#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace wispen::test {

// True inside scripts/desktop-session (the desktop tests skip themselves elsewhere).
bool inDesktopSession();

// A program started for a test and stopped (killed) when the object goes away.
class Program {
public:
    Program(const QString& program, const QStringList& arguments);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    qint64 pid() const { return m_process.processId(); }
    // Waits until the program's window is the active one (EWMH) and returns its X window id.
    std::optional<std::uint32_t> waitUntilActive(std::chrono::milliseconds guard);

private:
    QProcess m_process;
};

// Presses and releases keys through XTest, one exact key code at a time (Linux key codes of
// linux/input-event-codes.h; the X key code is + 8).
class XTestKeyboard {
public:
    XTestKeyboard();
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    bool isOpen() const;
    void press(int linuxKey);
    void release(int linuxKey);
    // Moves the pointer to (x, y) on the screen and clicks the left button there.
    void click(int x, int y);

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
};

// The fixture program built beside the tests.
QString fixturePath();

} // namespace wispen::test

namespace wispen::test {

// Collects log lines ("category: message") while it lives; thread-safe.
class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    QStringList lines() const;
    bool contains(const QString& text) const;
};

} // namespace wispen::test
