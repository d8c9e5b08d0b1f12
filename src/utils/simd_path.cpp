/*
 * Keeps a per-thread record (thread_local, so threads never see each other's value) of the last
 * vector path a kernel reported; takeSimdPath reads it and resets it to Portable.
 */
#include "utils/simd_path.hpp"

namespace nyx {
namespace utils {

namespace {
thread_local SimdPath t_lastPath = SimdPath::Portable;
}  // namespace

const char* simdPathName(SimdPath path) noexcept {
  switch (path) {
    case SimdPath::Portable: return "portable";
    case SimdPath::Sse2: return "sse2";
    case SimdPath::Avx2: return "avx2";
    case SimdPath::Neon: return "neon";
  }
  // Reached only for a value outside the four enumerators.
  return "portable";
}

void recordSimdPath(SimdPath path) noexcept { t_lastPath = path; }

SimdPath takeSimdPath() noexcept {
  const SimdPath path = t_lastPath;
  t_lastPath = SimdPath::Portable;
  return path;
}

}  // namespace utils
}  // namespace nyx
