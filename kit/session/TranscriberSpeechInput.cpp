#include "session/TranscriberSpeechInput.h"

#include "voice/SpeechTranscriber.h"

namespace wispen {

TranscriberSpeechInput::TranscriberSpeechInput(SpeechTranscriber& transcriber, QObject* parent)
    : SpeechInput(parent)
    , m_transcriber(transcriber) {
    connect(&m_transcriber,
            &SpeechTranscriber::transcriptChanged,
            this,
            &SpeechInput::transcriptChanged);
}

TranscriptState TranscriberSpeechInput::transcript() const {
    return m_transcriber.transcript();
}

void TranscriberSpeechInput::resetTranscript() {
    m_transcriber.resetTranscript();
}

QCoro::Task<bool> TranscriberSpeechInput::start() {
    return m_transcriber.start();
}

void TranscriberSpeechInput::feedAudio(const PcmBuffer& buffer) {
    m_transcriber.feedAudio(buffer);
}

QCoro::Task<QString> TranscriberSpeechInput::finalize() {
    return m_transcriber.finalize();
}

void TranscriberSpeechInput::stop() {
    m_transcriber.stop();
}

} // namespace wispen
