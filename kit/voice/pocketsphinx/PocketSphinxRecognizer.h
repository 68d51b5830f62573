#pragma once

#include "voice/SpeechRecognizer.h"

#include <QLocale>
#include <QObject>
#include <QString>

#include <memory>

namespace wispen {

// The files of one PocketSphinx model.
struct PocketSphinxModel {
    QString acousticModel; // directory (-hmm)
    QString languageModel; // binary n-gram model (-lm)
    QString dictionary;    // pronunciation dictionary (-dict)

    // What is missing, empty when every file is there.
    QString missing() const;
};

// SpeechRecognizer on PocketSphinx: decodes on a worker thread of its own, in 16 kHz mono, and
// lets its voice-activity detector end segments. Partial hypotheses go out whenever the running
// hypothesis changes; when the detector ends a segment its final hypothesis goes out and the
// decoder starts the next segment.
class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    static constexpr int kSampleRate = 16000;
    // Error codes reported through Handlers::error.
    static constexpr int kErrorModelLoad = 1;
    static constexpr int kErrorDecoder = 2;

    // The installed model for `locale` (Debian's pocketsphinx-<lang> packages).
    static PocketSphinxModel modelForLocale(const QLocale& locale);

    explicit PocketSphinxRecognizer(PocketSphinxModel model);
    ~PocketSphinxRecognizer() override;
    Q_DISABLE_COPY_MOVE(PocketSphinxRecognizer)

    Result<bool> start(Handlers handlers) override;
    void append(const PcmBuffer& buffer) override;
    void endAudio() override;
    void cancel() override;
    double pendingSeconds() const override;
    // The decoder's hypotheses cover the current utterance only, and each utterance the
    // voice-activity detector ends (or the end of audio) gets its final.
    bool endsEverySegmentWithFinal() const override { return true; }

    // Seconds the last start spent loading the model (0 until loaded).
    double modelLoadSeconds() const;

private:
    // What the worker thread uses. It outlives a cancelled recogniser: cancel() does not wait
    // for a model still loading (the library cannot be interrupted), the worker ends by itself.
    struct Shared;
    static void run(std::shared_ptr<Shared> shared, PocketSphinxRecognizer* self);

    PocketSphinxModel m_model;
    Handlers m_handlers;
    // Receives the calls posted to the main thread; going away with it drops those not yet run.
    // The worker posts only under the shared lock and never after a cancel.
    std::unique_ptr<QObject> m_context;
    bool m_active = false;
    std::shared_ptr<Shared> m_shared;
};

} // namespace wispen
