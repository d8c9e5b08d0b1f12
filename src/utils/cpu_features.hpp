#pragma once
// Processor features the library is built for. Fixed at build time; nothing
// is probed at run time.

namespace nyx {
namespace utils {

struct CpuFeatures {
  // Whether the x86 feature flags below are known (false on 64-bit ARM).
  bool x86_flags_known = false;
  bool mmx = false;
  bool sse = false;
  bool sse2 = false;
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  // Further flags of the record that no check reads.
  bool avx = false;
  bool avx2 = false;
  bool neon = false;
};

// Fills the record with the values of the processor family of this build:
// on 64-bit ARM the first flag and every x86 flag are false.
void requiredCpuFeatures(CpuFeatures& features);

}  // namespace utils
}  // namespace nyx
