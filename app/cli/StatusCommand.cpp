#include "SessionBus.h"
#include "cli/Commands.h"
#include "session/DictationStatus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace wispen::cli {

namespace {

void printUsage(QTextStream& out) {
    out << "Usage: wispen status [--json]\n\n"
        << "Prints the running Wispen's dictation phase, gateway connection, transcript and\n"
        << "reply (for status bars).\n";
    out.flush();
}

} // namespace

int runStatus(const QStringList& arguments) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    bool json = false;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--json")) {
            json = true;
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            printUsage(out);
            return Ok;
        } else {
            err << "wispen status: unexpected argument '" << argument << "'\n";
            printUsage(err);
            return Usage;
        }
    }

    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kBusService),
                                       QString::fromLatin1(kBusPath),
                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("GetAll"));
    call << QString::fromLatin1(kBusInterface);
    const QDBusMessage reply = callRunningInstance(call);
    if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
        err << "wispen status: " << reply.errorMessage() << "\n";
        return Failure;
    }
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().first());
    DictationStatus status;
    status.phase = properties.value(QStringLiteral("Phase")).toString();
    status.connectionState = properties.value(QStringLiteral("ConnectionState")).toString();
    status.transcript = properties.value(QStringLiteral("Transcript")).toString();
    status.response = properties.value(QStringLiteral("Response")).toString();
    if (json) {
        out << QJsonDocument(status.toJson()).toJson(QJsonDocument::Compact) << "\n";
    } else {
        out << status.toText();
    }
    return Ok;
}

} // namespace wispen::cli
