#include "desktop/portal/PortalRequest.h"

#include "async/Completion.h"

#include <QCoro/QCoroDBus>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QObject>

#include <atomic>

namespace wispen::portal {

namespace {

struct Answer {
    uint response = 2;
    QVariantMap results;
};

// Receives one Request.Response signal.
class ResponseReceiver : public QObject {
    Q_OBJECT

public:
    std::shared_ptr<Completion<Answer>> answer = Completion<Answer>::create();

public Q_SLOTS:
    void onResponse(uint response, const QVariantMap& results) {
        answer->resolve(Answer{response, results});
    }
};

QString requestPath(const QDBusConnection& bus, const QString& handleToken) {
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("%1/request/%2/%3").arg(QLatin1String(kPath), sender, handleToken);
}

bool listen(QDBusConnection& bus, const QString& path, ResponseReceiver* receiver) {
    return bus.connect(QLatin1String(kService),
                       path,
                       QStringLiteral("org.freedesktop.portal.Request"),
                       QStringLiteral("Response"),
                       receiver,
                       SLOT(onResponse(uint, QVariantMap)));
}

} // namespace

QCoro::Task<Result<QVariantMap>> request(QDBusConnection bus,
                                         QString interface,
                                         QString method,
                                         QVariantList arguments,
                                         CancellationToken token) {
    static std::atomic<int> counter{0};
    const QString handleToken =
        QStringLiteral("wispen%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    if (arguments.isEmpty() || arguments.last().typeId() != QMetaType::QVariantMap) {
        co_return Error{QStringLiteral("portal call without options"), 2};
    }
    QVariantMap options = arguments.last().toMap();
    options.insert(QStringLiteral("handle_token"), handleToken);
    arguments.last() = options;

    // Listen before calling: the answer may come before the call returns.
    auto receiver = std::make_unique<ResponseReceiver>();
    QString path = requestPath(bus, handleToken);
    listen(bus, path, receiver.get());

    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(kService), QLatin1String(kPath), interface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = co_await bus.asyncCall(call);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        co_return Error{reply.errorMessage(), 2};
    }
    const auto returned = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (!returned.isEmpty() && returned != path) {
        // Portals before 0.9 chose the path themselves.
        bus.disconnect(QLatin1String(kService),
                       path,
                       QStringLiteral("org.freedesktop.portal.Request"),
                       QStringLiteral("Response"),
                       receiver.get(),
                       SLOT(onResponse(uint, QVariantMap)));
        path = returned;
        listen(bus, path, receiver.get());
    }
    auto answer = receiver->answer;
    auto registration = token.onCancel([answer] { answer->resolve(Answer{2, {}}); });
    const Answer result = co_await answer->wait();
    if (token.isCancelled()) {
        // Close the request so the desktop drops its dialog.
        bus.asyncCall(
            QDBusMessage::createMethodCall(QLatin1String(kService),
                                           path,
                                           QStringLiteral("org.freedesktop.portal.Request"),
                                           QStringLiteral("Close")));
    }
    if (result.response != 0) {
        co_return Error{result.response == 1 ? QStringLiteral("cancelled by the user")
                                             : QStringLiteral("the portal request failed"),
                        int(result.response)};
    }
    co_return result.results;
}

uint interfaceVersion(QDBusConnection bus, const QString& interface, int timeoutMs) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(QLatin1String(kService),
                                       QLatin1String(kPath),
                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("Get"));
    get.setArguments({interface, QStringLiteral("version")});
    const QDBusMessage reply = bus.call(get, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return 0;
    }
    return reply.arguments().value(0).value<QDBusVariant>().variant().toUInt();
}

bool isWaylandSession() {
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace wispen::portal

#include "PortalRequest.moc"
