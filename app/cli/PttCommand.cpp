#include "SessionBus.h"
#include "cli/Commands.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTextStream>

namespace wispen::cli {

namespace {

void printUsage(QTextStream& out) {
    out << "Usage: wispen ptt begin [--shift] [--control] | end | cancel | toggle | resend\n\n"
        << "Drives push-to-talk of the running Wispen, as the key would (for compositor key\n"
        << "bindings). begin --shift adds the screenshot and the page; --control alone starts a\n"
        << "new conversation. toggle ends a recording or begins one. resend sends again the\n"
        << "message that was not sent because the gateway connection was lost.\n";
    out.flush();
}

} // namespace

int runPtt(const QStringList& arguments) {
    QTextStream err(stderr);
    if (arguments.isEmpty()) {
        printUsage(err);
        return Usage;
    }
    const QString action = arguments.first();
    if (action == QLatin1String("--help") || action == QLatin1String("-h")) {
        QTextStream out(stdout);
        printUsage(out);
        return Ok;
    }
    bool shift = false;
    bool control = false;
    for (const QString& option : arguments.mid(1)) {
        if (action == QLatin1String("begin") && option == QLatin1String("--shift")) {
            shift = true;
        } else if (action == QLatin1String("begin") && option == QLatin1String("--control")) {
            control = true;
        } else {
            err << "wispen ptt: unexpected argument '" << option << "'\n";
            printUsage(err);
            return Usage;
        }
    }

    QString method;
    QVariantList callArguments;
    if (action == QLatin1String("begin")) {
        method = QStringLiteral("Begin");
        callArguments = {shift, control};
    } else if (action == QLatin1String("end")) {
        method = QStringLiteral("End");
    } else if (action == QLatin1String("cancel")) {
        method = QStringLiteral("Cancel");
    } else if (action == QLatin1String("toggle")) {
        method = QStringLiteral("Toggle");
    } else if (action == QLatin1String("resend")) {
        method = QStringLiteral("Resend");
    } else {
        err << "wispen ptt: unknown action '" << action << "'\n";
        printUsage(err);
        return Usage;
    }

    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kBusService),
                                                       QString::fromLatin1(kBusPath),
                                                       QString::fromLatin1(kBusInterface),
                                                       method);
    call.setArguments(callArguments);
    const QDBusMessage reply = callRunningInstance(call);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        err << "wispen ptt: " << reply.errorMessage() << "\n";
        return Failure;
    }
    return Ok;
}

} // namespace wispen::cli
