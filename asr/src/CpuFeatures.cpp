/*
 * Reports which AVX-512 and AMX extensions the CPU has and the operating system has enabled
 * register state for, and names them as text. detect checks CPUID leaf 1 for OSXSAVE, reads XCR0
 * with xgetbv, then reads the feature bits from leaf 7 subleaves 0 and 1. cpuFeatures runs detect
 * once and keeps the result. Off x86-64, every flag stays false.
 */
#include "CpuFeatures.h"

#if defined(__x86_64__)
#include <cpuid.h>
#define PARAKEET_X86 1
#endif

namespace parakeet::detail {

namespace {

CpuFeatures detect() {
    CpuFeatures f;
#if PARAKEET_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    // xgetbv may only run when OSXSAVE is set, so without it all flags stay false.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) { // OSXSAVE
        return f;
    }
    unsigned xlo = 0, xhi = 0;
    __asm__ volatile("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    const std::uint64_t xcr0 = (static_cast<std::uint64_t>(xhi) << 32) | xlo;
    const bool zmmState = (xcr0 & 0xE6) == 0xE6; // SSE, AVX, opmask, ZMM upper halves
    const bool tileState = (xcr0 & 0x60000) == 0x60000;
    // Leaf 7 must exist before it is queried.
    if (__get_cpuid_max(0, nullptr) < 7) {
        return f;
    }
    __cpuid_count(7, 0, a, b, c, d);
    f.avx512f = zmmState && (b & (1u << 16));
    // Each flag also needs the flags it builds on, so a set flag implies its prerequisites.
    f.avx512bw = f.avx512f && (b & (1u << 30));
    f.avx512vl = f.avx512f && (b & (1u << 31));
    f.avx512vnni = f.avx512bw && f.avx512vl && (c & (1u << 11));
    f.amxBf16 = tileState && (d & (1u << 22)) && (d & (1u << 24));
    f.amxInt8 = tileState && (d & (1u << 25)) && (d & (1u << 24));
    unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
    __cpuid_count(7, 1, a1, b1, c1, d1);
    f.avx512bf16 = f.avx512bw && f.avx512vl && (a1 & (1u << 5));
#endif
    return f;
}

} // namespace

const CpuFeatures& cpuFeatures() {
    // A function-local static is initialised exactly once, even when the first calls come from
    // several threads at once.
    static const CpuFeatures features = detect();
    return features;
}

std::string CpuFeatures::describe() const {
    std::string s;
    const auto add = [&](bool on, const char* name) {
        if (on) {
            s += (s.empty() ? "" : " ") + std::string(name);
        }
    };
    add(avx512f, "avx512f");
    add(avx512bf16, "avx512_bf16");
    add(avx512vnni, "avx512_vnni");
    add(amxBf16, "amx_bf16");
    add(amxInt8, "amx_int8");
    // avx512bw and avx512vl are left out of the text.
    return s.empty() ? "none of avx512f/bf16/vnni/amx" : s;
}

} // namespace parakeet::detail
