#pragma once
// Which instruction-set path the vector kernels take, so that tests can check
// the vector code was both compiled in and used.
//
// A kernel picks its path at compile time from kSimdPath (or at run time, for
// an optional wider x86 path) and calls recordSimdPath() with the path it ran.
// A test runs the kernel, then checks takeSimdPath() == SimdPath::Neon on
// aarch64 (kSimdPath on other targets).

namespace nyx {
namespace utils {

enum class SimdPath { Portable, Sse2, Avx2, Neon };

// The baseline vector path this build compiles in.
#if defined(__aarch64__) && defined(__ARM_NEON)
inline constexpr SimdPath kSimdPath = SimdPath::Neon;
#elif defined(__SSE2__)
inline constexpr SimdPath kSimdPath = SimdPath::Sse2;
#else
inline constexpr SimdPath kSimdPath = SimdPath::Portable;
#endif

// "portable", "sse2", "avx2" or "neon".
const char* simdPathName(SimdPath path) noexcept;

// Per-thread record of the path the calling thread's last kernel took.
void recordSimdPath(SimdPath path) noexcept;
// Returns the recorded path and clears the record (Portable when nothing was
// recorded since the last call).
SimdPath takeSimdPath() noexcept;

}  // namespace utils
}  // namespace nyx
