#pragma once

#include "Gemm.h"
#include "ModelFile.h"

#include <parakeet/parakeet.h>
#include <string>
#include <vector>

namespace parakeet {

// Weights of one Conformer layer. Biases are null where the checkpoint has none (use_bias false).
struct LayerWeights {
    struct Norm {
        const float* w = nullptr;
        const float* b = nullptr;
    };
    struct Linear {
        detail::WeightSource w; // [out, in]: fp32 rows as torch stores them, or bf16 panels
        const float* b = nullptr;
        detail::PackedMatrix m; // w in the model's precision
    };
    Norm normFf1, normAtt, normConv, normFf2, normOut;
    Linear ff1a, ff1b, ff2a, ff2b;
    Linear q, k, v, out, pos;
    const float* posBiasU = nullptr; // [heads, dk]
    const float* posBiasV = nullptr;
    Linear pw1, pw2;
    const float* dwWeight = nullptr; // [d, kernel]
    std::vector<float> dwTransposed; // [kernel, d]
    // Depthwise bias and inference batch norm folded into y = conv(x) * scale + shift.
    std::vector<float> bnScale, bnShift;
};

struct Model::Impl {
    detail::MappedModelFile file;
    ModelInfo info;
    std::vector<std::string> vocab;
    std::vector<std::uint32_t> punctuation; // code points NeMo keeps attached to the previous word

    // frontend
    int nFft = 512, hop = 160, winLength = 400;
    float preemph = 0.97f;
    float logGuard = 5.960464477539063e-08f;
    const float* window = nullptr; // [winLength]
    const float* melFb = nullptr;  // [melBins, nFft/2+1]
    bool xscaling = false;

    // subsampling: conv.0 [C,1,3,3], conv.2/5 depthwise [C,1,3,3], conv.3/6 pointwise [C,C,1,1]
    const float* conv0w = nullptr;
    const float* conv0b = nullptr;
    const float* dw1w = nullptr;
    const float* dw1b = nullptr;
    const float* pw1w = nullptr;
    const float* pw1b = nullptr;
    const float* dw2w = nullptr;
    const float* dw2b = nullptr;
    const float* pw2w = nullptr;
    const float* pw2b = nullptr;
    LayerWeights::Linear preOut; // [d, C*F3]
    int freqAfterSubsampling = 0;

    std::vector<LayerWeights> layers;

    // prediction network and joint
    const float* embed = nullptr;                                   // [vocab+1, H]
    std::vector<detail::PackedMatrix> lstmWih;                      // [4H, in], gates i, f, g, o
    std::vector<detail::PackedMatrix> lstmWhh;                      // [4H, H]
    std::vector<detail::WeightSource> lstmWihSource, lstmWhhSource; // as mapped
    std::vector<std::vector<float>> lstmBias;                       // b_ih + b_hh
    LayerWeights::Linear jointPred;                                 // [J, H]
    LayerWeights::Linear jointEnc;                                  // [J, d]
    LayerWeights::Linear jointOut;                                  // [vocab+1+durations, J]

    Precision precision = Precision::Fp32;

    Status resolve();
    // Makes every large matrix ready for `precision` (threads in parallel): fp32 rows are used
    // as mapped or packed, bf16 panels used as mapped or widened; mapped pages that are no
    // longer read go back to the kernel.
    void pack(Precision precision, int threads);
};

} // namespace parakeet
