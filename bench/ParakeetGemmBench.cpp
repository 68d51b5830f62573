// The engine's weight products on the real v3 shapes, own packed kernels against oneDNN's matmul
// with pre-packed weights and against OpenBLAS sgemm (random data):
//   parakeet-gemm-bench [--threads N] [--repeat R] [--rows M,M,...]
// The engine's thread pool splits output columns as the engine does; oneDNN runs on its
// own OpenMP threads with the same count. Times are the best of R runs per product, in
// microseconds; rows 125 is 10 s of audio offline, 50 a streaming window, 1 and 4 the decoder's
// joint.

#include "Gemm.h"
#include "ThreadPool.h"

#include <algorithm>
#include <cblas.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using parakeet::Precision;
using parakeet::detail::kPanel;
using parakeet::detail::PackedMatrix;
using parakeet::detail::ThreadPool;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double bestMicros(int repeat, const std::function<void()>& fn) {
    fn(); // warm up (pages, caches)
    std::vector<double> t;
    for (int r = 0; r < repeat; ++r) {
        const double s = now();
        fn();
        t.push_back((now() - s) * 1e6);
    }
    std::sort(t.begin(), t.end());
    return t.front(); // the least disturbed run: other programs share the cores
}

// Runs fn(o0, o1) on the engine's thread pool over [0, n), split on panel boundaries as the
// engine splits its products.
void splitColumns(ThreadPool& pool, int n, const std::function<void(int, int)>& fn) {
    pool.parallelFor(n, kPanel, fn);
}

struct Shape {
    const char* name;
    int n, k;
};

class DnnlMatmul {
public:
    DnnlMatmul(dnnl::engine& eng, int m, int n, int k, const float* w, bool int8)
        : m_eng(eng) {
        using dt = dnnl::memory::data_type;
        using tag = dnnl::memory::format_tag;
        const dt srcType = int8 ? dt::s8 : dt::bf16;
        const dt wType = int8 ? dt::s8 : dt::bf16;
        dnnl::memory::desc src({m, k}, srcType, tag::ab);
        dnnl::memory::desc wAny({k, n}, wType, tag::any);
        dnnl::memory::desc dst({m, n}, dt::f32, tag::ab);
        dnnl::primitive_attr attr;
        if (int8) {
            attr.set_output_scales(2, std::vector<float>(static_cast<std::size_t>(n), 0.01f));
        }
        dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, wAny, dst), attr, eng);
        m_prim = dnnl::matmul(pd);
        m_src = dnnl::memory(src, eng);
        m_dst = dnnl::memory(dst, eng);
        m_w = dnnl::memory(pd.weights_desc(), eng);
        std::memset(m_src.get_data_handle(), 0, src.get_size());
        // Weights given as [n, k] row-major, i.e. [k, n] with strides (1, k).
        dnnl::memory::desc plain({k, n}, dt::f32, dnnl::memory::dims{1, k});
        dnnl::memory wf(plain, eng, const_cast<float*>(w));
        dnnl::stream s(eng);
        if (int8) {
            dnnl::memory::desc plain8({k, n}, dt::s8, dnnl::memory::dims{1, k});
            std::vector<std::int8_t> q(static_cast<std::size_t>(n) * k);
            for (std::size_t i = 0; i < q.size(); ++i) {
                q[i] = static_cast<std::int8_t>(std::clamp(w[i] * 1000.0f, -127.0f, 127.0f));
            }
            dnnl::memory w8(plain8, eng, q.data());
            dnnl::reorder(w8, m_w).execute(s, w8, m_w);
        } else {
            dnnl::reorder(wf, m_w).execute(s, wf, m_w);
        }
        s.wait();
    }
    void run() {
        dnnl::stream s(m_eng);
        m_prim.execute(s, {{DNNL_ARG_SRC, m_src}, {DNNL_ARG_WEIGHTS, m_w}, {DNNL_ARG_DST, m_dst}});
        s.wait();
    }

private:
    dnnl::engine& m_eng;
    dnnl::matmul m_prim;
    dnnl::memory m_src, m_w, m_dst;
};

} // namespace

int main(int argc, char** argv) {
    int threads = 2, repeat = 9;
    std::vector<int> rowsList{1, 4, 50, 125};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (a == "--rows" && i + 1 < argc) {
            rowsList.clear();
            std::string list = argv[++i];
            for (std::size_t p = 0; p < list.size();) {
                std::size_t q = list.find(',', p);
                rowsList.push_back(std::atoi(list.substr(p, q - p).c_str()));
                p = q == std::string::npos ? list.size() : q + 1;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--threads N] [--repeat R] [--rows M,...]\n", argv[0]);
            return 2;
        }
    }
    // AMX is enabled explicitly: oneDNN 2.6 leaves it off unless asked.
    dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx512_core_amx);
    omp_set_num_threads(threads);
    dnnl::engine eng(dnnl::engine::kind::cpu, 0);
    ThreadPool pool(threads);
    // Each of the pool's threads makes single-threaded OpenBLAS calls, as the engine does.
    openblas_set_num_threads(1);
    std::printf("cpu: %s; threads %d; oneDNN %d.%d\n",
                parakeet::cpuFeatureSummary().c_str(),
                threads,
                dnnl::version()->major,
                dnnl::version()->minor);
    const std::vector<Shape> shapes{{"ff1 4096x1024", 4096, 1024},
                                    {"ff2 1024x4096", 1024, 4096},
                                    {"att 1024x1024", 1024, 1024},
                                    {"pw1 2048x1024", 2048, 1024},
                                    {"joint 8198x640", 8198, 640}};
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    const bool bf16 = parakeet::precisionSupported(Precision::Bf16);
    const bool int8 = parakeet::precisionSupported(Precision::Int8);
    std::printf("%-16s %5s %10s %10s %10s %10s %10s  (us, best of %d)\n",
                "shape",
                "rows",
                "openblas",
                "own-bf16",
                "dnnl-bf16",
                "own-int8",
                "dnnl-int8",
                repeat);
    for (const Shape& sh : shapes) {
        std::vector<float> w(static_cast<std::size_t>(sh.n) * sh.k);
        for (auto& v : w) {
            v = dist(rng);
        }
        PackedMatrix f32(w.data(), sh.n, sh.k, Precision::Fp32);
        PackedMatrix b16 =
            bf16 ? PackedMatrix(w.data(), sh.n, sh.k, Precision::Bf16) : PackedMatrix();
        PackedMatrix i8 =
            int8 ? PackedMatrix(w.data(), sh.n, sh.k, Precision::Int8) : PackedMatrix();
        for (int m : rowsList) {
            std::vector<float> x(static_cast<std::size_t>(m) * sh.k),
                y(static_cast<std::size_t>(m) * sh.n);
            for (auto& v : x) {
                v = dist(rng);
            }
            const auto own = [&](const PackedMatrix& pm) {
                return bestMicros(repeat, [&] {
                    splitColumns(pool, sh.n, [&](int o0, int o1) {
                        pm.multiply(x.data(), m, o0, o1, y.data(), sh.n);
                    });
                });
            };
            const double tBlas = own(f32);
            const double tB = bf16 ? own(b16) : -1;
            const double tI = int8 ? own(i8) : -1;
            double tDb = -1, tDi = -1;
            if (bf16) {
                DnnlMatmul mm(eng, m, sh.n, sh.k, w.data(), false);
                tDb = bestMicros(repeat, [&] { mm.run(); });
            }
            if (int8) {
                DnnlMatmul mm(eng, m, sh.n, sh.k, w.data(), true);
                tDi = bestMicros(repeat, [&] { mm.run(); });
            }
            std::printf("%-16s %5d %10.0f %10.0f %10.0f %10.0f %10.0f\n",
                        sh.name,
                        m,
                        tBlas,
                        tB,
                        tDb,
                        tI,
                        tDi);
        }
    }
    return 0;
}
