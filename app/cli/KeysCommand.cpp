#include "cli/Commands.h"
#include "config/ConfigManager.h"
#include "input/KeyCodes.h"
#include "input/KeySources.h"
#include "input/PushToTalk.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <unistd.h>

namespace wispen::cli {

namespace {

int s_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(s_signalPipe[1], &byte, 1);
}

QCoro::Task<> printEvents(PushToTalk& ptt, QTextStream& out) {
    while (auto event = co_await ptt.events().next()) {
        out << QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")) << "  "
            << event->toString() << Qt::endl;
    }
}

} // namespace

int runKeys(const QStringList& arguments) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    // The configured key, unless --key names another.
    SystemClock clock;
    std::uint16_t keyCode = ConfigManager(clock).load().hotkey.keyCode;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--key") && i + 1 < arguments.size()) {
            bool ok = false;
            const uint value = arguments[++i].toUInt(&ok);
            if (!ok || value > 0xFFFF) {
                err << "wispen keys: --key takes a key code (54 Right Super, 55 Left Super, 58 "
                       "Left "
                       "Alt, 61 Right Alt)\n";
                return Usage;
            }
            keyCode = std::uint16_t(value);
        } else {
            err << "usage: wispen keys [--key CODE]\n"
                << "Prints push-to-talk events for the configured key (or CODE) until "
                   "interrupted.\n";
            return Usage;
        }
    }

    auto source = keysources::create();
    if (!source) {
        err << "wispen keys: no key source works on this desktop\n";
        return Failure;
    }
    const QString sourceName = source->name();
    PushToTalk ptt(std::move(source));
    ptt.start(keyCode);
    if (!ptt.source()->isActive() && sourceName != QLatin1String("portal")) {
        err << "wispen keys: " << sourceName << " cannot see keys: " << ptt.source()->errorString()
            << "\n";
        return Failure;
    }
    QObject::connect(&ptt, &PushToTalk::overlayShortcutActivated, [&out] {
        out << QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"))
            << "  overlay shortcut" << Qt::endl;
    });
    out << "Watching " << keys::keyName(keyCode) << " (key code " << keyCode << ") through "
        << sourceName << "; Ctrl+C stops." << Qt::endl;

    if (::pipe(s_signalPipe) != 0) {
        return Failure;
    }
    QSocketNotifier quitNotifier(s_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    printEvents(ptt, out);
    QCoreApplication::exec();
    ptt.stop();
    ptt.events().finish();
    return Ok;
}

} // namespace wispen::cli
