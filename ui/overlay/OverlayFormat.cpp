#include "overlay/OverlayFormat.h"

namespace wispen::overlayformat {

QString elapsed(qint64 seconds) {
    if (seconds < 60) {
        return QStringLiteral("%1s").arg(seconds);
    }
    return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60);
}

QString relativeTime(qint64 seconds) {
    if (seconds < 60) {
        return QStringLiteral("just now");
    }
    if (seconds < 120) {
        return QStringLiteral("1 min ago");
    }
    return QStringLiteral("%1 min ago").arg(seconds / 60);
}

QString completed(qint64 seconds, int steps) {
    QString text = QStringLiteral("Worked for ") + elapsed(seconds);
    if (steps > 0) {
        text += QStringLiteral(" · %1 Tool Call").arg(steps);
        if (steps != 1) {
            text += QLatin1Char('s');
        }
    }
    return text;
}

QString sendLabel(int countdown) {
    if (countdown >= 1) {
        return QStringLiteral("%1s · ⏎ Send").arg(countdown);
    }
    return QStringLiteral("⏎ Send");
}

QString screenshotSource(const std::optional<QString>& base64) {
    if (!base64 || base64->isEmpty()) {
        return {};
    }
    return QStringLiteral("data:image/jpeg;base64,") + *base64;
}

} // namespace wispen::overlayformat
