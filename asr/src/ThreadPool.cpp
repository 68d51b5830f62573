#include "ThreadPool.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace parakeet::detail {

namespace {

// About 30-60 microseconds of polling before a thread sleeps.
constexpr int kSpins = 1000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace

ThreadPool::ThreadPool(int threads)
    : m_size(std::max(1, threads)) {
    m_workers.reserve(static_cast<std::size_t>(m_size - 1));
    for (int part = 1; part < m_size; ++part) {
        m_workers.emplace_back([this, part] { work(part); });
    }
}

ThreadPool::~ThreadPool() {
    m_stop.store(true, std::memory_order_release);
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    m_generation.notify_all();
    for (auto& worker : m_workers) {
        worker.join();
    }
}

void ThreadPool::runJob(Job job, void* ctx) {
    m_job = job;
    m_ctx = ctx;
    m_pending.store(m_size - 1, std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    job(ctx, 0, m_size);
    for (int spin = 0; spin < kSpins; ++spin) {
        if (m_pending.load(std::memory_order_acquire) == 0) {
            return;
        }
        relax();
    }
    for (int left = m_pending.load(std::memory_order_acquire); left != 0;
         left = m_pending.load(std::memory_order_acquire)) {
        m_pending.wait(left, std::memory_order_acquire);
    }
}

void ThreadPool::work(int part) {
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t generation = m_generation.load(std::memory_order_acquire);
        for (int spin = 0; spin < kSpins && generation == seen; ++spin) {
            relax();
            generation = m_generation.load(std::memory_order_acquire);
        }
        while (generation == seen) {
            m_generation.wait(seen, std::memory_order_acquire);
            generation = m_generation.load(std::memory_order_acquire);
        }
        seen = generation;
        if (m_stop.load(std::memory_order_acquire)) {
            return;
        }
        m_job(m_ctx, part, m_size);
        if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            m_pending.notify_one();
        }
    }
}

} // namespace parakeet::detail
