#pragma once

#include "async/Result.h"
#include "voice/PcmBuffer.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace wispen {

// Where a dictation's audio comes from: the microphone in the application, a recording for
// headless runs and tests. Buffers go to the handler on whatever thread produces them.
class AudioInput {
public:
    using BufferHandler = std::function<void(const PcmBuffer&)>;

    virtual ~AudioInput() = default;

    // Whether a dictation may record at all (the microphone is there and allowed).
    virtual QCoro::Task<bool> isAuthorized() = 0;

    // Starts delivering buffers; the error's message reads well after "Failed to start
    // recording: ".
    virtual QCoro::Task<std::optional<Error>> start(std::optional<quint32> deviceID,
                                                    BufferHandler onBuffer) = 0;

    // Ends delivery; when it returns no more buffers arrive. Harmless when not started.
    virtual void stop() = 0;
};

} // namespace wispen
