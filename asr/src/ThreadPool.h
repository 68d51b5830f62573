#pragma once

// A small fixed set of compute threads for one session. The calling thread is part 0 and takes its
// share of every job, so a pool of N threads starts N - 1 workers. Workers spin briefly after a
// job (the next one usually follows within microseconds) and then sleep on a futex: an idle
// session costs nothing, which matters on a machine with two cores.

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

    // Splits [0, n) into one contiguous range per thread, with boundaries on multiples of
    // `align`, and calls fn(begin, end) for every non-empty range.
    template <typename Fn>
    void parallelFor(int n, int align, Fn&& fn) {
        if (m_size == 1 || n <= align) {
            if (n > 0) {
                fn(0, n);
            }
            return;
        }
        run([&](int part, int parts) {
            const int begin = split(n, align, part, parts), end = split(n, align, part + 1, parts);
            if (begin < end) {
                fn(begin, end);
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
