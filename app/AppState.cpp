#include "AppState.h"

#include "Logging.h"

namespace wispen {

AppState::AppState(Clock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock) {}

void AppState::init() {
    qCInfo(lcApp, "AppState init");
    m_startupTask.start([this](CancellationToken token) { return startUp(token); });
}

QCoro::Task<> AppState::startUp(CancellationToken token) {
    Q_UNUSED(token);
    co_return;
}

} // namespace wispen
