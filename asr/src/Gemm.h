#pragma once

// Matrix products against the model's large weight matrices, in the precision chosen at load:
//   fp32 — OpenBLAS sgemm on the weights as stored (mapped from the model file);
//   bf16 — weights rounded to bfloat16 and packed once into 16-column panels for AVX512-BF16
//          (vdpbf16ps), activations rounded per call (or once, PreparedRows), fp32 accumulation;
//   int8 — weights quantised per output channel (symmetric, int8) and packed for AVX512-VNNI
//          (vpdpbusd), activations quantised per row at run time (per call or once,
//          PreparedRows; unsigned 8 bit over the row's range, with a zero point), int32
//          accumulation, scaled back to fp32.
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

// Activations x[rows, k] reduced once to the form a precision's kernel reads, so that several
// products on the same input (and every thread's share of their columns) read one copy instead of
// each reducing all rows again: bf16 rows (zero padded to an even k), or u8 rows with a scale
// and zero point per row. fp32 reads x as it is. Results are bit for bit those of
// PackedMatrix::multiply on x. The buffers are allocated once, for at most `maxRows` rows of at
// most `maxK` values; nothing is allocated afterwards.
class PreparedRows {
public:
    PreparedRows() = default;
    PreparedRows(Precision precision, int maxRows, int maxK);
    PreparedRows(PreparedRows&&) noexcept = default;
    PreparedRows& operator=(PreparedRows&&) noexcept = default;

    Precision precision() const { return m_precision; }
    int rows() const { return m_rows; }
    int cols() const { return m_k; }
    // fp32 needs no reduction: bind() is all it takes.
    bool needsReduction() const { return m_precision != Precision::Fp32; }

    // Takes x[rows, k] (row stride k; it must stay unchanged while products read it) as the
    // input of the next products; rows and k within the sizes given at construction.
    void bind(const float* x, int rows, int k);
    // Reduces rows [r0, r1) of the bound input. Every row must be reduced before a product reads
    // it; disjoint ranges may run on different threads at once.
    void reduce(int r0, int r1);

private:
    friend class PackedMatrix;
    struct Free {
        void operator()(void* p) const;
    };
    Precision m_precision = Precision::Fp32;
    int m_maxRows = 0, m_maxK = 0;
    int m_rows = 0, m_k = 0, m_kPad = 0;
    const float* m_x = nullptr;
    std::unique_ptr<std::uint8_t, Free> m_data; // bf16 or u8 rows [rows, kPad], 64-byte aligned
    std::unique_ptr<float[]> m_scale;           // int8: per row
    std::unique_ptr<std::int32_t[]> m_zero;     // int8: per row
};

// What a product does to its results before storing them: add a bias per output column (when
// given), then SiLU (when asked).
struct Epilogue {
    const float* bias = nullptr;
    bool silu = false;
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
    // The same for an input reduced once (all its bound rows); it must have been made for this
    // matrix's precision and k.
    void multiply(
        const PreparedRows& x, int o0, int o1, float* y, int ldy, bool accumulate = false) const;
    // The same with the epilogue applied while the sums are still in registers, bit for bit the
    // product followed by biasSilu (Engine.h): int8 only (fusesEpilogue()); the other precisions
    // store their product and leave the epilogue to a separate pass.
    bool fusesEpilogue() const;
    void multiply(
        const PreparedRows& x, int o0, int o1, float* y, int ldy, const Epilogue& epilogue) const;
    // The same into a buffer of the columns' own: `out` holds the result of column o0 (row
    // stride ldo), so a block of columns can go to a small buffer.
    void multiplyColumns(
        const PreparedRows& x, int o0, int o1, float* out, int ldo, bool accumulate = false) const;

private:
    struct Free {
        void operator()(void* p) const;
    };
    // Aborts when x was not prepared for this matrix.
    void checkInput(const PreparedRows& x) const;
    // The bf16 or int8 kernel on the packed panels (int8 applies `epilogue`); `out` holds the
    // result of column o0.
    void panelProduct(const PreparedRows& x,
                      int o0,
                      int o1,
                      float* out,
                      int ldo,
                      bool accumulate,
                      const Epilogue& epilogue) const;
    // OpenBLAS on the fp32 rows; `out` holds the result of column o0.
    void fp32Product(
        const float* x, int rows, int o0, int o1, float* out, int ldo, bool accumulate) const;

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

// The bf16 kernel on operands that are not model weights (attention's activation products);
// their rows are rounded with roundRowsToBf16 and packed with packBf16PanelColumns (Bf16Panels.h).
//
// The same from a transposed source: W[o, i] = w[i * ldw + o] (e.g. the columns of a
// row-major [k, n] matrix become W's rows).
void packBf16PanelColumnsTransposed(
    const float* w, int ldw, int o0, int o1, int k, std::uint8_t* panels);
// y[r, 0 : o1 - o0] (row stride ldy; y points at the result of column o0) = x[r, :] * W[o0:o1, :]^T
// for r in [0, rows), with x bf16 rows (row stride ldx, k padded to even with zeros) and W in bf16
// panels made for k; added to y when `accumulate`. Columns o0 .. o1 - 1 only are written; the
// partial first panel's lanes before o0 are masked, so y may sit at any float of a buffer.
void bf16Product(const std::uint16_t* x,
                 int ldx,
                 int rows,
                 const std::uint8_t* panels,
                 int k,
                 int o0,
                 int o1,
                 float* y,
                 int ldy,
                 bool accumulate = false);

// Relative-position scores of a window of T rows, as a relative softmax reads them: row i of y
// (row stride ldy >= 2T - 1) gets columns [T-1-i, 2T-1-i) of x[i, :] * W^T, where column c of y
// is column c0 + c of W (x: bf16 rows as for bf16Product). Rows go in blocks of the kernel's row
// block, each computing the columns its rows need: about half the work of all 2T - 1 columns.
// A row's columns more than 5 before or after its own range are never written; the 15 floats
// before y may be addressed (masked, never touched).
void bf16RelativeBand(const std::uint16_t* x,
                      int ldx,
                      int T,
                      const std::uint8_t* panels,
                      int k,
                      int c0,
                      float* y,
                      int ldy);

// fp32 operands of the same products (int8 runs attention in fp32, on an AVX-512 kernel of
// the same shape). Column o's value for k = i sits at
// data[(o / 16) * panelStride + i * kStride + o % 16]: panels packed by packFp32PanelColumns
// (fp32Panels), or a row-major [k, n] matrix read in place (kStride its row stride,
// panelStride 16), e.g. v for the context. Whole panels are read: the lanes of a partial last
// panel past the range are loaded (never stored), so that memory must be readable.
struct Fp32Columns {
    const float* data = nullptr;
    std::size_t kStride = 0;
    std::size_t panelStride = 0;
};
inline Fp32Columns fp32Panels(const float* panels, int k) {
    return {panels, kPanel, static_cast<std::size_t>(k) * kPanel};
}
// Floats of the panels of n columns of k values (n rounded up to whole panels).
std::size_t fp32PanelFloats(std::int64_t n, std::int64_t k);
// Columns [o0, o1) of W[n, k] (W[o, i] = w[o * ldw + i]) into panels made for k; the other
// columns are left as they are.
void packFp32PanelColumns(const float* w, int ldw, int o0, int o1, int k, float* panels);
// y[r, 0 : o1 - o0] (row stride ldy; y points at the result of column o0) = x[r, :] * W[o0:o1, :]^T
// for r in [0, rows), x fp32 rows (row stride ldx). Columns o0 .. o1 - 1 only are written.
// Needs AVX-512 (the CPUs that run int8 have it).
void fp32Product(const float* x,
                 int ldx,
                 int rows,
                 const Fp32Columns& w,
                 int k,
                 int o0,
                 int o1,
                 float* y,
                 int ldy);
// bf16RelativeBand on fp32 operands.
void fp32RelativeBand(
    const float* x, int ldx, int T, const Fp32Columns& w, int k, int c0, float* y, int ldy);

} // namespace parakeet::detail
