#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace parakeet::test {

template <typename T>
std::vector<T> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::copy(bytes.begin(),
              bytes.begin() + static_cast<std::ptrdiff_t>(out.size() * sizeof(T)),
              reinterpret_cast<char*>(out.data()));
    return out;
}

// [rows, cols] row-major -> [cols, rows]
inline std::vector<float> transpose(const std::vector<float>& a, int rows, int cols) {
    std::vector<float> t(a.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            t[static_cast<std::size_t>(c) * rows + r] = a[static_cast<std::size_t>(r) * cols + c];
        }
    }
    return t;
}

// Compares `actual` (rows x cols, row stride `stride`) with the first rows of `expected`
// (row stride `expectedStride`): |a - e| <= abs + rel * |e|.
inline ::testing::AssertionResult near(const char* what,
                                       const float* actual,
                                       int rows,
                                       int cols,
                                       const std::vector<float>& expected,
                                       int expectedStride,
                                       double abs,
                                       double rel = 0) {
    double worst = 0;
    int worstR = -1, worstC = -1;
    if (static_cast<std::size_t>(rows - 1) * expectedStride + cols > expected.size()) {
        return ::testing::AssertionFailure() << what << ": expected data too short";
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double e = expected[static_cast<std::size_t>(r) * expectedStride + c];
            const double a = actual[static_cast<std::size_t>(r) * cols + c];
            const double excess = std::fabs(a - e) - (abs + rel * std::fabs(e));
            if (!(excess <= 0) && (worstR < 0 || excess > worst || std::isnan(a))) {
                worst = std::isnan(a) ? INFINITY : excess;
                worstR = r;
                worstC = c;
            }
        }
    }
    if (worstR < 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << what << ": [" << worstR << "," << worstC
           << "] = " << actual[static_cast<std::size_t>(worstR) * cols + worstC] << ", expected "
           << expected[static_cast<std::size_t>(worstR) * expectedStride + worstC] << " (abs "
           << abs << ", rel " << rel << ")";
}

} // namespace parakeet::test
