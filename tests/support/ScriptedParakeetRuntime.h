#pragma once

#include "voice/ParakeetRuntime.h"

#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

namespace wispen::test {

// What the scripted runtime and its recognizers do, shared with the test (thread-safe counters).
struct ParakeetScript {
    // convert() writes "model:" + the archive's bytes, or fails with this message and code.
    QString convertError;
    int convertErrorCode = ParakeetRuntime::Failed;
    // convert() writes half a file and throws this (a runtime that does not keep its contract).
    QString convertThrows;
    // load() accepts only files that start with "model:"; others are Outdated.
    QString loadError;
    QString createError; // createRecognizer() fails
    QString finishError; // finish() fails
    // Each feed() reports the next of these; finish() returns finalText.
    QList<ParakeetHypothesis> hypotheses;
    QString finalText;

    std::atomic_int conversions = 0;
    std::atomic_int loads = 0;
    std::atomic_int recognizersCreated = 0;
    std::atomic_int framesFed = 0;
    std::atomic_int finishes = 0;
    std::atomic_int cancels = 0;
    std::atomic_int releases = 0; // ParakeetModels::release()
};

// A ParakeetRuntime that follows a script instead of running a model.
class ScriptedParakeetRuntime final : public ParakeetRuntime {
public:
    explicit ScriptedParakeetRuntime(std::shared_ptr<ParakeetScript> script)
        : m_script(std::move(script)) {}

    std::optional<Error> convert(const QString& archivePath,
                                 const QString& modelPath,
                                 const Progress& progress) const override;
    Result<std::shared_ptr<const ParakeetModels>> load(const QString& modelPath,
                                                       const Progress& progress) const override;

private:
    std::shared_ptr<ParakeetScript> m_script;
};

} // namespace wispen::test
