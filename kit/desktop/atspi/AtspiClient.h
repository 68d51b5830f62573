#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QRect>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace wispen::atspi {

// AT-SPI role and state numbers used here (atspi-constants.h).
inline constexpr std::uint32_t kRoleComboBox = 11;
inline constexpr std::uint32_t kRoleInternalFrame = 28;
inline constexpr std::uint32_t kRoleMenu = 33;
inline constexpr std::uint32_t kRoleText = 61;
inline constexpr std::uint32_t kRoleMenuBar = 34;
inline constexpr std::uint32_t kRoleEntry = 79;
inline constexpr std::uint32_t kRoleDocumentWeb = 95;
inline constexpr int kStateActive = 1;
inline constexpr int kStateEditable = 7;
inline constexpr int kStateShowing = 25;

// An accessible object: the bus name of its application and its object path.
struct Ref {
    QString service;
    QString path;
    bool operator==(const Ref&) const = default;
};

// Blocking reads of the accessibility tree over the AT-SPI bus, all within one time budget: every
// call waits at most for what is left of it, so a program that does not answer cannot hold the
// caller longer. For a worker thread; one instance per use.
class Client {
public:
    explicit Client(std::chrono::milliseconds budget);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool isConnected() const { return m_bus.isConnected(); }
    QString errorString() const { return m_error; }
    // True once a call ran out of time.
    bool timedOut() const { return m_timedOut; }
    std::int64_t elapsedMs() const { return m_clock.elapsed(); }

    // The accessible application whose connection belongs to process `pid`.
    std::optional<Ref> applicationForPid(std::int32_t pid);

    std::optional<QList<Ref>> children(const Ref& object);
    std::optional<std::uint32_t> role(const Ref& object);
    std::optional<std::uint64_t> states(const Ref& object);
    std::optional<QString> name(const Ref& object);
    // Document attributes ("DocURL" in Firefox, "URI" in Chromium); empty when none.
    QMap<QString, QString> documentAttributes(const Ref& object);
    // The whole text of an object with the Text interface.
    std::optional<QString> text(const Ref& object);

    // Where the object is on the screen.
    std::optional<QRect> extents(const Ref& object);

    static bool hasState(std::uint64_t states, int state) { return (states >> state) & 1U; }

private:
    std::optional<QDBusMessage> call(const QString& service,
                                     const QString& path,
                                     const QString& interface,
                                     const QString& method,
                                     const QVariantList& arguments = {});

    QElapsedTimer m_clock;
    std::chrono::milliseconds m_budget;
    QString m_connectionName;
    QDBusConnection m_bus{QString()};
    QString m_error;
    bool m_timedOut = false;
};

} // namespace wispen::atspi
