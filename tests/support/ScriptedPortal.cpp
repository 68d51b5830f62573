#include "ScriptedPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QUrl>

#include <algorithm>
#include <png.h>
#include <vector>

namespace {

constexpr auto kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr auto kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr auto kRequest = "org.freedesktop.portal.Request";
constexpr auto kSession = "org.freedesktop.portal.Session";
constexpr auto kProperties = "org.freedesktop.DBus.Properties";

// One entry of a(sa{sv}), the shortcuts' wire form.
struct WireShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const WireShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, WireShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// ":1.42" → "1_42", as the portal names a caller in its object paths.
QString senderPart(const QString& sender) {
    QString part = sender.mid(1);
    part.replace(QLatin1Char('.'), QLatin1Char('_'));
    return part;
}

} // namespace

Q_DECLARE_METATYPE(WireShortcut)

namespace wispen::test {

ScriptedPortal::ScriptedPortal(QDBusConnection bus)
    : ScriptedPortal(Options{}, std::move(bus)) {}

ScriptedPortal::ScriptedPortal(Options portalOptions, QDBusConnection bus)
    : options(portalOptions)
    , m_bus(std::move(bus)) {
    qDBusRegisterMetaType<WireShortcut>();
    qDBusRegisterMetaType<QList<WireShortcut>>();
}

ScriptedPortal::~ScriptedPortal() {
    if (m_registered) {
        m_bus.unregisterObject(QString::fromLatin1(kPath), QDBusConnection::UnregisterTree);
        m_bus.unregisterService(QString::fromLatin1(kService));
    }
}

bool ScriptedPortal::start() {
    if (!m_bus.isConnected()) {
        m_error = QStringLiteral("no bus");
        return false;
    }
    if (!m_bus.registerVirtualObject(QString::fromLatin1(kPath), this, QDBusConnection::SubPath)) {
        m_error = QStringLiteral("cannot register %1: %2")
                      .arg(QString::fromLatin1(kPath), m_bus.lastError().message());
        return false;
    }
    if (!m_bus.registerService(QString::fromLatin1(kService))) {
        m_bus.unregisterObject(QString::fromLatin1(kPath), QDBusConnection::UnregisterTree);
        m_error = QStringLiteral("cannot own %1: %2")
                      .arg(QString::fromLatin1(kService), m_bus.lastError().message());
        return false;
    }
    m_registered = true;
    return true;
}

QString ScriptedPortal::introspect(const QString&) const {
    return {};
}

QString ScriptedPortal::requestPath(const QDBusMessage& call,
                                    const QVariantMap& callOptions) const {
    return QStringLiteral("%1/request/%2/%3")
        .arg(QString::fromLatin1(kPath),
             senderPart(call.service()),
             callOptions.value(QStringLiteral("handle_token"), QStringLiteral("t")).toString());
}

void ScriptedPortal::answer(const QDBusMessage& call,
                            const QString& request,
                            uint response,
                            const QVariantMap& results) {
    m_bus.send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QDBusMessage signal = QDBusMessage::createTargetedSignal(
        call.service(), request, QString::fromLatin1(kRequest), QStringLiteral("Response"));
    signal << response << results;
    m_bus.send(signal);
}

QVariant ScriptedPortal::shortcutList() const {
    QList<WireShortcut> list;
    for (const Shortcut& shortcut : m_bound) {
        QVariantMap properties = shortcut.properties;
        properties.insert(
            QStringLiteral("trigger_description"),
            shortcut.properties.value(QStringLiteral("preferred_trigger"), QStringLiteral("none")));
        list.append(WireShortcut{shortcut.id, properties});
    }
    return QVariant::fromValue(list);
}

bool ScriptedPortal::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    const QString interface = message.interface();
    const QString member = message.member();
    const QVariantList arguments = message.arguments();
    const auto unknown = [&] {
        m_bus.send(message.createErrorReply(
            QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
            QStringLiteral("No such method %1.%2").arg(interface, member)));
        return true;
    };

    if (interface == QLatin1String(kProperties) && member == QLatin1String("Get")) {
        const QString of = arguments.value(0).toString();
        const bool offered = (of == QLatin1String(kShortcuts) && options.globalShortcuts) ||
                             (of == QLatin1String(kScreenshot) && options.screenshot);
        if (!offered || arguments.value(1).toString() != QLatin1String("version")) {
            m_bus.send(message.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                QStringLiteral("No such property on %1").arg(of)));
            return true;
        }
        m_bus.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
        return true;
    }
    if (interface == QLatin1String(kSession) && member == QLatin1String("Close")) {
        m_calls << QStringLiteral("Session.Close");
        m_sessionClosed = m_sessionClosed || message.path() == m_session;
        m_bus.send(message.createReply());
        return true;
    }
    if (interface == QLatin1String(kRequest) && member == QLatin1String("Close")) {
        m_calls << QStringLiteral("Request.Close");
        m_bus.send(message.createReply());
        return true;
    }
    if (message.path() != QLatin1String(kPath)) {
        return unknown();
    }

    if (interface == QLatin1String(kShortcuts) && options.globalShortcuts) {
        m_calls << QStringLiteral("GlobalShortcuts.") + member;
        if (member == QLatin1String("CreateSession")) {
            const QVariantMap callOptions = qdbus_cast<QVariantMap>(arguments.value(0));
            m_session =
                QStringLiteral("%1/session/%2/%3")
                    .arg(QString::fromLatin1(kPath),
                         senderPart(message.service()),
                         callOptions.value(QStringLiteral("session_handle_token")).toString());
            m_sessionOwner = message.service();
            m_sessionClosed = false;
            m_bound.clear();
            answer(message,
                   requestPath(message, callOptions),
                   kSuccess,
                   {{QStringLiteral("session_handle"), m_session}});
            return true;
        }
        if (member == QLatin1String("BindShortcuts")) {
            const QString session = arguments.value(0).value<QDBusObjectPath>().path();
            const QVariantMap callOptions = qdbus_cast<QVariantMap>(arguments.value(3));
            if (session != m_session) {
                m_bus.send(message.createErrorReply(
                    QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                    QStringLiteral("No such session")));
                return true;
            }
            QList<Shortcut> shortcuts;
            const QDBusArgument list = arguments.value(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                WireShortcut entry;
                list >> entry;
                shortcuts.append(Shortcut{entry.id, entry.properties});
            }
            list.endArray();
            if (options.bindResponse == kSuccess) {
                m_bound = shortcuts;
            }
            answer(message,
                   requestPath(message, callOptions),
                   options.bindResponse,
                   options.bindResponse == kSuccess
                       ? QVariantMap{{QStringLiteral("shortcuts"), shortcutList()}}
                       : QVariantMap{});
            return true;
        }
        if (member == QLatin1String("ListShortcuts")) {
            const QVariantMap callOptions = qdbus_cast<QVariantMap>(arguments.value(1));
            answer(message,
                   requestPath(message, callOptions),
                   kSuccess,
                   {{QStringLiteral("shortcuts"), shortcutList()}});
            return true;
        }
        return unknown();
    }

    if (interface == QLatin1String(kScreenshot) && options.screenshot &&
        member == QLatin1String("Screenshot")) {
        m_calls << QStringLiteral("Screenshot.Screenshot");
        const QVariantMap callOptions = qdbus_cast<QVariantMap>(arguments.value(1));
        const QString request = requestPath(message, callOptions);
        if (options.screenshotResponse != kSuccess) {
            answer(message, request, options.screenshotResponse, {});
            return true;
        }
        const auto file = writeScreenshot();
        if (!file) {
            answer(message, request, kFailed, {});
            return true;
        }
        answer(message,
               request,
               kSuccess,
               {{QStringLiteral("uri"), QUrl::fromLocalFile(*file).toString()}});
        return true;
    }
    return unknown();
}

void ScriptedPortal::sendShortcutSignal(const QString& name,
                                        const QString& shortcutId,
                                        quint64 timestampMs) {
    QDBusMessage signal = QDBusMessage::createTargetedSignal(
        m_sessionOwner, QString::fromLatin1(kPath), QString::fromLatin1(kShortcuts), name);
    signal << QVariant::fromValue(QDBusObjectPath(m_session)) << shortcutId
           << QVariant::fromValue<qulonglong>(timestampMs) << QVariantMap();
    m_bus.send(signal);
}

void ScriptedPortal::activate(const QString& shortcutId, quint64 timestampMs) {
    sendShortcutSignal(QStringLiteral("Activated"), shortcutId, timestampMs);
}

void ScriptedPortal::deactivate(const QString& shortcutId, quint64 timestampMs) {
    sendShortcutSignal(QStringLiteral("Deactivated"), shortcutId, timestampMs);
}

// A picture of the "screen": a horizontal red ramp over a blue ground, with a white square at
// the top left, so a decoder can tell it apart from an empty image.
std::optional<QString> ScriptedPortal::writeScreenshot() {
    const int width = options.screenSize.width();
    const int height = options.screenSize.height();
    std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
            const bool square = x < 32 && y < 32;
            p[0] = square ? 255 : static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
            p[1] = square ? 255 : 0;
            p[2] = square ? 255 : 160;
        }
    }
    const QString path =
        m_pictures.filePath(QStringLiteral("Screenshot-%1.png").arg(m_files.size() + 1));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    const QByteArray file = QFile::encodeName(path);
    if (!png_image_write_to_file(&image, file.constData(), 0, pixels.data(), 0, nullptr)) {
        return std::nullopt;
    }
    m_files << path;
    return path;
}

} // namespace wispen::test
