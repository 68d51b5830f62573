#pragma once

#include "async/AsyncQueue.h"
#include "async/Completion.h"
#include "async/TaskHandle.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace wispen {

class SessionCoordinator;

// What the push-to-talk key, the session bus (`wispen ptt`) and the overlay ask of a dictation.
enum class SessionCommand {
    Begin,             // key down
    BeginShift,        // key down with Shift: screenshot of the active window and the page's URL
    BeginControl,      // key down with Control: a new conversation
    BeginShiftControl, // key down with Shift and Control: screenshot of the whole screen
    End,               // key up
    Cancel,            // Escape, a cancel from the bus
    Toggle,            // one key for both edges: a recording ends, anything else starts one
    ConfirmSend,       // Enter or the Send button while editing
    DismissOverlay,    // the overlay's close button or swipe
    Resend,            // send again the message the lost gateway connection kept back
};

// "begin", "beginShift", ... as in the logs.
QString toString(SessionCommand command);
SessionCommand beginCommand(bool withShift, bool withControl);

// The one way to drive a dictation. Every source posts here; the commands run on the coordinator
// one at a time in arrival order, each to its end before the next is taken, so a release that
// comes while the dictation is still starting ends it only after begin() has returned, whoever
// sent either. Two exceptions keep the keys responsive:
// - A command that ends in a send (a release with no send delay, a confirm) counts as done once
//   the message is on its way: the agent's answer may take minutes, and a new key-down in the
//   meantime starts the next dictation at once.
// - Cancel runs at once and drops the commands still waiting before it: an Escape means "not
//   this", whatever was asked before it. The coordinator makes a cancel safe at any point (a
//   key-down it interrupts opens nothing afterwards).
// Main thread only.
class SessionCommandQueue : public QObject {
    Q_OBJECT

public:
    // The coordinator is asked for at each command, so an application that makes it on first use
    // makes it only when the first command comes.
    using CoordinatorAccess = std::function<SessionCoordinator&()>;

    explicit SessionCommandQueue(CoordinatorAccess coordinator, QObject* parent = nullptr);
    ~SessionCommandQueue() override;
    Q_DISABLE_COPY_MOVE(SessionCommandQueue)

    void post(SessionCommand command);

    // Commands posted and not yet finished, the running one included.
    int pending() const { return m_pending; }

Q_SIGNALS:
    // `command` has run to its end (a send: its message is on its way); dropped commands do not
    // finish.
    void commandFinished(wispen::SessionCommand command);

private:
    QCoro::Task<> run(CancellationToken token);
    QCoro::Task<> execute(SessionCoordinator& session, SessionCommand command);
    // Runs `command`, which may end in a send, until it returns or its send is under way.
    QCoro::Task<> executeUntilSent(SessionCoordinator& session, SessionCommand command);
    void finish(SessionCommand command);

    CoordinatorAccess m_coordinator;
    AsyncQueue<SessionCommand> m_commands;
    int m_pending = 0;
    TaskHandle m_task;
    TaskHandle m_cancelTask;
    // Commands whose send goes on after the queue moved on; a finished one is reused.
    std::vector<std::unique_ptr<TaskHandle>> m_sends;
    // Woken when a cancel comes while the queue waits for a send to get under way.
    std::shared_ptr<Completion<bool>> m_sendWait;
};

} // namespace wispen
