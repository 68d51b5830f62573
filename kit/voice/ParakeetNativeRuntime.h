#pragma once

#include "voice/ParakeetRuntime.h"

namespace wispen {

// The runtime on the project's own inference library (asr/, the `parakeet` target).
class ParakeetNativeRuntime final : public ParakeetRuntime {
public:
    // `threads`: compute threads per recognition stream.
    explicit ParakeetNativeRuntime(int threads = 2)
        : m_threads(threads) {}

    std::optional<Error> convert(const QString& archivePath,
                                 const QString& modelPath,
                                 const Progress& progress) const override;
    Result<std::shared_ptr<const ParakeetModels>> load(const QString& modelPath,
                                                       const Progress& progress) const override;

private:
    int m_threads;
};

} // namespace wispen
