#include "desktop/atspi/AtspiClient.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <atomic>

namespace wispen::atspi {

namespace {

constexpr auto kAccessible = "org.a11y.atspi.Accessible";

QList<Ref> readRefs(const QVariant& value) {
    QList<Ref> refs;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Ref ref;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> ref.service >> path;
        argument.endStructure();
        ref.path = path.path();
        refs.append(ref);
    }
    argument.endArray();
    return refs;
}

} // namespace

Client::Client(std::chrono::milliseconds budget)
    : m_budget(budget) {
    m_clock.start();
    static std::atomic<int> counter{0};
    m_connectionName = QStringLiteral("wispen-atspi-%1").arg(++counter);

    // The accessibility bus is a bus of its own; the session bus tells where it is.
    QDBusMessage getAddress = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"),
                                                             QStringLiteral("/org/a11y/bus"),
                                                             QStringLiteral("org.a11y.Bus"),
                                                             QStringLiteral("GetAddress"));
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(getAddress, QDBus::Block, int(m_budget.count()));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_error = QStringLiteral("no accessibility bus: %1").arg(reply.errorMessage());
        m_timedOut = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
        return;
    }
    const QString address = reply.arguments().value(0).toString();
    m_bus = QDBusConnection::connectToBus(address, m_connectionName);
    if (!m_bus.isConnected()) {
        m_error = QStringLiteral("cannot connect to the accessibility bus: %1")
                      .arg(m_bus.lastError().message());
    }
}

Client::~Client() {
    QDBusConnection::disconnectFromBus(m_connectionName);
}

std::optional<QDBusMessage> Client::call(const QString& service,
                                         const QString& path,
                                         const QString& interface,
                                         const QString& method,
                                         const QVariantList& arguments) {
    const std::int64_t left = m_budget.count() - m_clock.elapsed();
    if (!m_bus.isConnected() || left <= 0) {
        m_timedOut = m_timedOut || left <= 0;
        return std::nullopt;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = m_bus.call(message, QDBus::Block, int(left));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
            m_timedOut = true;
        }
        return std::nullopt;
    }
    return reply;
}

std::optional<Ref> Client::applicationForPid(std::int32_t pid) {
    const auto apps = children(Ref{QStringLiteral("org.a11y.atspi.Registry"),
                                   QStringLiteral("/org/a11y/atspi/accessible/root")});
    if (!apps) {
        return std::nullopt;
    }
    for (const Ref& app : *apps) {
        const auto reply = call(QStringLiteral("org.freedesktop.DBus"),
                                QStringLiteral("/org/freedesktop/DBus"),
                                QStringLiteral("org.freedesktop.DBus"),
                                QStringLiteral("GetConnectionUnixProcessID"),
                                {app.service});
        if (reply && std::int32_t(reply->arguments().value(0).toUInt()) == pid) {
            return app;
        }
    }
    return std::nullopt;
}

std::optional<QList<Ref>> Client::children(const Ref& object) {
    const auto reply = call(
        object.service, object.path, QLatin1String(kAccessible), QStringLiteral("GetChildren"));
    if (!reply) {
        return std::nullopt;
    }
    return readRefs(reply->arguments().value(0));
}

std::optional<std::uint32_t> Client::role(const Ref& object) {
    const auto reply =
        call(object.service, object.path, QLatin1String(kAccessible), QStringLiteral("GetRole"));
    if (!reply) {
        return std::nullopt;
    }
    return reply->arguments().value(0).toUInt();
}

std::optional<std::uint64_t> Client::states(const Ref& object) {
    const auto reply =
        call(object.service, object.path, QLatin1String(kAccessible), QStringLiteral("GetState"));
    if (!reply) {
        return std::nullopt;
    }
    QList<uint> words;
    const QDBusArgument argument = reply->arguments().value(0).value<QDBusArgument>();
    argument >> words;
    return std::uint64_t(words.value(0)) | (std::uint64_t(words.value(1)) << 32);
}

std::optional<QString> Client::name(const Ref& object) {
    const auto reply = call(object.service,
                            object.path,
                            QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("Get"),
                            {QLatin1String(kAccessible), QStringLiteral("Name")});
    if (!reply) {
        return std::nullopt;
    }
    return reply->arguments().value(0).value<QDBusVariant>().variant().toString();
}

std::optional<QRect> Client::extents(const Ref& object) {
    // Coordinates relative to the screen (coordinate type 0).
    const auto reply = call(object.service,
                            object.path,
                            QStringLiteral("org.a11y.atspi.Component"),
                            QStringLiteral("GetExtents"),
                            {0U});
    if (!reply) {
        return std::nullopt;
    }
    const QDBusArgument rect = reply->arguments().value(0).value<QDBusArgument>();
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    rect.beginStructure();
    rect >> x >> y >> width >> height;
    rect.endStructure();
    return QRect(x, y, width, height);
}

QMap<QString, QString> Client::documentAttributes(const Ref& object) {
    QMap<QString, QString> attributes;
    const auto reply = call(object.service,
                            object.path,
                            QStringLiteral("org.a11y.atspi.Document"),
                            QStringLiteral("GetAttributes"));
    if (reply) {
        reply->arguments().value(0).value<QDBusArgument>() >> attributes;
    }
    return attributes;
}

std::optional<QString> Client::text(const Ref& object) {
    const auto reply = call(object.service,
                            object.path,
                            QStringLiteral("org.a11y.atspi.Text"),
                            QStringLiteral("GetText"),
                            {0, -1});
    if (!reply) {
        return std::nullopt;
    }
    return reply->arguments().value(0).toString();
}

} // namespace wispen::atspi
