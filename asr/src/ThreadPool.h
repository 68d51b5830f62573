#pragma once

// A small fixed set of compute threads for one session. The calling thread is part 0 and takes its
// share of every job, so a pool of N threads starts N - 1 workers. Workers spin briefly after a
// job (the next one usually follows within microseconds) and then sleep on a futex: an idle
// session costs nothing, which matters on a machine with two cores.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace parakeet::detail {

class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return m_size; }

    // Calls fn(part, parts) once on every thread of the pool and returns when all have returned.
    template <typename Fn>
    void run(Fn&& fn) {
        if (m_size == 1) {
            fn(0, 1);
            return;
        }
        runJob([](void* ctx, int part, int parts) { (*static_cast<Fn*>(ctx))(part, parts); }, &fn);
    }

    // Splits [0, n) into contiguous ranges with boundaries on multiples of `align` and calls
    // fn(begin, end) for each, on the pool's threads: a few ranges per thread, taken in order from
    // a shared counter, so that a thread slowed down by another program takes fewer of them
    // instead of the others waiting for it at the end. A thread may get several ranges; results
    // must not depend on where the ranges start.
    template <typename Fn>
    void parallelFor(int n, int align, Fn&& fn) {
        if (m_size == 1 || n <= align) {
            if (n > 0) {
                fn(0, n);
            }
            return;
        }
        const int blocks = (n + align - 1) / align;
        const int step = std::max(1, blocks / (m_size * kRangesPerThread));
        std::atomic<int> next{0};
        run([&](int, int) {
            for (int b = next.fetch_add(step, std::memory_order_relaxed); b < blocks;
                 b = next.fetch_add(step, std::memory_order_relaxed)) {
                fn(b * align, std::min(n, (b + step) * align));
            }
        });
    }

    // Start of range `part` of `parts` over [0, n), rounded to a multiple of `align`.
    static int split(int n, int align, int part, int parts) {
        if (part >= parts) {
            return n;
        }
        const long long blocks = (static_cast<long long>(n) + align - 1) / align;
        const long long b = blocks * part / parts;
        return static_cast<int>(std::min<long long>(b * align, n));
    }

private:
    static constexpr int kRangesPerThread = 4;
    using Job = void (*)(void* ctx, int part, int parts);
    void runJob(Job job, void* ctx);
    void work(int part);

    int m_size;
    std::vector<std::thread> m_workers;
    std::atomic<std::uint32_t> m_generation{0};
    std::atomic<int> m_pending{0};
    std::atomic<bool> m_stop{false};
    Job m_job = nullptr;
    void* m_ctx = nullptr;
};

} // namespace parakeet::detail
