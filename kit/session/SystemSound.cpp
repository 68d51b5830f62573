#include "session/SystemSound.h"

#include "session/Logging.h"

#include <QThreadPool>

#include <canberra.h>

namespace wispen::SystemSound {

namespace {

// One context for the process, touched only from the one thread of `pool()`: opening it talks
// to the sound server, which must never hold up the main thread.
ca_context* context() {
    static ca_context* ctx = [] {
        ca_context* created = nullptr;
        if (ca_context_create(&created) != CA_SUCCESS) {
            return static_cast<ca_context*>(nullptr);
        }
        ca_context_change_props(created, CA_PROP_APPLICATION_NAME, "Wispen", nullptr);
        return created;
    }();
    return ctx;
}

QThreadPool& pool() {
    static QThreadPool* threads = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(1);
        created->setExpiryTimeout(-1);
        return created;
    }();
    return *threads;
}

} // namespace

QString eventId(const QString& name) {
    if (name == QLatin1String("Glass")) {
        return QStringLiteral("complete");
    }
    return name;
}

void play(const QString& name) {
    const QByteArray id = eventId(name).toUtf8();
    if (id.isEmpty()) {
        return;
    }
    pool().start([id] {
        ca_context* ctx = context();
        if (!ctx) {
            return;
        }
        const int result = ca_context_play(ctx, 0, CA_PROP_EVENT_ID, id.constData(), nullptr);
        if (result != CA_SUCCESS) {
            qCDebug(lcSession, "Sound %s not played: %s", id.constData(), ca_strerror(result));
        }
    });
}

} // namespace wispen::SystemSound
