#include "DesktopHelpers.h"

#include "Await.h"
#include "desktop/atspi/AtspiClient.h"
#include "desktop/x11/X11Desktop.h"

#include <QThread>

#include <cstdlib>
#include <functional>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace wispen::test {

bool inDesktopSession() {
    return qEnvironmentVariableIsSet("WISPEN_DESKTOP_SESSION");
}

Program::Program(const QString& program, const QStringList& arguments) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start(program, arguments);
    m_process.waitForStarted(5000);
}

Program::~Program() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

std::optional<std::uint32_t> Program::waitUntilActive(std::chrono::milliseconds guard) {
    std::optional<std::uint32_t> window;
    spinUntil(
        [&] {
            x11::Desktop desktop;
            const auto app = desktop.activeApplication();
            if (app && app->pid == pid()) {
                window = app->window;
            }
            return window.has_value();
        },
        guard);
    return window;
}

struct XTestKeyboard::Connection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
};

XTestKeyboard::XTestKeyboard()
    : m_connection(std::make_unique<Connection>()) {
    m_connection->connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection->connection)) {
        xcb_disconnect(m_connection->connection);
        m_connection->connection = nullptr;
        return;
    }
    m_connection->root =
        xcb_setup_roots_iterator(xcb_get_setup(m_connection->connection)).data->root;
}

XTestKeyboard::~XTestKeyboard() {
    if (m_connection->connection) {
        xcb_disconnect(m_connection->connection);
    }
}

bool XTestKeyboard::isOpen() const {
    return m_connection->connection != nullptr;
}

void XTestKeyboard::click(int x, int y) {
    xcb_connection_t* connection = m_connection->connection;
    const xcb_window_t root = m_connection->root;
    xcb_test_fake_input(connection,
                        XCB_MOTION_NOTIFY,
                        0,
                        XCB_CURRENT_TIME,
                        root,
                        std::int16_t(x),
                        std::int16_t(y),
                        0);
    xcb_test_fake_input(connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
    // A round trip: the server has taken the events when it answers.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void XTestKeyboard::press(int linuxKey) {
    xcb_test_fake_input(m_connection->connection,
                        XCB_KEY_PRESS,
                        std::uint8_t(linuxKey + 8),
                        XCB_CURRENT_TIME,
                        m_connection->root,
                        0,
                        0,
                        0);
    xcb_flush(m_connection->connection);
}

void XTestKeyboard::release(int linuxKey) {
    xcb_test_fake_input(m_connection->connection,
                        XCB_KEY_RELEASE,
                        std::uint8_t(linuxKey + 8),
                        XCB_CURRENT_TIME,
                        m_connection->root,
                        0,
                        0,
                        0);
    xcb_flush(m_connection->connection);
}

QString fixturePath() {
    return QStringLiteral(WISPEN_A11Y_FIXTURE);
}

} // namespace wispen::test

#include <QMutex>

namespace wispen::test {

namespace {
QMutex s_logMutex;
QStringList s_logLines;
QtMessageHandler s_previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        QMutexLocker lock(&s_logMutex);
        s_logLines.append(QString::fromLatin1(context.category ? context.category : "default") +
                          QStringLiteral(": ") + message);
    }
    if (s_previousHandler) {
        s_previousHandler(type, context, message);
    }
}
} // namespace

LogLines::LogLines() {
    QMutexLocker lock(&s_logMutex);
    s_logLines.clear();
    s_previousHandler = qInstallMessageHandler(captureHandler);
}

LogLines::~LogLines() {
    qInstallMessageHandler(s_previousHandler);
}

QStringList LogLines::lines() const {
    QMutexLocker lock(&s_logMutex);
    return s_logLines;
}

bool LogLines::contains(const QString& text) const {
    for (const QString& line : lines()) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

namespace {

// Visits the accessibility tree of the program `pid` breadth first until `visit` returns true;
// with `showingOnly`, objects not on screen are skipped with everything below them.
void walkAccessible(wispen::atspi::Client& client,
                    qint64 pid,
                    bool showingOnly,
                    const std::function<bool(const wispen::atspi::Ref&)>& visit) {
    const auto app = client.applicationForPid(std::int32_t(pid));
    if (!app) {
        return;
    }
    QList<wispen::atspi::Ref> queue{*app};
    for (int visited = 0; !queue.isEmpty() && visited < 3000; ++visited) {
        const wispen::atspi::Ref node = queue.takeFirst();
        if (showingOnly && node != *app) {
            const auto states = client.states(node);
            if (!states ||
                !wispen::atspi::Client::hasState(*states, wispen::atspi::kStateShowing)) {
                continue;
            }
        }
        if (visit(node)) {
            return;
        }
        if (const auto children = client.children(node)) {
            queue += *children;
        }
    }
}

} // namespace

QStringList accessibleTexts(qint64 pid, bool showingOnly) {
    wispen::atspi::Client client(std::chrono::seconds(5));
    QStringList texts;
    walkAccessible(client, pid, showingOnly, [&](const wispen::atspi::Ref& node) {
        for (const auto& value : {client.name(node), client.text(node)}) {
            if (value && !value->isEmpty()) {
                texts << *value;
            }
        }
        return false;
    });
    return texts;
}

std::optional<QRect> showingObjectRect(qint64 pid, const QString& name) {
    wispen::atspi::Client client(std::chrono::seconds(5));
    std::optional<QRect> rect;
    walkAccessible(client, pid, true, [&](const wispen::atspi::Ref& node) {
        if (client.name(node) != name) {
            return false;
        }
        rect = client.extents(node);
        return true;
    });
    return rect;
}

bool anyContains(const QStringList& texts, const QString& part) {
    return std::any_of(
        texts.begin(), texts.end(), [&](const QString& text) { return text.contains(part); });
}

} // namespace wispen::test
