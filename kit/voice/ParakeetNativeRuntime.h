#pragma once

#include "voice/ParakeetRuntime.h"

namespace wispen {

// The runtime on the project's own inference library (asr/, the `parakeet` target). convert()
// writes the weights this CPU runs best (parakeet::preferredWeights(): bf16 with AVX512-BF16,
// else fp32); load() reports any other file, and one of an older format version, as Outdated.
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
