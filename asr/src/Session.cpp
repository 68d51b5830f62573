#include "Engine.h"

#include <algorithm>
#include <cblas.h>
#include <chrono>
#include <cmath>
#include <mutex>
#include <parakeet/parakeet.h>
#include <soxr.h>

namespace parakeet {

using detail::Decoder;
using detail::Encoder;
using detail::Frontend;

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<int> idsOf(const std::vector<Token>& a, const std::vector<Token>* b = nullptr) {
    std::vector<int> ids;
    ids.reserve(a.size() + (b ? b->size() : 0));
    for (const auto& t : a) {
        ids.push_back(t.id);
    }
    if (b) {
        for (const auto& t : *b) {
            ids.push_back(t.id);
        }
    }
    return ids;
}

// The session's own pool splits every GEMM into single-threaded OpenBLAS calls; OpenBLAS's
// threads would only compete with it for the cores.
void singleThreadedBlas() {
    if (openblas_get_num_threads() != 1) {
        openblas_set_num_threads(1);
    }
}

} // namespace

Params defaultParams() {
    return Params{};
}

struct Session::Impl {
    Impl(const Model& model,
         const Params& params,
         std::size_t maxWindowSamples,
         std::size_t initialWindowSamples)
        : model(model)
        , m(model.impl())
        , params(params)
        , maxWindowSamples(maxWindowSamples)
        , pool(params.threads) {
        ensureCapacity(initialWindowSamples);
    }

    // The stages' buffers hold windows of up to `samples` (at most maxWindowSamples): a
    // streaming session keeps buffers for its streaming window only, and grows them the first
    // time a longer window (offline audio, a backlog at finish()) needs it.
    void ensureCapacity(std::size_t samples) {
        samples = std::min(samples, maxWindowSamples);
        if (frontend && samples <= capacitySamples) {
            return;
        }
        const int frames = static_cast<int>(samples / static_cast<std::size_t>(m.hop));
        frontend.reset();
        encoder.reset();
        decoder.reset();
        frontend = std::make_unique<Frontend>(m, samples, &pool);
        encoder = std::make_unique<Encoder>(m, frames, &pool);
        decoder = std::make_unique<Decoder>(m, Encoder::subsampledLength(frames), &pool);
        capacitySamples = samples;
    }

    ~Impl() {
        if (resampler) {
            soxr_delete(resampler);
        }
    }

    const Model& model;
    const Model::Impl& m;
    Params params;
    std::size_t maxWindowSamples;
    std::size_t frameSamples = 0; // audio samples per encoder frame
    std::size_t chunkSamples = 0, leftSamples = 0, rightSamples = 0;
    detail::ThreadPool pool;
    std::size_t capacitySamples = 0;
    std::unique_ptr<Frontend> frontend;
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<Decoder> decoder;

    // streaming state
    std::vector<float> audio; // 16 kHz mono from absolute sample audioStart on
    std::size_t audioStart = 0;
    std::size_t processed = 0; // absolute sample where the next chunk starts
    soxr_t resampler = nullptr;
    int resamplerRate = 0;
    std::vector<float> mono, resampled;
    Decoder::State state, tailState;
    std::vector<Token> tokens, tailTokens;
    Update last;
    double streamSeconds = 0;

    std::atomic<bool> abort{false};
    // Set by prepareFinish(): a running chunk stops and feed() only stores audio until finish().
    std::atomic<bool> hurry{false};
    std::mutex busy;

    // Timing of the last encodeWindow().
    double featureSeconds = 0, encoderSeconds = 0;

    void log(LogLevel level, const std::string& message) const {
        if (params.log) {
            params.log(level, message);
        }
    }

    void resetStream() {
        audio.clear();
        audioStart = 0;
        processed = 0;
        if (resampler) {
            soxr_delete(resampler);
            resampler = nullptr;
        }
        resamplerRate = 0;
        decoder->reset(&state);
        tokens.clear();
        tailTokens.clear();
        last = {};
        streamSeconds = 0;
    }

    // Features + encoder over one window. Returns encoder frames, or -1 when aborted (or, with
    // `interruptible`, when prepareFinish() was called).
    int encodeWindow(const float* samples, std::size_t n, bool interruptible = false) {
        n = std::min(n, maxWindowSamples);
        ensureCapacity(n);
        const double t0 = now();
        const int frames = frontend->compute(samples, n);
        const double t1 = now();
        const int T = encoder->compute(
            frontend->features(), frames, &abort, interruptible ? &hurry : nullptr);
        featureSeconds = t1 - t0;
        encoderSeconds = now() - t1;
        return T;
    }

    Status cancelled() {
        resetStream();
        abort.store(false);
        return Status::error(ErrorCode::Cancelled, "recognition cancelled");
    }

    // Appends 16 kHz mono audio from the caller's buffer, resampling and downmixing.
    Status append(const float* samples, std::size_t frames, int sampleRate, int channels) {
        const float* src = samples;
        if (channels > 1) {
            mono.resize(frames);
            for (std::size_t k = 0; k < frames; ++k) {
                float sum = 0;
                for (int c = 0; c < channels; ++c) {
                    sum += samples[k * static_cast<std::size_t>(channels) +
                                   static_cast<std::size_t>(c)];
                }
                mono[k] = sum / static_cast<float>(channels);
            }
            src = mono.data();
        }
        if (sampleRate == m.info.sampleRate && !resampler) {
            audio.insert(audio.end(), src, src + frames);
            return {};
        }
        if (resampler && resamplerRate != sampleRate) {
            flushResampler();
        }
        if (!resampler) {
            soxr_error_t error = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            resampler =
                soxr_create(sampleRate, m.info.sampleRate, 1, &error, &io, &quality, nullptr);
            if (error) {
                resampler = nullptr;
                return Status::error(ErrorCode::Internal,
                                     std::string("cannot create resampler: ") + error);
            }
            resamplerRate = sampleRate;
        }
        if (sampleRate == m.info.sampleRate) {
            flushResampler();
            audio.insert(audio.end(), src, src + frames);
            return {};
        }
        resampled.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(frames) *
                                                            m.info.sampleRate / sampleRate)) +
                         64);
        std::size_t used = 0;
        while (used < frames) {
            std::size_t idone = 0, odone = 0;
            soxr_error_t error = soxr_process(resampler,
                                              src + used,
                                              frames - used,
                                              &idone,
                                              resampled.data(),
                                              resampled.size(),
                                              &odone);
            if (error) {
                return Status::error(ErrorCode::Internal,
                                     std::string("resampling failed: ") + error);
            }
            audio.insert(audio.end(),
                         resampled.begin(),
                         resampled.begin() + static_cast<std::ptrdiff_t>(odone));
            used += idone;
            if (idone == 0 && odone == 0) {
                break;
            }
        }
        return {};
    }

    void flushResampler() {
        if (!resampler) {
            return;
        }
        resampled.resize(4096);
        for (;;) {
            std::size_t odone = 0;
            if (soxr_process(
                    resampler, nullptr, 0, nullptr, resampled.data(), resampled.size(), &odone) ||
                odone == 0) {
                break;
            }
            audio.insert(audio.end(),
                         resampled.begin(),
                         resampled.begin() + static_cast<std::ptrdiff_t>(odone));
        }
        soxr_delete(resampler);
        resampler = nullptr;
        resamplerRate = 0;
    }

    std::size_t audioEnd() const { return audioStart + audio.size(); }

    // Start of the window that finishes audio [processed, end): at least `right` of left context,
    // at most `left`, and otherwise as much as keeps the window at left + right. The final window
    // needs no right context, so it is one chunk shorter than a streaming step's window, and the
    // final text comes that much sooner; the frames of a long remainder see less left context.
    std::size_t finalWindowStart(std::size_t from, std::size_t end) const {
        const std::size_t rest = end - from;
        const std::size_t budget = leftSamples + rightSamples;
        std::size_t left = budget > rest ? budget - rest : 0;
        left = std::min(leftSamples, std::max(left, std::min(rightSamples, leftSamples)));
        left -= left % frameSamples;
        return from > left ? from - left : 0;
    }

    enum class StepResult { Done, Interrupted, Aborted };

    // One streaming step over [left | chunk | right].
    StepResult step() {
        const std::size_t ws = processed > leftSamples ? processed - leftSamples : 0;
        const std::size_t we = processed + chunkSamples + rightSamples;
        const double t0 = now();
        const int T = encodeWindow(audio.data() + (ws - audioStart), we - ws, true);
        if (T < 0) {
            streamSeconds += now() - t0;
            return abort.load() ? StepResult::Aborted : StepResult::Interrupted;
        }
        const int base = static_cast<int>(ws / frameSamples);
        const int cs = static_cast<int>((processed - ws) / frameSamples);
        const int ce = cs + static_cast<int>(chunkSamples / frameSamples);
        if (!decoder->decode(encoder->output(), T, cs, ce, base, &state, &tokens, &abort)) {
            return StepResult::Aborted;
        }
        tailState = state;
        tailTokens.clear();
        if (!decoder->decode(encoder->output(), T, ce, T, base, &tailState, &tailTokens, &abort)) {
            return StepResult::Aborted;
        }
        processed += chunkSamples;
        const std::size_t keepFrom = processed > leftSamples ? processed - leftSamples : 0;
        if (keepFrom > audioStart) {
            audio.erase(audio.begin(),
                        audio.begin() + static_cast<std::ptrdiff_t>(keepFrom - audioStart));
            audioStart = keepFrom;
        }
        const double spent = now() - t0;
        streamSeconds += spent;
        if (params.log) {
            log(LogLevel::Debug,
                "chunk at " + std::to_string(static_cast<double>(processed) / m.info.sampleRate) +
                    " s: " + std::to_string(T) + " frames in " + std::to_string(spent) + " s");
        }
        return StepResult::Done;
    }

    Update currentUpdate() const {
        Update u;
        u.confirmed = detokenize(model, idsOf(tokens));
        const std::string full = detokenize(model, idsOf(tokens, &tailTokens));
        if (full.compare(0, u.confirmed.size(), u.confirmed) == 0) {
            u.unconfirmed = full.substr(u.confirmed.size());
            const std::size_t first = u.unconfirmed.find_first_not_of(' ');
            u.unconfirmed.erase(0, first == std::string::npos ? u.unconfirmed.size() : first);
        } else {
            u.unconfirmed = full;
        }
        return u;
    }

    // Decodes everything from `processed` to the end of `audio`, appending to tokens.
    bool finishWindow() {
        if (audioEnd() <= processed) {
            return true;
        }
        const std::size_t ws = std::max(finalWindowStart(processed, audioEnd()), audioStart);
        const double t0 = now();
        const int T = encodeWindow(audio.data() + (ws - audioStart), audioEnd() - ws);
        if (T < 0) {
            return false;
        }
        const int cs = static_cast<int>((processed - ws) / frameSamples);
        if (!decoder->decode(encoder->output(),
                             T,
                             cs,
                             T,
                             static_cast<int>(ws / frameSamples),
                             &state,
                             &tokens,
                             &abort)) {
            return false;
        }
        processed = audioEnd();
        const double spent = now() - t0;
        streamSeconds += spent;
        if (params.log) {
            log(LogLevel::Debug,
                "final window at " +
                    std::to_string(static_cast<double>(processed) / m.info.sampleRate) +
                    " s: " + std::to_string(T) + " frames in " + std::to_string(spent) +
                    " s (features " + std::to_string(featureSeconds) + " s, encoder " +
                    std::to_string(encoderSeconds) + " s)");
        }
        return true;
    }
};

Session::Session(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
Session::~Session() = default;

std::unique_ptr<Session> Session::create(const Model& model, const Params& params, Status* status) {
    Status local;
    Status& st = status ? *status : local;
    const Model::Impl& m = model.impl();
    if (params.threads < 1 || !(params.chunkSeconds > 0) || !(params.leftContextSeconds >= 0) ||
        !(params.rightContextSeconds >= 0) || !(params.maxOfflineSeconds > 0) ||
        params.chunkSeconds + params.leftContextSeconds + params.rightContextSeconds > 600 ||
        params.maxOfflineSeconds > 600) {
        st = Status::error(
            ErrorCode::InvalidArgument,
            "session parameters out of range (threads >= 1, chunk > 0, contexts >= 0, "
            "windows up to 600 s)");
        return nullptr;
    }
    const std::size_t frameSamples = static_cast<std::size_t>(m.hop) * 8;
    auto toSamples = [&](float seconds, std::size_t minFrames) {
        const auto frames =
            static_cast<std::size_t>(std::lround(seconds * m.info.sampleRate / frameSamples));
        return std::max(frames, minFrames) * frameSamples;
    };
    const std::size_t chunk = toSamples(params.chunkSeconds, 1);
    const std::size_t left = toSamples(params.leftContextSeconds, 0);
    const std::size_t right = toSamples(params.rightContextSeconds, 0);
    const std::size_t offline = toSamples(params.maxOfflineSeconds, 1);
    const std::size_t maxWindow = std::max(left + chunk + right, offline);
    auto impl = std::make_unique<Impl>(model, params, maxWindow, left + chunk + right);
    impl->frameSamples = frameSamples;
    impl->chunkSamples = chunk;
    impl->leftSamples = left;
    impl->rightSamples = right;
    impl->audio.reserve(left + 2 * chunk + right);
    impl->tokens.reserve(4096);
    impl->tailTokens.reserve(1024);
    impl->resetStream();
    st = {};
    return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Status Session::feed(const float* samples,
                     std::size_t frames,
                     int sampleRate,
                     int channels,
                     const std::function<void(const Update&)>& onUpdate) {
    Impl& s = *m_impl;
    std::lock_guard lock(s.busy);
    if (s.abort.exchange(false)) {
        s.resetStream();
    }
    if ((!samples && frames) || sampleRate <= 0 || channels <= 0) {
        return Status::error(ErrorCode::InvalidArgument,
                             "feed needs samples, a sample rate and channels");
    }
    singleThreadedBlas();
    if (Status st = s.append(samples, frames, sampleRate, channels); !st.ok()) {
        return st;
    }
    while (!s.hurry.load() && s.audioEnd() >= s.processed + s.chunkSamples + s.rightSamples) {
        const auto result = s.step();
        if (result == Impl::StepResult::Aborted) {
            return s.cancelled();
        }
        if (result == Impl::StepResult::Interrupted) {
            break;
        }
        Update u = s.currentUpdate();
        if (!(u == s.last)) {
            s.last = std::move(u);
            if (onUpdate) {
                onUpdate(s.last);
            }
        }
    }
    return {};
}

const Update& Session::lastUpdate() const {
    return m_impl->last;
}

Status Session::finish(std::string* text) {
    Impl& s = *m_impl;
    std::lock_guard lock(s.busy);
    if (s.abort.exchange(false)) {
        s.resetStream();
    }
    singleThreadedBlas();
    s.flushResampler();
    s.hurry.store(false);
    // Everything left in one window when it fits (it needs no right context); whole chunks first
    // only for a backlog longer than the longest window.
    while (s.audioEnd() - s.finalWindowStart(s.processed, s.audioEnd()) > s.maxWindowSamples) {
        if (s.step() != Impl::StepResult::Done) {
            return s.cancelled();
        }
    }
    if (!s.finishWindow()) {
        return s.cancelled();
    }
    if (text) {
        *text = detokenize(s.model, idsOf(s.tokens));
    }
    s.log(LogLevel::Debug,
          "stream finished: " + std::to_string(s.tokens.size()) + " tokens, " +
              std::to_string(s.streamSeconds) + " s of compute");
    const double spent = s.streamSeconds;
    s.resetStream();
    s.streamSeconds = spent;
    return {};
}

void Session::prepareFinish() {
    m_impl->hurry.store(true);
}

void Session::cancel() {
    Impl& s = *m_impl;
    s.abort.store(true);
    std::unique_lock lock(s.busy, std::try_to_lock);
    if (lock.owns_lock()) {
        s.resetStream();
        s.abort.store(false);
    }
    s.hurry.store(false);
}

double Session::streamingComputeSeconds() const {
    return m_impl->streamSeconds;
}

Status
Session::transcribe(const float* samples, std::size_t count, int sampleRate, Transcript* out) {
    Impl& s = *m_impl;
    std::lock_guard lock(s.busy);
    if (s.abort.exchange(false)) {
        s.resetStream();
    }
    if ((!samples && count) || sampleRate <= 0 || !out) {
        return Status::error(ErrorCode::InvalidArgument,
                             "transcribe needs samples, a sample rate and a result");
    }
    singleThreadedBlas();
    *out = {};
    std::vector<float> converted;
    const float* audio = samples;
    std::size_t n = count;
    if (sampleRate != s.m.info.sampleRate) {
        converted.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(count) *
                                                            s.m.info.sampleRate / sampleRate)) +
                         64);
        std::size_t odone = 0;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = soxr_oneshot(sampleRate,
                                          s.m.info.sampleRate,
                                          1,
                                          samples,
                                          count,
                                          nullptr,
                                          converted.data(),
                                          converted.size(),
                                          &odone,
                                          &io,
                                          &quality,
                                          nullptr);
        if (error) {
            return Status::error(ErrorCode::Internal, std::string("resampling failed: ") + error);
        }
        converted.resize(odone);
        audio = converted.data();
        n = odone;
    }
    out->audioSeconds = static_cast<double>(n) / s.m.info.sampleRate;
    Decoder::State state;
    s.decoder->reset(&state);
    if (n <= s.maxWindowSamples) {
        const int T = s.encodeWindow(audio, n);
        if (T < 0) {
            return s.cancelled();
        }
        out->featureSeconds = s.featureSeconds;
        out->encoderSeconds = s.encoderSeconds;
        const double t0 = now();
        if (!s.decoder->decode(s.encoder->output(), T, 0, T, 0, &state, &out->tokens, &s.abort)) {
            return s.cancelled();
        }
        out->decoderSeconds = now() - t0;
    } else {
        // Too long for one pass: the streaming chunker over the whole buffer.
        std::size_t processed = 0;
        for (;;) {
            // The same windows as a stream fed with this audio.
            const bool last = processed + s.chunkSamples + s.rightSamples > n;
            const std::size_t ws = last                        ? s.finalWindowStart(processed, n)
                                   : processed > s.leftSamples ? processed - s.leftSamples
                                                               : 0;
            const std::size_t we = last ? n : processed + s.chunkSamples + s.rightSamples;
            const int T = s.encodeWindow(audio + ws, we - ws);
            if (T < 0) {
                return s.cancelled();
            }
            out->featureSeconds += s.featureSeconds;
            out->encoderSeconds += s.encoderSeconds;
            const double t0 = now();
            const int cs = static_cast<int>((processed - ws) / s.frameSamples);
            const int ce = last ? T : cs + static_cast<int>(s.chunkSamples / s.frameSamples);
            if (!s.decoder->decode(s.encoder->output(),
                                   T,
                                   cs,
                                   ce,
                                   static_cast<int>(ws / s.frameSamples),
                                   &state,
                                   &out->tokens,
                                   &s.abort)) {
                return s.cancelled();
            }
            out->decoderSeconds += now() - t0;
            if (last) {
                break;
            }
            processed += s.chunkSamples;
        }
    }
    out->text = detokenize(s.model, idsOf(out->tokens));
    return {};
}

} // namespace parakeet
