// The running app's face, measured on a private desktop (scripts/desktop-session): start → tray
// item registered with a StatusNotifierWatcher; key-down → overlay mapped and → its first frame
// (from the app's log line, same clock); CPU and resident memory of the idle app with the overlay
// hidden over a minute. The gateway is the real one when WISPEN_PEER_ENV names it, else an address
// that refuses (the app then retries with back-off, as a user's would).
#include "Await.h"
#include "DesktopHelpers.h"
#include "FinishedWelcome.h"
#include "PeerEnvironment.h"
#include "StatusNotifierWatcher.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/input-event-codes.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

using namespace std::chrono_literals;
using namespace wispen::test;

namespace {

bool overlayMapped(xcb_connection_t* c, xcb_window_t window) {
    xcb_get_property_reply_t* name = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
    bool found = name && QByteArray(static_cast<const char*>(xcb_get_property_value(name)),
                                    xcb_get_property_value_length(name)) == "Wispen";
    std::free(name);
    if (found) {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        found = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        if (found) {
            return true;
        }
    }
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree) {
        return false;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        found = overlayMapped(c, children[i]);
    }
    std::free(tree);
    return found;
}

// utime + stime in clock ticks, and VmRSS in KiB.
std::pair<long long, long long> usage(qint64 pid) {
    long long ticks = 0;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }
    long long rss = 0;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                rss = line.mid(6).trimmed().split(' ').value(0).toLongLong();
            }
        }
    }
    return {ticks, rss};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!inDesktopSession()) {
        std::fprintf(stderr, "overlay-bench: run inside scripts/desktop-session\n");
        return 1;
    }
    const QString wispen = QStringLiteral(WISPEN_BINARY);
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    QTemporaryDir home;
    writeFinishedWelcome(home.path() + QStringLiteral("/.config/wispen"));
    const PeerEnvironment peer = PeerEnvironment::fromEnvironment();
    const QString url = peer.isValid() ? peer.value(QStringLiteral("WISPEN_PEER_URL"))
                                       : QStringLiteral("ws://127.0.0.1:9");
    QFile config(home.path() + QStringLiteral("/.config/wispen/config.json"));
    config.open(QIODevice::WriteOnly);
    config.write(
        QJsonDocument(
            QJsonObject{{"gateway",
                         QJsonObject{{"url", url},
                                     {"token", peer.value(QStringLiteral("WISPEN_PEER_TOKEN"))}}},
                        {"voice", QJsonObject{{"sendDelay", 0}, {"engine", "apple"}}}})
            .toJson());
    config.close();

    QElapsedTimer clock;
    StatusNotifierWatcher watcher;
    watcher.clock = &clock;
    if (!watcher.start()) {
        std::fprintf(stderr, "overlay-bench: cannot offer a StatusNotifierWatcher\n");
        return 1;
    }
    QProcess instance;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
    env.insert("WISPEN_MODEL_URL", "http://127.0.0.1:9");
    env.insert("DO_NOT_TRACK", "1");
    env.insert("WISPEN_KEY_SOURCE", "xinput2");
    env.remove("JOURNAL_STREAM");
    instance.setProcessEnvironment(env);
    instance.setProcessChannelMode(QProcess::MergedChannels);
    instance.setStandardOutputFile(home.filePath("wispen.log"));
    clock.start();
    instance.start(wispen, {});
    if (!spinUntil([&] { return watcher.firstRegisteredAt >= 0; }, 30s)) {
        std::fprintf(stderr, "overlay-bench: the tray item never registered\n");
        return 1;
    }
    std::printf("start → tray item registered: %lld ms\n", watcher.firstRegisteredAt);

    // Idle: connected (or retrying), overlay hidden.
    spinUntil([] { return false; }, 5s);
    const auto before = usage(instance.processId());
    QElapsedTimer idle;
    idle.start();
    spinUntil([] { return false; }, std::chrono::seconds(idleSeconds));
    const auto after = usage(instance.processId());
    const double cpu = double(after.first - before.first) / double(sysconf(_SC_CLK_TCK)) /
                       (double(idle.elapsed()) / 1000.0) * 100.0;
    std::printf("idle, overlay hidden, %d s: CPU %.3f %% of one core, RSS %.1f MiB\n",
                idleSeconds,
                cpu,
                double(after.second) / 1024.0);

    // Key-down → overlay mapped (polled) and → first frame (the app's log line).
    XTestKeyboard keyboard;
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    std::vector<double> mapped;
    std::vector<double> framed;
    const QRegularExpression frameLine(
        QStringLiteral(R"(^(\S+) wispen\.app info: Overlay's first frame)"));
    for (int run = 0; run < 10; ++run) {
        QFile logFile(home.filePath("wispen.log"));
        logFile.open(QIODevice::ReadOnly);
        const qint64 logStart = logFile.size();
        const QDateTime pressed = QDateTime::currentDateTime();
        QElapsedTimer sincePress;
        sincePress.start();
        keyboard.press(KEY_RIGHTMETA);
        if (!spinUntil([&] { return overlayMapped(x, root); }, 10s)) {
            std::fprintf(stderr, "overlay-bench: the overlay never showed\n");
            return 1;
        }
        mapped.push_back(double(sincePress.elapsed()));
        spinUntil([] { return false; }, 500ms);
        logFile.seek(logStart);
        for (const QByteArray& line : logFile.readAll().split('\n')) {
            const auto match = frameLine.match(QString::fromUtf8(line));
            if (match.hasMatch()) {
                const QDateTime at = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
                framed.push_back(double(pressed.msecsTo(at)));
                break;
            }
        }
        keyboard.release(KEY_RIGHTMETA);
        spinUntil([&] { return !overlayMapped(x, root); }, 10s);
        spinUntil([] { return false; }, 300ms);
    }
    xcb_disconnect(x);
    std::printf("key-down → overlay mapped: median %.0f ms (min %.0f, max %.0f, n=%zu)\n",
                median(mapped),
                *std::min_element(mapped.begin(), mapped.end()),
                *std::max_element(mapped.begin(), mapped.end()),
                mapped.size());
    if (!framed.empty()) {
        std::printf(
            "key-down → overlay's first frame: median %.0f ms (min %.0f, max %.0f, n=%zu)\n",
            median(framed),
            *std::min_element(framed.begin(), framed.end()),
            *std::max_element(framed.begin(), framed.end()),
            framed.size());
    }
    instance.terminate();
    instance.waitForFinished(5000);
    return 0;
}
