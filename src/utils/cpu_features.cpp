/*
 * Fills the feature record from the compiler's predefined target macros, so it reflects the flags
 * this build was compiled with, not the running processor.
 */
#include "utils/cpu_features.hpp"

namespace nyx {
namespace utils {

void requiredCpuFeatures(CpuFeatures& f) {
  // Resets every flag first, so values from an earlier fill of the same record do not carry over.
  f = CpuFeatures();
#if defined(__x86_64__) || defined(__i386__)
  // What this build's compiler flags require of the processor.
  f.x86_flags_known = true;
#if defined(__MMX__)
  f.mmx = true;
#endif
#if defined(__SSE__)
  f.sse = true;
#endif
#if defined(__SSE2__)
  f.sse2 = true;
#endif
#if defined(__SSE3__)
  f.sse3 = true;
#endif
#if defined(__SSSE3__)
  f.ssse3 = true;
#endif
#if defined(__SSE4_1__)
  f.sse41 = true;
#endif
#if defined(__SSE4_2__)
  f.sse42 = true;
#endif
#if defined(__AVX__)
  f.avx = true;
#endif
#if defined(__AVX2__)
  f.avx2 = true;
#endif
#endif
#if defined(__aarch64__) || defined(__ARM_NEON)
  // `__ARM_NEON` alone also sets this, whatever the x86 block did.
  f.neon = true;
#endif
}

}  // namespace utils
}  // namespace nyx
