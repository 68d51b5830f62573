#include "ScriptedSpeech.h"

namespace wispen::test {

void ScriptedSpeech::setTranscript(const TranscriptState& state) {
    m_transcript = state;
    Q_EMIT transcriptChanged();
}

void ScriptedSpeech::setLive(const QString& committed, const QString& volatileText) {
    setTranscript({committed, volatileText, false});
}

void ScriptedSpeech::resetTranscript() {
    setTranscript({});
}

QCoro::Task<bool> ScriptedSpeech::start() {
    ++starts;
    co_return startSucceeds;
}

void ScriptedSpeech::feedAudio(const PcmBuffer&) {
    ++buffersFed;
}

QCoro::Task<QString> ScriptedSpeech::finalize() {
    ++finalizes;
    const QString text = finalText.value_or(m_transcript.full());
    setTranscript({text, {}, true});
    co_return text;
}

void ScriptedSpeech::stop() {
    ++stops;
}

void ScriptedAudioInput::feed(const PcmBuffer& buffer) {
    if (isRunning && m_handler) {
        m_handler(buffer);
    }
}

QCoro::Task<bool> ScriptedAudioInput::isAuthorized() {
    co_return authorized;
}

QCoro::Task<std::optional<Error>> ScriptedAudioInput::start(std::optional<quint32> deviceID,
                                                            BufferHandler onBuffer) {
    ++starts;
    lastDeviceID = deviceID;
    if (startError) {
        // A copy: QCoro moves from an lvalue given to co_return.
        co_return std::optional<Error>(startError);
    }
    m_handler = std::move(onBuffer);
    isRunning = true;
    co_return std::nullopt;
}

void ScriptedAudioInput::stop() {
    ++stops;
    isRunning = false;
    m_handler = {};
}

} // namespace wispen::test
