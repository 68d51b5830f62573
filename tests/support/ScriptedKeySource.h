#pragma once

#include "input/KeySource.h"

#include <vector>

namespace wispen::test {

// A KeySource the test drives by hand: press() delivers a KeyEvent as a real source would.
class ScriptedKeySource final : public KeySource {
    Q_OBJECT

public:
    using KeySource::KeySource;

    QString name() const override { return QStringLiteral("scripted"); }
    bool start(std::uint16_t pushToTalkKey) override {
        startedWith.push_back(pushToTalkKey);
        m_active = !failStart;
        if (failStart) {
            setErrorString(QStringLiteral("scripted failure"));
        }
        return !failStart;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }

    void deliver(const KeyEvent& event) { Q_EMIT keyEvent(event); }
    void deliverOverlayShortcut() { Q_EMIT overlayShortcutActivated(); }

    bool failStart = false;
    std::vector<std::uint16_t> startedWith;

private:
    bool m_active = false;
};

} // namespace wispen::test
