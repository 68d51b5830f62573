#pragma once

#include "async/Clock.h"
#include "async/TaskHandle.h"

#include <QObject>

namespace wispen {

// The one object that creates the long-lived components, starts them in order and connects
// them. Lives on the main thread for the life of the process.
class AppState : public QObject {
    Q_OBJECT

public:
    explicit AppState(Clock& clock, QObject* parent = nullptr);
    Q_DISABLE_COPY_MOVE(AppState)

    // Creates the components and starts the start-up task; returns at once.
    void init();

private:
    QCoro::Task<> startUp(CancellationToken token);

    Clock& m_clock;
    TaskHandle m_startupTask;
};

} // namespace wispen
