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

#include "Bf16Panels.h"
#include "CpuFeatures.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <parakeet/parakeet.h>
#include <string>

namespace parakeet::detail {

// The fastest precision this CPU supports at no more loss than bf16: bf16 where AVX512-BF16 is
// present, fp32 otherwise. int8 is never chosen on its own.
Precision bestPrecision();

// Where a weight matrix's values are: fp32 rows as torch stores them, or bf16 already in panels
// (both usually mapped from the model file, and outliving the PackedMatrix made from them).
struct WeightSource {
    const float* rows = nullptr;
    const std::uint8_t* bf16Panels = nullptr;
};

// One weight matrix W[n, k] (row-major, as torch stores a Linear's weight) in the form the
// chosen kernel wants.
class PackedMatrix {
public:
    PackedMatrix() = default;
    // fp32 keeps `w` (which must outlive this object) and copies nothing.
    PackedMatrix(const float* w, int n, int k, Precision precision);
    // From bf16 panels: bf16 uses them in place (no copy; they must outlive this object), fp32
    // widens them (exact), int8 quantises the widened values.
    PackedMatrix(const WeightSource& source, int n, int k, Precision precision);
    PackedMatrix(PackedMatrix&&) noexcept = default;
    PackedMatrix& operator=(PackedMatrix&&) noexcept = default;

    Precision precision() const { return m_precision; }
    int rows() const { return m_n; }
    int cols() const { return m_k; }
    const float* fp32() const { return m_fp32; }
    bool empty() const { return m_n == 0; }
    // Bytes this matrix holds beyond the mapped file (0 for fp32 rows or bf16 panels used in
    // place).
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
    std::unique_ptr<float[]> m_widened;           // fp32 from bf16 panels
    std::unique_ptr<std::uint8_t, Free> m_packed; // panels, 64-byte aligned
    const std::uint8_t* m_panels = nullptr;       // m_packed, or bf16 panels used in place
    std::unique_ptr<float[]> m_scale;             // int8: per output channel
    std::unique_ptr<std::int32_t[]> m_colSum;     // int8: sum of a channel's quantised weights
    std::size_t m_bytes = 0;
};

} // namespace parakeet::detail
