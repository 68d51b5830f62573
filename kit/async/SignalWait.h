#pragma once

#include "async/Cancellation.h"
#include "async/Completion.h"

#include <QCoro/QCoroTask>
#include <QObject>

namespace wispen {

enum class SignalWait { Emitted, Cancelled, Destroyed };

// Waits until `sender` emits `signal`, `token` is cancelled, or `sender` is destroyed, whichever
// comes first. Unlike awaiting the signal alone, the waiter is always resumed, so a coroutine
// waiting on an object its owner destroys (a network reply of a manager going away) ends instead
// of staying suspended for ever.
template <typename Sender, typename Signal>
QCoro::Task<SignalWait> waitForSignal(Sender* sender, Signal signal, CancellationToken token) {
    auto settled = Completion<SignalWait>::create();
    const QMetaObject::Connection emitted = QObject::connect(
        sender, signal, sender, [settled] { settled->resolve(SignalWait::Emitted); });
    const QMetaObject::Connection destroyed = QObject::connect(
        sender, &QObject::destroyed, [settled] { settled->resolve(SignalWait::Destroyed); });
    const CancelRegistration onCancel =
        token.onCancel([settled] { settled->resolve(SignalWait::Cancelled); });
    const SignalWait outcome = co_await settled->wait();
    QObject::disconnect(emitted);
    QObject::disconnect(destroyed);
    co_return outcome;
}

} // namespace wispen
