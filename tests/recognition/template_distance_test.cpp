/*
 * Tests TemplateDistance by building an in-memory stream record per template (begin label, large
 * row, zeroed small row, end label) and loading it through the method's own load into a storage.
 * The checks cover int4 distances on every kernel path this machine runs, float32 distances
 * against the search kernel, cast failures on foreign or null templates, verification through an
 * ROC curve, clone reference counting, and a template with no chunk. PathGuard puts back the
 * kernel path that was set before a test changed it.
 */
#include "recognition/template_distance.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "recognition/recognition_methods.hpp"
#include "recognition/search_tasks.hpp"
#include "support/memory_streams.hpp"
#include "utils/error.hpp"

using namespace zorb::lumivex;
using lumivex_test::MemorySource;
using nyx::utils::rassert::Error;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The full message of a failed cast, compared whole against e.what().
const char kCastError[] =
    "Assertion 'result->end_label_storage == END_LABEL' failed (cast error: got wrong template ), error code: "
    "0x2b086de7.";

// Runs f and returns the Error it throws; if nothing throws, it returns code 0 with "<no throw>",
// so a code expectation fails instead of the test aborting.
template <class F>
Error errorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return Error(0u, "<no throw>");
}

// Appends v's four bytes in host byte order, the order the HostLayout reader in load expects.
void putLabel(Bytes& b, std::uint32_t v) {
  const std::size_t at = b.size();
  b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}

// One stream record of M: the given large row, a zero small row.
template <class M>
Bytes record(const Bytes& large) {
  Bytes b;
  putLabel(b, M::BEGIN_LABEL);
  b.insert(b.end(), large.begin(), large.end());
  b.insert(b.end(), M::SMALL_ROW_BYTES, 0);
  putLabel(b, M::END_LABEL);
  return b;
}

template <class M>
std::unique_ptr<typename M::Storage> makeStorage() {
  return std::make_unique<typename M::Storage>(M::FEATURE_SIZE * 8, M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE);
}

// The caller owns the template that M::load returns; its row lies in a chunk of storage.
template <class M>
std::unique_ptr<M> load(const Bytes& large, typename M::Storage& storage) {
  MemorySource source(record<M>(large));
  nyx::utils::binaryio::HostLayout host;
  return std::unique_ptr<M>(M::load(host, source, storage, false));
}

// n floats as raw bytes: head fills the first values, the rest are zero; head must not be longer
// than n.
Bytes floatRow(std::size_t n, const std::vector<float>& head) {
  std::vector<float> v(n, 0.f);
  for (std::size_t i = 0; i < head.size(); ++i) v[i] = head[i];
  Bytes b(n * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Every kernel path this machine runs, portable first.
std::vector<DistanceKernelPath> availablePaths() {
  std::vector<DistanceKernelPath> out;
  for (auto p : {DistanceKernelPath::Portable, DistanceKernelPath::Ssse3, DistanceKernelPath::Avx2,
                 DistanceKernelPath::Neon, DistanceKernelPath::Avx512})
    if (distanceKernelPathAvailable(p)) out.push_back(p);
  return out;
}

// Saves the current path on construction and restores it on destruction, so later tests start on
// the path that was set before.
struct PathGuard {
  DistanceKernelPath saved = distanceKernelPath();
  ~PathGuard() { setDistanceKernelPath(saved); }
};

}  // namespace

TEST(TemplateDistanceTest, Int4DistancesOfLoadedTemplates) {
  using M = methods::method10v30;
  using D = TemplateDistance<M>;
  struct Case {
    Bytes a, b;
    double expected;
  };
  // Byte 17 differs only in its low nibble: 7 against 0x9, which is -7, so the difference is 14
  // and the distance is 196.
  Bytes seven(M::LARGE_ROW_BYTES, 0x00), minusSeven(M::LARGE_ROW_BYTES, 0x00);
  seven[17] = 0x07;
  minusSeven[17] = 0x09;  // -7 in the low nibble
  // 7 against -7 gives 196 per nibble, and 100352 / 196 = 512 nibbles, a 256-byte row; 0x87 gives
  // (-8)² + 7² = 113.
  const std::vector<Case> cases = {
      {seven, minusSeven, 196},
      {Bytes(M::LARGE_ROW_BYTES, 0x77), Bytes(M::LARGE_ROW_BYTES, 0x99), 100352},
      {Bytes(1, 0x87), Bytes(1, 0x00), 113},  // -8 high, 7 low, the rest 0
  };
  PathGuard guard;
  for (auto path : availablePaths()) {
    ASSERT_TRUE(setDistanceKernelPath(path));
    for (const Case& c : cases) {
      // Short rows are padded with zero bytes to the full large-row width before loading.
      Bytes a = c.a, b = c.b;
      a.resize(M::LARGE_ROW_BYTES, 0);
      b.resize(M::LARGE_ROW_BYTES, 0);
      auto storage = makeStorage<M>();
      auto ta = load<M>(a, *storage), tb = load<M>(b, *storage);
      // Both argument orders must give the same value on every path.
      EXPECT_EQ(D::distance(ta.get(), tb.get()), c.expected) << distanceKernelPathName(path);
      EXPECT_EQ(D::distance(tb.get(), ta.get()), c.expected) << distanceKernelPathName(path);
    }
  }
}

TEST(TemplateDistanceTest, Float32DistanceIsSymmetricAndExact) {
  using M = methods::method6;
  auto storage = makeStorage<M>();
  // (3, 4) against the zero row: 9 + 16 = 25.
  auto a = load<M>(floatRow(128, {3, 4}), *storage);
  auto z = load<M>(floatRow(128, {}), *storage);
  EXPECT_EQ(TemplateDistance<M>::distance(a.get(), z.get()), 25.0);
  EXPECT_EQ(TemplateDistance<M>::distance(z.get(), a.get()), 25.0);

  // Random rows: the same bits both ways and as the search kernel gives them.
  std::vector<float> ra(128), rb(128);
  for (int i = 0; i < 128; ++i) {
    ra[i] = std::sin(0.37f * i) * 1.7f;
    rb[i] = std::cos(0.11f * i) * 0.9f;
  }
  auto ta = load<M>(floatRow(128, ra), *storage), tb = load<M>(floatRow(128, rb), *storage);
  const double ab = TemplateDistance<M>::distance(ta.get(), tb.get());
  EXPECT_EQ(ab, TemplateDistance<M>::distance(tb.get(), ta.get()));
  // The template distance equals the search kernel's float result widened to double, with no
  // separate rounding.
  EXPECT_EQ(ab, double(squaredDistanceFloat32(ra.data(), rb.data(), 128)));
}

TEST(TemplateDistanceTest, ForeignOrNullTemplateFailsTheCast) {
  using M = methods::method10v30;
  using F = methods::method9v30mask;
  auto ms = makeStorage<M>();
  auto fs = makeStorage<F>();
  auto t = load<M>(Bytes(M::LARGE_ROW_BYTES, 0), *ms);
  auto foreign = load<F>(Bytes(F::LARGE_ROW_BYTES, 0), *fs);
  // A foreign method on either side and null on either side all fail with the same cast code and
  // message.
  for (auto pair : std::vector<std::pair<const Template*, const Template*>>{
           {foreign.get(), t.get()}, {t.get(), foreign.get()}, {nullptr, t.get()}, {t.get(), nullptr}}) {
    const Error e = errorOf([&] { TemplateDistance<M>::distance(pair.first, pair.second); });
    EXPECT_EQ(e.code, 0x2b086de7u);
    EXPECT_STREQ(e.what(), kCastError);
  }
  util::ROCCurve roc;
  // This curve serves only to let verify reach the cast.
  roc.fromValues({0, 0.1f, 0.5f, 0.5f, 1000, 0.2f, 0.6f, 0.6f});
  EXPECT_EQ(errorOf([&] { TemplateDistance<M>::verify(t.get(), foreign.get(), roc); }).code, 0x2b086de7u);
  EXPECT_EQ(errorOf([&] { TemplateDistance<M>::clone(foreign.get()); }).code, 0x2b086de7u);
  EXPECT_EQ(errorOf([&] { TemplateDistance<M>::clone(nullptr); }).code, 0x2b086de7u);
}

TEST(TemplateDistanceTest, VerificationMapsOneDistanceThroughTheCurve) {
  using M = methods::method6v6;  // 230 repetitions
  auto storage = makeStorage<M>();
  Bytes ra(M::LARGE_ROW_BYTES, 0x00);
  // The first byte holds two nibbles of 3 against 0, so the distance is 9 + 9 = 18.
  ra[0] = 0x33;  // 3, 3 against 0, 0 -> 18
  auto a = load<M>(ra, *storage), b = load<M>(Bytes(M::LARGE_ROW_BYTES, 0), *storage);
  ASSERT_EQ(TemplateDistance<M>::REPEAT_COUNT, 230);

  util::ROCCurve roc;
  roc.fromValues({0, 0.1f, 0.5f, 0.5f, 100, 0.3f, 0.7f, 0.1f});
  const ROCCurvePoint p = TemplateDistance<M>::verify(a.get(), b.get(), roc);
  // verify reports the distance of the single comparison together with the curve's point at that
  // distance.
  const ROCCurvePoint q = roc.pointByDistance(18.0);
  EXPECT_EQ(p.distance, 18.0);
  EXPECT_EQ(p.far, q.far);
  EXPECT_EQ(p.frr, q.frr);
  EXPECT_EQ(p.score, q.score);

  util::ROCCurve high;
  high.fromValues({0, 1.2f, 0.5f, 0.5f, 100, 1.2f, 0.5f, 0.5f});
  // With this curve, the far reported at distance 18 is 1.0.
  EXPECT_EQ(TemplateDistance<M>::verify(a.get(), b.get(), high).far, 1.0);
}

TEST(TemplateDistanceTest, CloneSharesTheRowAndOutlivesItsSource) {
  using M = methods::method10v30;
  auto storage = makeStorage<M>();
  Bytes r(M::LARGE_ROW_BYTES, 0);
  r[3] = 0x05;
  auto src = load<M>(r, *storage);
  auto zero = load<M>(Bytes(M::LARGE_ROW_BYTES, 0), *storage);
  auto* chunk = src->featureChunk();
  // The clone adds exactly one reference to the source's chunk and points at the same row.
  const int before = chunk->ref_count.load();
  std::unique_ptr<M> copy(TemplateDistance<M>::clone(src.get()));
  EXPECT_EQ(chunk->ref_count.load(), before + 1);
  EXPECT_EQ(copy->featureChunk(), chunk);
  EXPECT_EQ(copy->row(), src->row());
  EXPECT_EQ(copy->end_label_storage, M::END_LABEL);
  src.reset();
  storage.reset();
  // The clone still reads the shared row after its source and storage are gone: byte 3 = 0x05
  // gives 5² = 25.
  EXPECT_EQ(TemplateDistance<M>::distance(copy.get(), zero.get()), 25.0);
}

TEST(TemplateDistanceTest, ChunklessTemplateFailsWithACode) {
  using M = methods::method10v30;
  // A template with an empty chunk pointer still clones, but a distance with it on either side
  // fails with its own code, not the cast code.
  M chunkless(M::ChunkPtr(), 0);
  std::unique_ptr<M> copy(TemplateDistance<M>::clone(&chunkless));
  auto storage = makeStorage<M>();
  auto t = load<M>(Bytes(M::LARGE_ROW_BYTES, 0), *storage);
  EXPECT_EQ(errorOf([&] { TemplateDistance<M>::distance(copy.get(), t.get()); }).code, 0x6a1f0c53u);
  EXPECT_EQ(errorOf([&] { TemplateDistance<M>::distance(t.get(), copy.get()); }).code, 0x6a1f0c53u);
}
