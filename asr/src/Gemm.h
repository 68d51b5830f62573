#pragma once

// Matrix products against the model's large weight matrices, in the precision chosen at load:
//   fp32 — OpenBLAS sgemm on the weights as stored (mapped from the model file);
//   bf16 — weights rounded to bfloat16 and packed once into 16-column panels for AVX512-BF16
//          (vdpbf16ps), activations rounded per call, fp32 accumulation;
//   int8 — weights quantised per output channel (symmetric, int8) and packed for AVX512-VNNI
//          (vpdpbusd), activations quantised per row at run time (unsigned 8 bit over the row's
//          range, with a zero point), int32 accumulation, scaled back to fp32.
// Every product computes y[rows, o0:o1] = x[rows, in] * W[o0:o1, in]^T on the calling thread;
// the caller splits output columns between threads (best on multiples of kPanel).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <parakeet/parakeet.h>
#include <string>

namespace parakeet::detail {

// Output columns per packed panel: one 512-bit register of fp32 results.
constexpr int kPanel = 16;

// What this CPU can run (checked once).
struct CpuFeatures {
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512bf16 = false;
    bool avx512vnni = false;
    bool amxBf16 = false;
    bool amxInt8 = false;
    std::string describe() const;
};
const CpuFeatures& cpuFeatures();

// The fastest precision this CPU supports at no more loss than bf16: bf16 where AVX512-BF16 is
// present, fp32 otherwise. int8 is never chosen on its own.
Precision bestPrecision();

// One weight matrix W[n, k] (row-major, as torch stores a Linear's weight) in the form the
// chosen kernel wants.
class PackedMatrix {
public:
    PackedMatrix() = default;
    // fp32 keeps `w` (which must outlive this object) and copies nothing.
    PackedMatrix(const float* w, int n, int k, Precision precision);
    PackedMatrix(PackedMatrix&&) noexcept = default;
    PackedMatrix& operator=(PackedMatrix&&) noexcept = default;

    Precision precision() const { return m_precision; }
    int rows() const { return m_n; }
    int cols() const { return m_k; }
    const float* fp32() const { return m_fp32; }
    bool empty() const { return m_n == 0; }
    // Bytes this matrix holds beyond the mapped file.
    std::size_t packedBytes() const { return m_bytes; }

    // y[r, o0:o1] (row stride ldy) = x[r, 0:k] * W[o0:o1, :]^T for r in [0, rows), added to y
    // when `accumulate`; x has row stride k. Any 0 <= o0 < o1 <= n works; ranges that start on
    // a multiple of kPanel waste nothing. fp32 with one row is a matrix-vector product.
    void multiply(
        const float* x, int rows, int o0, int o1, float* y, int ldy, bool accumulate = false) const;

private:
    struct Free {
        void operator()(void* p) const;
    };
    Precision m_precision = Precision::Fp32;
    int m_n = 0, m_k = 0;
    int m_kPad = 0; // k rounded up to the kernel's step (2 for bf16, 4 for int8)
    const float* m_fp32 = nullptr;
    std::unique_ptr<std::uint8_t, Free> m_packed; // panels, 64-byte aligned
    std::unique_ptr<float[]> m_scale;             // int8: per output channel
    std::unique_ptr<std::int32_t[]> m_colSum;     // int8: sum of a channel's quantised weights
    std::size_t m_bytes = 0;
};

// bfloat16 with round to nearest even (NaN kept quiet).
std::uint16_t toBf16(float v);
float fromBf16(std::uint16_t v);

} // namespace parakeet::detail
