#pragma once

#include <QString>

namespace wispen {

// What the push-to-talk monitor reports.
struct PTTEvent {
    enum class Kind { Began, Ended, Cancelled };

    Kind kind = Kind::Began;
    // Only meaningful for Began: whether Shift and Control were held when the key went down.
    bool withShift = false;
    bool withControl = false;

    static PTTEvent began(bool withShift, bool withControl) {
        return {Kind::Began, withShift, withControl};
    }
    static PTTEvent ended() { return {Kind::Ended}; }
    static PTTEvent cancelled() { return {Kind::Cancelled}; }

    // "began(withShift: true, withControl: false)", "ended", "cancelled".
    QString toString() const;

    bool operator==(const PTTEvent&) const = default;
};

} // namespace wispen
