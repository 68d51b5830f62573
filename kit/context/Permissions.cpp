#include "context/Permissions.h"

#include "async/Completion.h"
#include "voice/pulse/PulseProbe.h"

#include <thread>

namespace wispen::Permissions {

namespace {

// Runs `work` on a thread of its own and resumes the caller on the main thread with its result.
template <typename T, typename Work>
QCoro::Task<T> offMainThread(Work work) {
    auto done = Completion<T>::create();
    std::thread([done, work = std::move(work)] {
        T value = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done, value] { done->resolve(value); },
            Qt::QueuedConnection);
    }).detach();
    co_return co_await done->wait();
}

} // namespace

PermissionStatus microphoneStatus(const PulseProbe& probe) {
    switch (probe.server) {
    case PulseProbe::Server::Reachable:
        return probe.inputSources > 0 ? PermissionStatus::Granted : PermissionStatus::Denied;
    case PulseProbe::Server::Refused:
        return PermissionStatus::Denied;
    case PulseProbe::Server::Unreachable:
        break;
    }
    return PermissionStatus::NotDetermined;
}

QCoro::Task<PermissionStatus> microphoneStatus() {
    const PulseProbe probe = co_await offMainThread<PulseProbe>([] { return PulseProbe::run(); });
    co_return microphoneStatus(probe);
}

QCoro::Task<PermissionStatus> requestMicrophone() {
    co_return co_await microphoneStatus();
}

} // namespace wispen::Permissions
