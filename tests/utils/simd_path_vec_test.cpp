/*
 * Tests the SIMD path record. kSimdPath, fixed at build time, matches the target: NEON on aarch64
 * and SSE2 on x86-64. simdPathName maps each path to a fixed string. recordSimdPath and
 * takeSimdPath keep one value per thread, and a take consumes it, so the next take gives Portable.
 * On NEON builds the vector intrinsics are also checked against scalar arithmetic.
 */
#include "utils/simd_path.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

using nyx::utils::kSimdPath;
using nyx::utils::recordSimdPath;
using nyx::utils::SimdPath;
using nyx::utils::simdPathName;
using nyx::utils::takeSimdPath;

TEST(SimdPathTest, BuildCompilesTheTargetsVectorPath) {
#if defined(__aarch64__)
  EXPECT_EQ(kSimdPath, SimdPath::Neon);
  EXPECT_STREQ(simdPathName(kSimdPath), "neon");
#elif defined(__x86_64__)
  EXPECT_EQ(kSimdPath, SimdPath::Sse2);
  EXPECT_STREQ(simdPathName(kSimdPath), "sse2");
#else
  GTEST_SKIP() << "no vector path on this target";
#endif
}

TEST(SimdPathTest, RecordIsTakenOnceAndPerThread) {
  // With nothing recorded, a take gives Portable.
  EXPECT_EQ(takeSimdPath(), SimdPath::Portable);
  recordSimdPath(SimdPath::Neon);
  SimdPath seenByOther = SimdPath::Neon;
  // Another thread does not see this thread's record.
  std::thread([&] { seenByOther = takeSimdPath(); }).join();
  EXPECT_EQ(seenByOther, SimdPath::Portable);
  EXPECT_EQ(takeSimdPath(), SimdPath::Neon);
  EXPECT_EQ(takeSimdPath(), SimdPath::Portable);
}

TEST(SimdPathTest, Names) {
  EXPECT_STREQ(simdPathName(SimdPath::Portable), "portable");
  EXPECT_STREQ(simdPathName(SimdPath::Sse2), "sse2");
  EXPECT_STREQ(simdPathName(SimdPath::Avx2), "avx2");
  EXPECT_STREQ(simdPathName(SimdPath::Neon), "neon");
}

#if defined(__aarch64__) && defined(__ARM_NEON)
// The emulator runs NEON lane operations exactly: widening multiply-add,
// saturating narrow and a lane rotation, each checked lane by lane against
// plain arithmetic.
TEST(SimdPathTest, NeonLanesMatchScalarArithmetic) {
  // Worked lanes: lane 7 gives 255*255+255 = 65280, which still fits 16 bits, and 65280>>4 = 4080
  // saturates to 255 when narrowed; lane 0 gives 0.
  const std::array<std::uint8_t, 8> a{0, 1, 17, 100, 128, 200, 254, 255};
  const std::array<std::uint8_t, 8> b{255, 3, 9, 100, 2, 200, 1, 255};
  const uint16x8_t prod = vmull_u8(vld1_u8(a.data()), vld1_u8(b.data()));
  const uint16x8_t sum = vaddq_u16(prod, vmovl_u8(vld1_u8(a.data())));
  const uint8x8_t narrowed = vqmovn_u16(vshrq_n_u16(sum, 4));
  // Extracting 3 lanes from sum joined with itself rotates it, so lane i holds sum[(i+3) % 8].
  const uint16x8_t rotated = vextq_u16(sum, sum, 3);
  std::array<std::uint16_t, 8> sumLanes{}, rotLanes{};
  std::array<std::uint8_t, 8> narrowLanes{};
  vst1q_u16(sumLanes.data(), sum);
  vst1q_u16(rotLanes.data(), rotated);
  vst1_u8(narrowLanes.data(), narrowed);
  for (int i = 0; i < 8; ++i) {
    const unsigned s = static_cast<unsigned>(a[i]) * b[i] + a[i];
    EXPECT_EQ(sumLanes[i], s) << "lane " << i;
    EXPECT_EQ(narrowLanes[i], (s >> 4) > 255 ? 255u : (s >> 4)) << "lane " << i;
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(rotLanes[i], sumLanes[(i + 3) % 8]) << "lane " << i;
  }
}
#endif
