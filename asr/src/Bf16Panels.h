#pragma once

// bfloat16 rounding and the bf16 kernel's weight panels, which model files may hold as they are.

#include <cstddef>
#include <cstdint>

namespace parakeet::detail {

// Output columns per packed panel: one 512-bit register of fp32 results.
constexpr int kPanel = 16;

// bfloat16 with round to nearest even (NaN kept quiet, subnormals to zero), bit for bit what
// AVX512-BF16 gives.
std::uint16_t toBf16(float v);
float fromBf16(std::uint16_t v);

// The bf16 kernel's weight layout, which model files may also hold as it is: panel p holds
// output columns [16p, 16p + 16) for every pair of k, one 64-byte vector per pair
// (column-major within the vector: 16 x 32-bit words, each the bf16 pair (k = 2q, 2q + 1) of one
// column, lower k in the low half); k is padded with zeros to even, n with zero columns to whole
// panels.
std::size_t bf16PanelBytes(std::int64_t n, std::int64_t k);
// W[n, k] (row-major fp32) -> panels (bf16PanelBytes(n, k) bytes, 64-byte aligned), each value
// rounded to nearest even exactly as the load-time packing does.
void packBf16Panels(const float* w, int n, int k, std::uint8_t* out);
// Columns [o0, o1) of W[n, k] into bf16 panels made for k (bf16PanelBytes(n, k) bytes, 64-byte
// aligned), where W[o, i] = w[o * ldw + i]: the other columns' words are left as they are, so a
// matrix can be packed a range of columns at a time. The k padding of the packed columns is zero.
void packBf16PanelColumns(const float* w, int ldw, int o0, int o1, int k, std::uint8_t* panels);
// x[rows, k] (row stride ldx) -> bf16 rows out[rows, kPad] (row stride ldo >= kPad), rounded as
// the panels are (AVX512-BF16 where the CPU has it, the same bits without); k is padded with
// zeros to even.
void roundRowsToBf16(const float* x, int ldx, int rows, int k, std::uint16_t* out, int ldo);
// Panels -> W[n, k] (row-major fp32); exact.
void unpackBf16Panels(const std::uint8_t* panels, int n, int k, float* out);

} // namespace parakeet::detail
