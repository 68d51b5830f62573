#pragma once

#include "async/TaskHandle.h"

#include <QObject>

namespace wispen {

class Analytics;
class AppState;
class Clock;

// Ends the running instance with the desktop session it belongs to: when the session bus goes
// away, or the X display (as at logout), it quits after the last usage-event flush instead of
// running on without a desktop. Main thread.
class DesktopLifetime : public QObject {
    Q_OBJECT

public:
    // `watchDisplay`: the instance draws on an X display (the toolkit ends the process when the
    // display goes, so the flush happens just before).
    DesktopLifetime(Clock& clock,
                    AppState& app,
                    Analytics& analytics,
                    bool watchDisplay,
                    QObject* parent = nullptr);
    ~DesktopLifetime() override;
    Q_DISABLE_COPY_MOVE(DesktopLifetime)

private:
    QCoro::Task<> watchBus(CancellationToken token);
    void onWarning();

    Clock& m_clock;
    AppState& m_app;
    Analytics& m_analytics;
    TaskHandle m_busTask;
    bool m_displayLost = false;
};

} // namespace wispen
