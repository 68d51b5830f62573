#include "session/SessionCommandQueue.h"

#include "session/Logging.h"
#include "session/SessionCoordinator.h"

#include <algorithm>

namespace wispen {

QString toString(SessionCommand command) {
    switch (command) {
    case SessionCommand::Begin:
        return QStringLiteral("begin");
    case SessionCommand::BeginShift:
        return QStringLiteral("beginShift");
    case SessionCommand::BeginControl:
        return QStringLiteral("beginControl");
    case SessionCommand::BeginShiftControl:
        return QStringLiteral("beginShiftControl");
    case SessionCommand::End:
        return QStringLiteral("end");
    case SessionCommand::Cancel:
        return QStringLiteral("cancel");
    case SessionCommand::Toggle:
        return QStringLiteral("toggle");
    case SessionCommand::ConfirmSend:
        return QStringLiteral("confirmSend");
    case SessionCommand::DismissOverlay:
        return QStringLiteral("dismissOverlay");
    case SessionCommand::Resend:
        return QStringLiteral("resend");
    }
    return {};
}

SessionCommand beginCommand(bool withShift, bool withControl) {
    if (withShift) {
        return withControl ? SessionCommand::BeginShiftControl : SessionCommand::BeginShift;
    }
    return withControl ? SessionCommand::BeginControl : SessionCommand::Begin;
}

SessionCommandQueue::SessionCommandQueue(CoordinatorAccess coordinator, QObject* parent)
    : QObject(parent)
    , m_coordinator(std::move(coordinator)) {
    m_task.start([this](CancellationToken token) { return run(token); });
}

SessionCommandQueue::~SessionCommandQueue() {
    m_commands.finish();
    m_task.cancel();
    m_cancelTask.cancel();
    for (const auto& send : m_sends) {
        send->cancel();
    }
}

void SessionCommandQueue::post(SessionCommand command) {
    ++m_pending;
    if (command != SessionCommand::Cancel) {
        qCDebug(lcSession, "Command %s queued", qPrintable(toString(command)));
        m_commands.push(command);
        return;
    }
    if (const std::size_t dropped = m_commands.clear()) {
        m_pending -= int(dropped);
        qCInfo(lcSession, "Cancel drops %d waiting command(s)", int(dropped));
    }
    if (m_sendWait) {
        m_sendWait->resolve(true);
    }
    m_cancelTask.start([this](CancellationToken token) -> QCoro::Task<> {
        co_await execute(m_coordinator(), SessionCommand::Cancel);
        if (!token.isCancelled()) {
            finish(SessionCommand::Cancel);
        }
    });
}

void SessionCommandQueue::finish(SessionCommand command) {
    --m_pending;
    Q_EMIT commandFinished(command);
}

QCoro::Task<> SessionCommandQueue::run(CancellationToken token) {
    while (const auto command = co_await m_commands.next(token)) {
        if (token.isCancelled()) {
            co_return;
        }
        SessionCoordinator& session = m_coordinator();
        const bool mayEndInSend =
            *command == SessionCommand::End || *command == SessionCommand::ConfirmSend ||
            *command == SessionCommand::Resend ||
            (*command == SessionCommand::Toggle && session.phase() == SessionPhase::Recording);
        if (mayEndInSend) {
            co_await executeUntilSent(session, *command);
        } else {
            co_await execute(session, *command);
        }
        if (token.isCancelled()) {
            co_return;
        }
        finish(*command);
    }
}

QCoro::Task<> SessionCommandQueue::executeUntilSent(SessionCoordinator& session,
                                                    SessionCommand command) {
    auto settled = Completion<bool>::create();
    m_sendWait = settled;
    const QMetaObject::Connection watch =
        connect(&session, &SessionCoordinator::phaseChanged, this, [&session, settled] {
            const SessionPhase phase = session.phase();
            if (phase == SessionPhase::Sending || phase == SessionPhase::WaitingResponse) {
                settled->resolve(true);
            }
        });
    auto slot = std::find_if(
        m_sends.begin(), m_sends.end(), [](const auto& send) { return !send->isRunning(); });
    if (slot == m_sends.end()) {
        slot = m_sends.insert(m_sends.end(), std::make_unique<TaskHandle>());
    }
    (*slot)->start([this, &session, command, settled](CancellationToken) -> QCoro::Task<> {
        co_await execute(session, command);
        settled->resolve(true);
    });
    co_await settled->wait();
    disconnect(watch);
    if (m_sendWait == settled) {
        m_sendWait.reset();
    }
}

QCoro::Task<> SessionCommandQueue::execute(SessionCoordinator& session, SessionCommand command) {
    switch (command) {
    case SessionCommand::Begin:
        co_await session.begin(false, false);
        break;
    case SessionCommand::BeginShift:
        co_await session.begin(true, false);
        break;
    case SessionCommand::BeginControl:
        co_await session.begin(false, true);
        break;
    case SessionCommand::BeginShiftControl:
        co_await session.begin(true, true);
        break;
    case SessionCommand::End:
        co_await session.end();
        break;
    case SessionCommand::Cancel:
        co_await session.cancel();
        break;
    case SessionCommand::Toggle:
        if (session.phase() == SessionPhase::Recording) {
            co_await session.end();
        } else {
            co_await session.begin(false, false);
        }
        break;
    case SessionCommand::ConfirmSend:
        co_await session.confirmSend();
        break;
    case SessionCommand::DismissOverlay:
        session.dismissOverlay();
        break;
    case SessionCommand::Resend:
        co_await session.resend();
        break;
    }
}

} // namespace wispen
