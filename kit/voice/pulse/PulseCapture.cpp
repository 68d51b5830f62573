#include "voice/pulse/PulseCapture.h"

#include <memory>
#include <pulse/pulseaudio.h>
#include <vector>

namespace wispen {

namespace {

QString pulseError(int code) {
    return QString::fromUtf8(pa_strerror(code));
}

struct SourceLookup {
    bool done = false;
    bool found = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
    quint32 index = 0;
    QString name;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* lookup = static_cast<SourceLookup*>(userdata);
    if (eol != 0 || !info) {
        lookup->done = true;
        return;
    }
    lookup->found = true;
    lookup->spec = info->sample_spec;
    lookup->map = info->channel_map;
    lookup->index = info->index;
    lookup->name = QString::fromUtf8(info->name);
}

struct ServerLookup {
    bool done = false;
    QString defaultSource;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* lookup = static_cast<ServerLookup*>(userdata);
    if (info && info->default_source_name) {
        lookup->defaultSource = QString::fromUtf8(info->default_source_name);
    }
    lookup->done = true;
}

void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    *static_cast<bool*>(userdata) = true;
}

} // namespace

PulseCapture::PulseCapture(std::optional<quint32> sourceIndex,
                           int bufferFrames,
                           BufferHandler onBuffer)
    : m_sourceIndex(sourceIndex)
    , m_bufferFrames(bufferFrames)
    , m_onBuffer(std::move(onBuffer)) {}

PulseCapture::~PulseCapture() {
    stop();
}

void PulseCapture::start(StartedHandler onStarted) {
    m_stopRequested = false;
    m_thread = std::thread([this, onStarted = std::move(onStarted)] { run(onStarted); });
}

void PulseCapture::stop() {
    m_stopRequested = true;
    {
        // The capture thread clears m_mainloop under this lock before it frees the loop.
        std::lock_guard lock(m_loopMutex);
        if (m_mainloop) {
            pa_mainloop_wakeup(m_mainloop);
        }
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void PulseCapture::setMainloop(pa_mainloop* loop) {
    std::lock_guard lock(m_loopMutex);
    m_mainloop = loop;
}

void PulseCapture::run(StartedHandler onStarted) {
    std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(),
                                                                   &pa_mainloop_free);
    pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
    setMainloop(loop.get());
    // stop() may have come before the loop existed.
    if (m_stopRequested) {
        setMainloop(nullptr);
        onStarted(Error{QStringLiteral("recording was stopped before it started")});
        return;
    }

    bool timedOut = false;
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), pa_usec_t(kStartTimeoutMs) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, onTimeout, &timedOut);

    std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(pa_context_new(api, "Wispen"),
                                                                     &pa_context_unref);
    pa_stream* stream = nullptr;

    const auto finish = [&] {
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (timer) {
            api->time_free(timer);
            timer = nullptr;
        }
        pa_context_disconnect(context.get());
        setMainloop(nullptr);
    };
    // Runs the loop until `ready` holds; false on stop, time-out or a dead connection.
    const auto iterateUntil = [&](auto ready) {
        while (!ready()) {
            if (m_stopRequested || timedOut) {
                return false;
            }
            const pa_context_state_t state = pa_context_get_state(context.get());
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                return false;
            }
            if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
                return false;
            }
        }
        return true;
    };
    const auto fail = [&](const QString& message) {
        finish();
        onStarted(Error{message});
    };
    const auto whyNot = [&](const QString& what) {
        if (m_stopRequested) {
            return QStringLiteral("recording was stopped before it started");
        }
        if (timedOut) {
            return what + QStringLiteral(" (the audio server did not answer in time)");
        }
        return what + QStringLiteral(" (") + pulseError(pa_context_errno(context.get())) +
               QLatin1Char(')');
    };

    // The application never starts an audio server of its own.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail(QStringLiteral("Cannot connect to the audio server (%1)")
                 .arg(pulseError(pa_context_errno(context.get()))));
        return;
    }
    if (!iterateUntil([&] { return pa_context_get_state(context.get()) == PA_CONTEXT_READY; })) {
        fail(whyNot(QStringLiteral("Cannot connect to the audio server")));
        return;
    }

    SourceLookup source;
    if (m_sourceIndex) {
        pa_operation* op = pa_context_get_source_info_by_index(
            context.get(), *m_sourceIndex, onSourceInfo, &source);
        const bool answered = iterateUntil([&] { return source.done; });
        pa_operation_unref(op);
        if (!answered && !source.found) {
            fail(whyNot(QStringLiteral("Cannot look up audio input %1").arg(*m_sourceIndex)));
            return;
        }
        if (!source.found) {
            fail(QStringLiteral("No audio input with index %1").arg(*m_sourceIndex));
            return;
        }
    } else {
        ServerLookup server;
        pa_operation* op = pa_context_get_server_info(context.get(), onServerInfo, &server);
        const bool answered = iterateUntil([&] { return server.done; });
        pa_operation_unref(op);
        if (!answered) {
            fail(whyNot(QStringLiteral("Cannot ask the audio server for its default input")));
            return;
        }
        if (server.defaultSource.isEmpty()) {
            fail(QStringLiteral("No audio input available"));
            return;
        }
        const QByteArray name = server.defaultSource.toUtf8();
        op = pa_context_get_source_info_by_name(
            context.get(), name.constData(), onSourceInfo, &source);
        iterateUntil([&] { return source.done; });
        pa_operation_unref(op);
        if (!source.found) {
            fail(QStringLiteral("No audio input available (default input %1 not found)")
                     .arg(server.defaultSource));
            return;
        }
    }

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source.spec.rate, source.spec.channels};
    const int channels = spec.channels;
    const std::size_t frameBytes = sizeof(float) * std::size_t(channels);
    stream = pa_stream_new(context.get(), "Dictation", &spec, &source.map);
    if (!stream) {
        fail(whyNot(QStringLiteral("Cannot record from %1").arg(source.name)));
        return;
    }
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(std::size_t(m_bufferFrames) * frameBytes);
    const QByteArray sourceName = source.name.toUtf8();
    if (pa_stream_connect_record(
            stream,
            sourceName.constData(),
            &attr,
            pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
        fail(whyNot(QStringLiteral("Cannot record from %1").arg(source.name)));
        return;
    }
    const bool recording = iterateUntil([&] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED ||
               state == PA_STREAM_TERMINATED;
    });
    if (!recording || pa_stream_get_state(stream) != PA_STREAM_READY) {
        fail(whyNot(QStringLiteral("Cannot record from %1").arg(source.name)));
        return;
    }
    api->time_free(timer);
    timer = nullptr;

    onStarted(Format{source.index, source.name, int(spec.rate), channels});

    const std::size_t bufferSamples = std::size_t(m_bufferFrames) * std::size_t(channels);
    std::vector<float> pending;
    pending.reserve(bufferSamples);
    const auto deliver = [&](const float* data, std::size_t count) {
        while (count > 0) {
            const std::size_t take = std::min(count, bufferSamples - pending.size());
            pending.insert(pending.end(), data, data + take);
            data += take;
            count -= take;
            if (pending.size() == bufferSamples) {
                m_onBuffer(PcmBuffer(std::move(pending), int(spec.rate), channels));
                pending = {};
                pending.reserve(bufferSamples);
            }
        }
    };

    while (!m_stopRequested) {
        const pa_context_state_t contextState = pa_context_get_state(context.get());
        if (contextState == PA_CONTEXT_FAILED || contextState == PA_CONTEXT_TERMINATED ||
            pa_stream_get_state(stream) != PA_STREAM_READY) {
            break;
        }
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
            if (bytes == 0) {
                break;
            }
            if (data) {
                deliver(static_cast<const float*>(data), bytes / sizeof(float));
            }
            pa_stream_drop(stream);
        }
        if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
            break;
        }
    }

    // Hand out the last frames too: nothing the user said before the stop is lost.
    const std::size_t leftover = pending.size() - pending.size() % std::size_t(channels);
    if (leftover > 0) {
        pending.resize(leftover);
        m_onBuffer(PcmBuffer(std::move(pending), int(spec.rate), channels));
    }
    finish();
}

} // namespace wispen
