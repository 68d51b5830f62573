// main() for kit tests: a QCoreApplication so coroutines can be driven with QCoro::waitFor.
#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

namespace {

// Once a test and its fixture are gone, what they left queued runs: coroutines that their
// objects' destruction woke (a request completed with a cancellation, a cancelled sleep) finish
// and free their frames, and deferred deletions happen. Under the sanitizers this is what shows
// a coroutine that touches its destroyed owner, instead of a leak report at exit.
class DrainEvents : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DrainEvents);
    return RUN_ALL_TESTS();
}
