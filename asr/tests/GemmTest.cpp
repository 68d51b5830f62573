// Products on packed weights against a double-precision reference: every panel and row
// remainder, unaligned column ranges, accumulation, and columns outside the range left alone.

#include "Gemm.h"

#include "Engine.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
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

// An input reduced once and shared gives bit for bit what each product's own reduction gives:
// rows reduced in two uneven parts (as two threads do), one buffer rebound to a shorter k,
// unaligned column ranges, accumulation; rows of one value, of zeros and of negatives only
// (the range widened to include 0, the scale of an empty range).
TEST(PreparedRows, SharedReductionGivesTheSameBitsAsEachProduct) {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const int rows = 13;
    for (const Precision p : {Precision::Fp32, Precision::Bf16, Precision::Int8}) {
        if (!precisionSupported(p)) {
            continue;
        }
        PreparedRows prepared(p, 20, 1030);
        for (const Case& c : {Case{64, 1030, rows, 16, 64, false},
                              Case{100, 33, rows, 21, 83, true},
                              Case{40, 6, rows, 0, 40, false}}) {
            SCOPED_TRACE(std::string(precisionName(p)) + " k=" + std::to_string(c.k));
            std::vector<float> w(static_cast<std::size_t>(c.n) * c.k),
                x(static_cast<std::size_t>(rows) * c.k);
            for (auto& v : w) {
                v = dist(rng) * 0.05f;
            }
            for (int r = 0; r < rows; ++r) {
                for (int i = 0; i < c.k; ++i) {
                    const float v = dist(rng);
                    x[static_cast<std::size_t>(r) * c.k + i] = r == 0   ? 0.7f
                                                               : r == 1 ? 0.0f
                                                               : r == 2 ? -std::fabs(v) - 0.1f
                                                                        : v * static_cast<float>(r);
                }
            }
            const PackedMatrix m(w.data(), c.n, c.k, p);
            // Two products (as two threads' column shares), each reducing x itself, and the
            // same two on one prepared input.
            const int mid = (c.o0 + c.o1) / 2;
            std::vector<float> once(static_cast<std::size_t>(rows) * c.n, kSentinel);
            for (int r = 0; r < rows; ++r) {
                for (int o = c.o0; o < c.o1; ++o) {
                    once[static_cast<std::size_t>(r) * c.n + o] = 0.25f;
                }
            }
            std::vector<float> shared = once;
            m.multiply(x.data(), rows, c.o0, mid, once.data(), c.n, c.accumulate);
            m.multiply(x.data(), rows, mid, c.o1, once.data(), c.n, c.accumulate);
            prepared.bind(x.data(), rows, c.k);
            prepared.reduce(5, rows);
            prepared.reduce(0, 5);
            m.multiply(prepared, c.o0, mid, shared.data(), c.n, c.accumulate);
            m.multiply(prepared, mid, c.o1, shared.data(), c.n, c.accumulate);
            for (std::size_t i = 0; i < once.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(shared[i]),
                          std::bit_cast<std::uint32_t>(once[i]))
                    << "row " << i / c.n << " column " << i % c.n;
            }
        }
    }
}

// int8 adds the bias and applies SiLU inside the kernel: bit for bit the product followed by
// the separate pass, for column ranges with partial panels, with and without a bias, and for
// results far out on both sides of the exponential's clamps.
TEST(PackedMatrix, FusedEpilogueGivesTheBitsOfTheSeparatePass) {
    if (!precisionSupported(Precision::Int8)) {
        GTEST_SKIP() << "no AVX512-VNNI";
    }
    std::mt19937 rng(29);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const int n = 200, k = 70, rows = 13;
    std::vector<float> w(static_cast<std::size_t>(n) * k), x(static_cast<std::size_t>(rows) * k),
        bias(n);
    for (auto& v : w) {
        v = dist(rng);
    }
    for (int r = 0; r < rows; ++r) {
        // Rows of growing size: the last ones' results reach far beyond +-88.
        const float size = 0.05f * static_cast<float>(1 << (r % 8));
        for (int i = 0; i < k; ++i) {
            x[static_cast<std::size_t>(r) * k + i] = dist(rng) * size;
        }
    }
    for (auto& v : bias) {
        v = dist(rng);
    }
    const PackedMatrix m(w.data(), n, k, Precision::Int8);
    ASSERT_TRUE(m.fusesEpilogue());
    PreparedRows in(Precision::Int8, rows, k);
    in.bind(x.data(), rows, k);
    in.reduce(0, rows);
    const struct {
        int o0, o1;
        bool bias, silu;
    } cases[] = {{0, 200, true, true},
                 {5, 67, true, true},
                 {16, 193, false, true},
                 {0, 64, true, false},
                 {3, 4, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + std::to_string(c.o0) + "," + std::to_string(c.o1) + ") bias " +
                     std::to_string(c.bias) + " silu " + std::to_string(c.silu));
        std::vector<float> fused(static_cast<std::size_t>(rows) * n, kSentinel), separate = fused;
        m.multiply(
            in, c.o0, c.o1, fused.data(), n, Epilogue{c.bias ? bias.data() : nullptr, c.silu});
        m.multiply(in, c.o0, c.o1, separate.data(), n);
        biasSilu(separate.data(), rows, n, c.o0, c.o1, c.bias ? bias.data() : nullptr, c.silu);
        float largest = 0;
        for (std::size_t i = 0; i < fused.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(fused[i]),
                      std::bit_cast<std::uint32_t>(separate[i]))
                << "row " << i / n << " column " << i % n << ": " << fused[i] << " vs "
                << separate[i];
            largest = std::max(largest, std::fabs(separate[i]));
        }
        if (c.o1 - c.o0 > 100) {
            EXPECT_GT(largest, 100.0f) << "the clamps were not reached";
        }
    }
}

// The column packers give the same bytes as packing the whole matrix at once: a matrix packed
// a range of columns at a time, and one packed from its transpose; odd k, one column, partial
// panels.
TEST(Bf16Panels, ColumnPackersMatchWholeMatrixPacking) {
    if (!precisionSupported(Precision::Bf16)) {
        GTEST_SKIP() << "no AVX512-BF16";
    }
    std::mt19937 rng(13);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const struct {
        int n, k, split;
    } shapes[] = {{1, 1, 0}, {5, 7, 3}, {17, 33, 16}, {40, 64, 21}, {33, 1, 32}, {16, 126, 5}};
    const auto alignedBuffer = [](std::vector<std::uint8_t>& storage, std::size_t bytes) {
        storage.assign(bytes + 64, 0);
        return storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64);
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE("n=" + std::to_string(s.n) + " k=" + std::to_string(s.k));
        const std::size_t bytes = bf16PanelBytes(s.n, s.k);
        std::vector<float> w(static_cast<std::size_t>(s.n) * s.k), wt(w.size());
        for (auto& v : w) {
            v = dist(rng);
        }
        for (int o = 0; o < s.n; ++o) {
            for (int i = 0; i < s.k; ++i) {
                wt[static_cast<std::size_t>(i) * s.n + o] =
                    w[static_cast<std::size_t>(o) * s.k + i];
            }
        }
        std::vector<std::uint8_t> a, b, c;
        std::uint8_t* whole = alignedBuffer(a, bytes);
        std::uint8_t* ranges = alignedBuffer(b, bytes);
        std::uint8_t* transposed = alignedBuffer(c, bytes);
        packBf16Panels(w.data(), s.n, s.k, whole);
        packBf16PanelColumns(w.data(), s.k, s.split, s.n, s.k, ranges);
        packBf16PanelColumns(w.data(), s.k, 0, s.split, s.k, ranges);
        packBf16PanelColumnsTransposed(wt.data(), s.n, 0, s.n, s.k, transposed);
        EXPECT_EQ(std::memcmp(whole, ranges, bytes), 0);
        EXPECT_EQ(std::memcmp(whole, transposed, bytes), 0);
    }
}

// One kernel's attention products, each on operands given as head slices of wider rows (row
// stride ld): scores q k^T [T, T]; the band of relative-position scores q pos^T with the
// positions cached for a longer window (this window's column c is column c0 + c of pos); the
// context probs v [T, dk] into rows of stride ld. `operand` is what the kernel makes of an input
// value (bf16 rounds it), `tolerance` the relative error allowed against the sum of the terms'
// sizes.
struct AttentionKernelUnderTest {
    double (*operand)(float);
    double tolerance;
    std::function<void(const std::vector<float>& q,
                       const std::vector<float>& k,
                       int T,
                       int dk,
                       int ld,
                       float* scores)>
        scores;
    std::function<void(const std::vector<float>& q,
                       const std::vector<float>& pos,
                       int T,
                       int dk,
                       int ld,
                       int c0,
                       int maxP,
                       float* band,
                       int ldBand)>
        band;
    std::function<void(const std::vector<float>& probs,
                       const std::vector<float>& v,
                       int T,
                       int dk,
                       int ld,
                       float* ctx)>
        context;
};

// The products against a double-precision reference on the same operands, for window lengths
// that are and are not multiples of the row block (6) and the panel (16), one frame, odd head
// sizes. Nothing outside the results is written: not past a head's columns, not outside the
// band (beyond the 5 columns a row block may share), not in the 16 floats before it.
void expectAttentionProductsMatchAPlainReference(const AttentionKernelUnderTest& kernel,
                                                 unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const struct {
        int T, dk;
    } shapes[] = {{1, 1}, {1, 64}, {5, 7}, {6, 16}, {7, 33}, {17, 64}, {40, 63}, {53, 128}};
    for (const auto& s : shapes) {
        const int T = s.T, dk = s.dk, P = 2 * T - 1, ld = dk + 3;
        // Positions cached for a window 4 frames longer: this window's column c is column 4 + c.
        const int maxT = T + 4, maxP = 2 * maxT - 1, c0 = maxT - T;
        SCOPED_TRACE("T=" + std::to_string(T) + " dk=" + std::to_string(dk));
        // A panel of slack after each operand: in-place reads take whole panels.
        std::vector<float> q(static_cast<std::size_t>(T) * ld + kPanel), k(q.size()), v(q.size()),
            pos(static_cast<std::size_t>(maxP) * ld + kPanel);
        for (auto* m : {&q, &k, &v, &pos}) {
            for (auto& e : *m) {
                e = dist(rng);
            }
        }
        // a[r, :] . b[o, :] over the kernel's operands, and the sum of the terms' sizes.
        const auto reference = [&](const std::vector<float>& a,
                                   int r,
                                   const std::vector<float>& b,
                                   int o,
                                   double* size) {
            double sum = 0;
            *size = 0;
            for (int i = 0; i < dk; ++i) {
                const double t = kernel.operand(a[static_cast<std::size_t>(r) * ld + i]) *
                                 kernel.operand(b[static_cast<std::size_t>(o) * ld + i]);
                sum += t;
                *size += std::fabs(t);
            }
            return sum;
        };

        std::vector<float> scores(static_cast<std::size_t>(T) * T, kSentinel);
        kernel.scores(q, k, T, dk, ld, scores.data());
        for (int i = 0; i < T; ++i) {
            for (int j = 0; j < T; ++j) {
                double size;
                const double want = reference(q, i, k, j, &size);
                ASSERT_NEAR(scores[static_cast<std::size_t>(i) * T + j],
                            want,
                            kernel.tolerance * size + 1e-30)
                    << "score " << i << ", " << j;
            }
        }

        const std::size_t lead = 16;
        std::vector<float> band(lead + static_cast<std::size_t>(T) * P, kSentinel);
        kernel.band(q, pos, T, dk, ld, c0, maxP, band.data() + lead, P);
        for (std::size_t i = 0; i < lead; ++i) {
            ASSERT_EQ(band[i], kSentinel);
        }
        for (int i = 0; i < T; ++i) {
            for (int c = 0; c < P; ++c) {
                const float got = band[lead + static_cast<std::size_t>(i) * P + c];
                if (c >= T - 1 - i && c < 2 * T - 1 - i) {
                    double size;
                    const double want = reference(q, i, pos, c0 + c, &size);
                    ASSERT_NEAR(got, want, kernel.tolerance * size + 1e-30)
                        << "position score " << i << ", " << c;
                } else if (c < T - 1 - i - 5 || c >= 2 * T - 1 - i + 5) {
                    ASSERT_EQ(got, kSentinel) << "outside the band: " << i << ", " << c;
                }
            }
        }

        // Probabilities (non-negative rows) times v: k of the product is T.
        std::vector<float> probs(static_cast<std::size_t>(T) * T);
        for (auto& e : probs) {
            e = std::fabs(dist(rng)) / static_cast<float>(T);
        }
        std::vector<float> ctx(static_cast<std::size_t>(T) * ld, kSentinel);
        kernel.context(probs, v, T, dk, ld, ctx.data());
        for (int i = 0; i < T; ++i) {
            for (int c = 0; c < ld; ++c) {
                const float got = ctx[static_cast<std::size_t>(i) * ld + c];
                if (c >= dk) {
                    ASSERT_EQ(got, kSentinel) << "past the head: " << i << ", " << c;
                    continue;
                }
                double want = 0, size = 0;
                for (int j = 0; j < T; ++j) {
                    const double t = kernel.operand(probs[static_cast<std::size_t>(i) * T + j]) *
                                     kernel.operand(v[static_cast<std::size_t>(j) * ld + c]);
                    want += t;
                    size += std::fabs(t);
                }
                ASSERT_NEAR(got, want, kernel.tolerance * size + 1e-30)
                    << "context " << i << ", " << c;
            }
        }
    }
}

// bf16: rows rounded with roundRowsToBf16, k and the positions packed as columns, v transposed
// into panels.
TEST(Bf16Panels, AttentionProductsMatchAPlainReference) {
    if (!precisionSupported(Precision::Bf16)) {
        GTEST_SKIP() << "no AVX512-BF16";
    }
    const auto alignedBuffer = [](std::vector<std::uint8_t>& storage, std::size_t bytes) {
        storage.assign(bytes + 64, 0);
        return storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64);
    };
    const auto rounded = [](const std::vector<float>& x, int rows, int k, int ld) {
        std::vector<std::uint16_t> out(static_cast<std::size_t>(rows) * ((k + 1) / 2 * 2));
        roundRowsToBf16(x.data(), ld, rows, k, out.data(), (k + 1) / 2 * 2);
        return out;
    };
    AttentionKernelUnderTest kernel;
    kernel.operand = [](float v) { return static_cast<double>(fromBf16(toBf16(v))); };
    kernel.tolerance = 1e-5;
    kernel.scores = [&](const auto& q, const auto& k, int T, int dk, int ld, float* scores) {
        std::vector<std::uint8_t> store;
        std::uint8_t* panels = alignedBuffer(store, bf16PanelBytes(T, dk));
        packBf16PanelColumns(k.data(), ld, 0, T, dk, panels);
        bf16Product(rounded(q, T, dk, ld).data(), (dk + 1) / 2 * 2, T, panels, dk, 0, T, scores, T);
    };
    kernel.band = [&](const auto& q,
                      const auto& pos,
                      int T,
                      int dk,
                      int ld,
                      int c0,
                      int maxP,
                      float* band,
                      int ldBand) {
        std::vector<std::uint8_t> store;
        std::uint8_t* panels = alignedBuffer(store, bf16PanelBytes(maxP, dk));
        packBf16PanelColumns(pos.data(), ld, c0, c0 + 2 * T - 1, dk, panels);
        bf16RelativeBand(
            rounded(q, T, dk, ld).data(), (dk + 1) / 2 * 2, T, panels, dk, c0, band, ldBand);
    };
    kernel.context = [&](const auto& probs, const auto& v, int T, int dk, int ld, float* ctx) {
        std::vector<std::uint8_t> store;
        std::uint8_t* panels = alignedBuffer(store, bf16PanelBytes(dk, T));
        packBf16PanelColumnsTransposed(v.data(), ld, 0, dk, T, panels);
        bf16Product(rounded(probs, T, T, T).data(), (T + 1) / 2 * 2, T, panels, T, 0, dk, ctx, ld);
    };
    expectAttentionProductsMatchAPlainReference(kernel, 17);
}

// fp32 (int8's attention): k and the positions packed as columns, v read in place, so that a
// partial last panel of a head reads the next head's values and must not store them.
TEST(Fp32Columns, AttentionProductsMatchAPlainReference) {
    if (!cpuFeatures().avx512f) {
        GTEST_SKIP() << "no AVX-512";
    }
    AttentionKernelUnderTest kernel;
    kernel.operand = [](float v) { return static_cast<double>(v); };
    kernel.tolerance = 1e-6;
    kernel.scores = [](const auto& q, const auto& k, int T, int dk, int ld, float* scores) {
        std::vector<float> panels(fp32PanelFloats(T, dk));
        packFp32PanelColumns(k.data(), ld, 0, T, dk, panels.data());
        fp32Product(q.data(), ld, T, fp32Panels(panels.data(), dk), dk, 0, T, scores, T);
    };
    kernel.band = [](const auto& q,
                     const auto& pos,
                     int T,
                     int dk,
                     int ld,
                     int c0,
                     int maxP,
                     float* band,
                     int ldBand) {
        std::vector<float> panels(fp32PanelFloats(maxP, dk));
        packFp32PanelColumns(pos.data(), ld, c0, c0 + 2 * T - 1, dk, panels.data());
        fp32RelativeBand(q.data(), ld, T, fp32Panels(panels.data(), dk), dk, c0, band, ldBand);
    };
    kernel.context = [](const auto& probs, const auto& v, int T, int dk, int ld, float* ctx) {
        const Fp32Columns inPlace{v.data(), static_cast<std::size_t>(ld), kPanel};
        fp32Product(probs.data(), T, T, inPlace, T, 0, dk, ctx, ld);
    };
    expectAttentionProductsMatchAPlainReference(kernel, 23);
}

// The fp32 kernel over a range of columns that starts inside a panel, into a buffer whose first
// column is the range's first: the same bits as the whole product's, nothing past the range.
TEST(Fp32Columns, AColumnRangeGivesTheWholeProductsColumns) {
    if (!cpuFeatures().avx512f) {
        GTEST_SKIP() << "no AVX-512";
    }
    std::mt19937 rng(31);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const int rows = 13, n = 45, k = 37, o0 = 3;
    std::vector<float> x(static_cast<std::size_t>(rows) * k), w(static_cast<std::size_t>(n) * k);
    for (auto* m : {&x, &w}) {
        for (auto& e : *m) {
            e = dist(rng);
        }
    }
    std::vector<float> panels(fp32PanelFloats(n, k));
    packFp32PanelColumns(w.data(), k, 0, n, k, panels.data());
    std::vector<float> whole(static_cast<std::size_t>(rows) * n, kSentinel), part = whole;
    fp32Product(x.data(), k, rows, fp32Panels(panels.data(), k), k, 0, n, whole.data(), n);
    fp32Product(x.data(), k, rows, fp32Panels(panels.data(), k), k, o0, n, part.data(), n);
    for (int r = 0; r < rows; ++r) {
        for (int o = 0; o < n; ++o) {
            const float got = part[static_cast<std::size_t>(r) * n + o];
            if (o < n - o0) {
                ASSERT_EQ(got, whole[static_cast<std::size_t>(r) * n + o + o0]) << r << ", " << o;
            } else {
                ASSERT_EQ(got, kSentinel) << "past the range: " << r << ", " << o;
            }
        }
    }
}

} // namespace
} // namespace parakeet::detail
