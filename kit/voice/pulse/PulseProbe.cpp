#include "voice/pulse/PulseProbe.h"

#include <memory>
#include <pulse/pulseaudio.h>

namespace wispen {

namespace {

struct SourceCount {
    bool done = false;
    int inputs = 0;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* count = static_cast<SourceCount*>(userdata);
    if (eol != 0 || !info) {
        count->done = true;
        return;
    }
    if (info->monitor_of_sink == PA_INVALID_INDEX) {
        ++count->inputs;
    }
}

void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    *static_cast<bool*>(userdata) = true;
}

} // namespace

PulseProbe PulseProbe::run(int timeoutMs) {
    PulseProbe probe;
    std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(),
                                                                   &pa_mainloop_free);
    pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
    bool timedOut = false;
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), pa_usec_t(timeoutMs) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, onTimeout, &timedOut);
    std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(pa_context_new(api, "Wispen"),
                                                                     &pa_context_unref);

    const auto iterateUntil = [&](auto ready) {
        while (!ready() && !timedOut) {
            const pa_context_state_t state = pa_context_get_state(context.get());
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                return false;
            }
            if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
                return false;
            }
        }
        return ready();
    };

    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        iterateUntil([&] { return pa_context_get_state(context.get()) == PA_CONTEXT_READY; })) {
        probe.server = Server::Reachable;
        SourceCount count;
        pa_operation* op = pa_context_get_source_info_list(context.get(), onSource, &count);
        iterateUntil([&] { return count.done; });
        if (op) {
            pa_operation_unref(op);
        }
        probe.inputSources = count.inputs;
    } else if (pa_context_errno(context.get()) == PA_ERR_ACCESS) {
        probe.server = Server::Refused;
    }
    pa_context_disconnect(context.get());
    api->time_free(timer);
    return probe;
}

} // namespace wispen
