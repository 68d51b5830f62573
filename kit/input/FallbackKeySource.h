#pragma once

#include "input/KeySource.h"

#include <functional>
#include <memory>
#include <vector>

namespace wispen {

// Key sources tried in order: the first that starts is used; when it fails later (the desktop
// refuses the portal's shortcuts, or the user closes its dialog) the next one that is available
// takes over with the same key. When none is left, the log says how to drive push-to-talk from
// the desktop's own key settings instead.
class FallbackKeySource final : public KeySource {
    Q_OBJECT

public:
    struct Choice {
        QString name;
        std::function<bool()> isAvailable;
        std::function<std::unique_ptr<KeySource>()> make;
    };

    explicit FallbackKeySource(std::vector<Choice> choices, QObject* parent = nullptr);
    ~FallbackKeySource() override;

    // The name of the source in use ("portal", then "evdev", …); "none" when all failed.
    QString name() const override;
    bool start(std::uint16_t pushToTalkKey) override;
    void stop() override;
    bool isActive() const override;

    // The source in use; null when all failed.
    KeySource* current() const { return m_current.get(); }

private:
    // Starts choices from `m_next` on until one starts; false when none did.
    bool startNext(const QString& reason);
    void onFailed();

    std::vector<Choice> m_choices;
    std::size_t m_next = 0;
    std::unique_ptr<KeySource> m_current;
    std::uint16_t m_key = 0;
    bool m_started = false;
};

// The hint logged when no key source can see the push-to-talk key.
QString bindCommandsHint();

} // namespace wispen
