#pragma once

#include "async/Result.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace wispen {

// The inference library as the rest of the voice code sees it: convert the downloaded archive
// into the engine's file, load that file, and run recognition streams over the loaded model.
// Every call here may take long and blocks: callers run them on worker threads.

// What a stream has recognised so far.
struct ParakeetHypothesis {
    QString confirmed;   // final, will not change any more
    QString unconfirmed; // the tail that may still change

    bool operator==(const ParakeetHypothesis&) const = default;
};

// One recognition stream. Used by one thread at a time, except cancel().
class ParakeetRecognizer {
public:
    virtual ~ParakeetRecognizer() = default;

    // Appends interleaved float PCM of any rate and channel count and recognises what it can;
    // `onChange` sees every changed hypothesis.
    virtual std::optional<Error>
    feed(const float* samples,
         std::size_t frames,
         int sampleRate,
         int channels,
         const std::function<void(const ParakeetHypothesis&)>& onChange) = 0;
    // Recognises the rest and returns the whole text.
    virtual Result<QString> finish() = 0;
    // Any thread: a running feed()/finish() stops soon and fails.
    virtual void cancel() = 0;
    // Any thread: finish() comes next, so work that finish() would redo (a chunk being
    // computed, chunks of audio still queued) may be skipped. feed() keeps every sample.
    virtual void prepareFinish() {}
};

// A loaded model: immutable, shared by every stream and thread.
class ParakeetModels {
public:
    virtual ~ParakeetModels() = default;
    // Called on a worker thread: it may have to load the weights again after release().
    virtual Result<std::unique_ptr<ParakeetRecognizer>> createRecognizer() const = 0;
    // Any thread: frees the weights (at once, or when the last running stream ends); the next
    // createRecognizer() loads them again. Models that cannot be reloaded keep them.
    virtual void release() const {}
    virtual bool isLoaded() const { return true; }
};

class ParakeetRuntime {
public:
    // Fraction done in [0, 1]; returning false stops the work.
    using Progress = std::function<bool(double)>;

    // Error codes of convert() and load() that a caller reacts to.
    enum ErrorCode { Failed = 1, Cancelled = 2, Outdated = 3, Damaged = 4 };

    virtual ~ParakeetRuntime() = default;

    // Writes the engine's file at `modelPath` from the official archive. Damaged: the archive
    // cannot be read (flipped bits, cut short); downloading it again helps. Outdated never comes
    // from here.
    virtual std::optional<Error> convert(const QString& archivePath,
                                         const QString& modelPath,
                                         const Progress& progress) const = 0;
    // Outdated: the file is not (or no longer) one this runtime reads; converting again helps.
    virtual Result<std::shared_ptr<const ParakeetModels>> load(const QString& modelPath,
                                                               const Progress& progress) const = 0;
};

} // namespace wispen
