// Products on packed weights against a double-precision reference: every panel and row
// remainder, unaligned column ranges, accumulation, and columns outside the range left alone.

#include "Gemm.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace parakeet::detail {
namespace {

struct Case {
    int n, k, rows, o0, o1;
    bool accumulate;
};

// Shapes that exercise: one partial panel; several panel blocks with a remainder; an odd k (bf16
// pads a pair) and k % 4 != 0 (int8 pads a quad); a range starting inside a panel; 1 and 6 + 1
// rows (the row block and its remainder).
const Case kCases[] = {
    {5, 8, 1, 0, 5, false},
    {100, 33, 7, 0, 100, false},
    {100, 33, 7, 21, 83, true},
    {64, 1030, 13, 16, 64, false},
    {40, 6, 6, 3, 4, true},
};

constexpr float kSentinel = -1234.5f;

// Runs one case; returns y with rows x n, pre-filled with `prefill` inside the range.
std::vector<float>
run(const PackedMatrix& m, const std::vector<float>& x, const Case& c, float prefill) {
    std::vector<float> y(static_cast<std::size_t>(c.rows) * c.n, kSentinel);
    for (int r = 0; r < c.rows; ++r) {
        for (int o = c.o0; o < c.o1; ++o) {
            y[static_cast<std::size_t>(r) * c.n + o] = prefill;
        }
    }
    m.multiply(x.data(), c.rows, c.o0, c.o1, y.data(), c.n, c.accumulate);
    return y;
}

double dot(const std::vector<float>& x, const std::vector<float>& w, int r, int o, int k) {
    double s = 0;
    for (int i = 0; i < k; ++i) {
        s += static_cast<double>(x[static_cast<std::size_t>(r) * k + i]) *
             w[static_cast<std::size_t>(o) * k + i];
    }
    return s;
}

// Values every precision represents exactly (int8: each weight row reaches +-127 and each
// activation row spans -128..127, so every scale is 1): the products must then be exact.
TEST(PackedMatrix, ExactInputsGiveExactProductsInEveryPrecision) {
    for (const Precision p : {Precision::Fp32, Precision::Bf16, Precision::Int8}) {
        if (!precisionSupported(p)) {
            std::printf("%s not supported by this CPU, not checked\n", precisionName(p));
            continue;
        }
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(precisionName(p)) + " n=" + std::to_string(c.n) +
                         " k=" + std::to_string(c.k) + " rows=" + std::to_string(c.rows) +
                         " cols=[" + std::to_string(c.o0) + "," + std::to_string(c.o1) + ")");
            std::vector<float> w(static_cast<std::size_t>(c.n) * c.k),
                x(static_cast<std::size_t>(c.rows) * c.k);
            for (int o = 0; o < c.n; ++o) {
                for (int i = 0; i < c.k; ++i) {
                    w[static_cast<std::size_t>(o) * c.k + i] =
                        i == o % c.k ? (o % 2 ? -127.0f : 127.0f)
                                     : static_cast<float>((o * 7 + i * 13) % 255 - 127);
                }
            }
            for (int r = 0; r < c.rows; ++r) {
                for (int i = 0; i < c.k; ++i) {
                    x[static_cast<std::size_t>(r) * c.k + i] =
                        i == r % c.k         ? 127.0f
                        : i == (r + 1) % c.k ? -128.0f
                                             : static_cast<float>((r * 5 + i * 11) % 31 - 15);
                }
            }
            const PackedMatrix m(w.data(), c.n, c.k, p);
            const auto y = run(m, x, c, 0.5f);
            for (int r = 0; r < c.rows; ++r) {
                for (int o = 0; o < c.n; ++o) {
                    const float got = y[static_cast<std::size_t>(r) * c.n + o];
                    if (o < c.o0 || o >= c.o1) {
                        ASSERT_EQ(got, kSentinel) << "row " << r << " column " << o;
                        continue;
                    }
                    const double want = dot(x, w, r, o, c.k) + (c.accumulate ? 0.5 : 0.0);
                    ASSERT_EQ(got, static_cast<float>(want)) << "row " << r << " column " << o;
                }
            }
        }
    }
}

// Ordinary values: the rounding error stays within what bf16 (8 mantissa bits) and 8-bit
// quantisation allow, relative to the size of the products.
TEST(PackedMatrix, RoundingErrorOfReducedPrecisionsIsBounded) {
    const struct {
        Precision p;
        double bound;
    } precisions[] = {{Precision::Bf16, 0.01}, {Precision::Int8, 0.03}};
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (const auto& prec : precisions) {
        if (!precisionSupported(prec.p)) {
            continue;
        }
        const Case c{300, 517, 9, 0, 300, false};
        SCOPED_TRACE(precisionName(prec.p));
        std::vector<float> w(static_cast<std::size_t>(c.n) * c.k),
            x(static_cast<std::size_t>(c.rows) * c.k);
        for (auto& v : w) {
            v = dist(rng) * 0.05f;
        }
        for (auto& v : x) {
            v = dist(rng);
        }
        const PackedMatrix m(w.data(), c.n, c.k, prec.p);
        const auto y = run(m, x, c, 0.0f);
        double diff = 0, norm = 0;
        for (int r = 0; r < c.rows; ++r) {
            for (int o = 0; o < c.n; ++o) {
                const double want = dot(x, w, r, o, c.k);
                const double got = y[static_cast<std::size_t>(r) * c.n + o];
                diff += (got - want) * (got - want);
                norm += want * want;
            }
        }
        EXPECT_LT(std::sqrt(diff / norm), prec.bound);
    }
}

TEST(PackedMatrix, Bf16RoundsToNearestEven) {
    EXPECT_EQ(toBf16(1.0f), 0x3f80);
    EXPECT_EQ(toBf16(std::bit_cast<float>(0x3f808000u)), 0x3f80); // tie, even stays
    EXPECT_EQ(toBf16(std::bit_cast<float>(0x3f818000u)), 0x3f82); // tie, odd rounds up
    EXPECT_EQ(toBf16(std::bit_cast<float>(0x3f808001u)), 0x3f81);
    EXPECT_TRUE(std::isnan(fromBf16(toBf16(NAN))));
    EXPECT_EQ(fromBf16(toBf16(INFINITY)), INFINITY);
}

// Panels hold every value as toBf16 rounds it, whichever path rounded it (16 at a time with
// AVX512-BF16, or one by one for a row's tail and on CPUs without it), and give it back exactly:
// subnormals, ties, an odd k and a partial panel included.
TEST(PackedMatrix, Bf16PanelsRoundTripWhatToBf16Gives) {
    const int n = 21, k = 37;
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::uint32_t> bits;
    std::vector<float> w(static_cast<std::size_t>(n) * k);
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t b = bits(rng);
        switch (i % 4) {
        case 0:
            b &= 0x807fffffu; // subnormal or zero
            break;
        case 1:
            b = (b & 0xffff0000u) | 0x8000u; // a tie
            break;
        default:
            b = (b & 0xbfffffffu) | 0x30000000u; // a normal number of moderate size
            break;
        }
        w[i] = std::bit_cast<float>(b);
    }
    std::vector<std::uint8_t> panels(bf16PanelBytes(n, k) + 64);
    auto* aligned = panels.data() + (64 - reinterpret_cast<std::uintptr_t>(panels.data()) % 64);
    packBf16Panels(w.data(), n, k, aligned);
    std::vector<float> back(w.size());
    unpackBf16Panels(aligned, n, k, back.data());
    for (std::size_t i = 0; i < w.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]),
                  std::bit_cast<std::uint32_t>(fromBf16(toBf16(w[i]))));
    }
    EXPECT_EQ(toBf16(std::bit_cast<float>(0x80000001u)), 0x8000);
    EXPECT_EQ(toBf16(std::bit_cast<float>(0x007fffffu)), 0x0000);
}

} // namespace
} // namespace parakeet::detail
