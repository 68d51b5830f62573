#pragma once

#include "input/KeyCodes.h"
#include "input/KeySource.h"

#include <QByteArray>

#include <bitset>
#include <memory>

class QSocketNotifier;
struct xcb_connection_t;

namespace wispen {

// Global keys on an X11 display through XInput2 raw key events selected on the root window. Raw
// events reach every client that asked for them, also while another program holds a keyboard
// grab, and need no grab of our own. X key codes are Linux key codes + 8.
class XInput2KeySource final : public KeySource {
    Q_OBJECT

public:
    // `display` as for XOpenDisplay; empty means $DISPLAY.
    explicit XInput2KeySource(QByteArray display = {}, QObject* parent = nullptr);
    ~XInput2KeySource() override;

    // Whether the display can be reached and offers XInput 2.1 or later.
    static bool isAvailable(const QByteArray& display = {});

    QString name() const override { return QStringLiteral("xinput2"); }
    bool start(std::uint16_t pushToTalkKey) override;
    void stop() override;
    bool isActive() const override { return m_connection != nullptr; }

private:
    void readEvents();
    // `timeMs` is the X server's time of the event.
    void handleRawKey(int xKeyCode, bool pressed, std::uint32_t timeMs);

    QByteArray m_display;
    xcb_connection_t* m_connection = nullptr;
    std::uint8_t m_xinputOpcode = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    keys::ModifierTracker m_tracker;
    std::bitset<256> m_down;
};

} // namespace wispen
