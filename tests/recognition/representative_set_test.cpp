/*
 * Tests chooseRepresentativeTemplatesSet, which writes set_size template indexes into an out
 * array, keeping every template that has a nonzero inviolable flag. Fixture loads method6
 * templates from byte records with only feature 0 set, so each distance between them follows from
 * those values. countedDistance counts the distance calls, which lets a test show that some cases
 * pick their result without any distance. Argument failures come out as rassert Error, and errorOf
 * captures them.
 */
#include "recognition/representative_set.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recognition/recognition_methods.hpp"
#include "recognition/template_distance.hpp"
#include "support/memory_streams.hpp"
#include "utils/error.hpp"

using namespace zorb::lumivex;
using lumivex_test::MemorySource;
using nyx::utils::rassert::Error;
using Bytes = std::vector<std::uint8_t>;
using M = methods::method6;

namespace {

// Returns the Error that was caught, or code 0 with "<no throw>" when f returns normally, so a
// missing throw fails the caller's comparison.
template <class F>
Error errorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return Error(0u, "<no throw>");
}

// Reset by a test right before the calls it wants to count.
int g_distance_calls = 0;
double countedDistance(const Template* a, const Template* b) {
  ++g_distance_calls;
  return TemplateDistance<M>::distance(a, b);
}

// method6 templates loaded from stream records, feature 0 set to each value.
struct Fixture {
  std::unique_ptr<M::Storage> storage = std::make_unique<M::Storage>(128 * 8, 128, 0);
  std::vector<std::unique_ptr<Template>> owned;
  std::vector<const Template*> ptrs;

  void add(float feature0) {
    // Record layout: a 4-byte begin label, 512 bytes of four-byte features with feature 0 first
    // and the rest zero, then a 4-byte end label at offset 516.
    Bytes b(4 + 512 + 4, 0);
    std::uint32_t begin = M::BEGIN_LABEL, end = M::END_LABEL;
    std::memcpy(b.data(), &begin, 4);
    std::memcpy(b.data() + 4, &feature0, 4);
    std::memcpy(b.data() + 516, &end, 4);
    MemorySource source(b);
    nyx::utils::binaryio::HostLayout host;
    owned.emplace_back(M::load(host, source, *storage, false));
    ptrs.push_back(owned.back().get());
  }
  void addForeign() {
    using F = methods::method7;
    // A method7 template with a zeroed row, mixed in among method6 ones; its storage is static and
    // shared by every fixture.
    static F::Storage fs(128 * 8, 128, 0);
    auto [row, chunk] = fs.allocate();
    std::memset(chunk->rowData(row, 128), 0, 512);
    owned.emplace_back(new F(chunk, row));
    ptrs.push_back(owned.back().get());
  }
};

std::vector<std::int32_t> choose(const Fixture& f, std::vector<std::uint8_t> flags, int k) {
  // Prefilled with -1, so any slot the call does not write stays visible.
  std::vector<std::int32_t> out(k, -1);
  chooseRepresentativeTemplatesSet(countedDistance, f.ptrs.data(), flags.data(), std::int32_t(f.ptrs.size()),
                                   out.data(), k);
  return out;
}

}  // namespace

TEST(RepresentativeSetTest, WorkedExample) {
  Fixture f;
  for (float v : {0.f, 1.f, 10.f}) f.add(v);  // distances 1, 100, 81
  struct Case {
    std::vector<std::uint8_t> flags;
    int k;
    std::vector<std::int32_t> expected;
  };
  // For k of 1 the expected index 1 has the smallest distance sum: 82, against 101 and 181. The
  // third case flags template 0, so 0 must appear in the result.
  for (const Case& c : std::vector<Case>{{{0, 0, 0}, 1, {1}}, {{0, 0, 0}, 2, {1, 2}}, {{1, 0, 0}, 2, {0, 2}}})
    EXPECT_EQ(choose(f, c.flags, c.k), c.expected) << c.k;
  // Two templates are flagged but only one slot is allowed, so the call is refused.
  EXPECT_EQ(errorOf([&] { choose(f, {1, 1, 0}, 1); }).code, 0xd4a22fd9u);
}

TEST(RepresentativeSetTest, NearestMedoidsAndTies) {
  Fixture f;
  for (float v : {0.f, 1.f, 2.f}) f.add(v);
  EXPECT_EQ(choose(f, {0, 0, 0}, 1), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(choose(f, {0, 0, 0}, 2), (std::vector<std::int32_t>{0, 1}));
  Fixture same;
  for (int i = 0; i < 5; ++i) same.add(0.f);
  // When all distances are equal, the expected result is the lowest indexes, in ascending order.
  EXPECT_EQ(choose(same, {0, 0, 0, 0, 0}, 3), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(RepresentativeSetTest, ShortcutsComputeNoDistance) {
  Fixture f;
  f.add(0.f);
  f.addForeign();
  f.add(1.f);
  f.add(2.f);
  g_distance_calls = 0;
  // When k equals the count, all indexes are returned without any distance being computed, even
  // with the foreign template present.
  EXPECT_EQ(choose(f, {0, 0, 0, 0}, 4), (std::vector<std::int32_t>{0, 1, 2, 3}));
  // Any nonzero flag counts as inviolable (1, 2 and 0x80 here). Three flags with k of 3 return
  // exactly the flagged indexes.
  EXPECT_EQ(choose(f, {1, 2, 0, 0x80}, 3), (std::vector<std::int32_t>{0, 1, 3}));
  EXPECT_EQ(g_distance_calls, 0);
  std::vector<std::int32_t> out(2, -5);
  const std::vector<std::uint8_t> flags(4, 0);
  // Here distances must be computed with the method7 template present. The test expects an error
  // and an out array left untouched.
  const Error e = errorOf([&] {
    chooseRepresentativeTemplatesSet(countedDistance, f.ptrs.data(), flags.data(), 4, out.data(), 2);
  });
  EXPECT_EQ(e.code, 0x2b086de7u);
  EXPECT_EQ(out, (std::vector<std::int32_t>{-5, -5}));
}

TEST(RepresentativeSetTest, ArgumentErrorsInOrder) {
  Fixture f;
  for (float v : {0.f, 1.f, 2.f, 3.f}) f.add(v);
  std::vector<std::uint8_t> flags(4, 0);
  std::vector<std::int32_t> out(4, -1);
  struct Case {
    const Template* const* templates;
    const std::uint8_t* flags;
    std::int32_t count;
    std::int32_t* out;
    std::int32_t k;
    const char* message;
  };
  // k is 4 so that the earlier size checks pass and the per-element null check is reached.
  const Template* withNull[4] = {f.ptrs[0], f.ptrs[1], nullptr, f.ptrs[3]};
  const std::uint8_t threeFlags[4] = {1, 1, 1, 0};
  const std::vector<Case> cases = {
      {nullptr, flags.data(), 4, out.data(), 2, "Assertion 'templates' failed, error code: 0xc88918e3."},
      {f.ptrs.data(), nullptr, 4, out.data(), 2,
       "Assertion 'templates_inviolable_flags' failed, error code: 0x940c452f."},
      {f.ptrs.data(), flags.data(), 0, out.data(), 2, "Assertion 'templates_count > 0' failed, error code: 0xa363aa3a."},
      {f.ptrs.data(), flags.data(), 4, nullptr, 2,
       "Assertion 'choosen_set_indexes_out' failed, error code: 0x768a8b55."},
      {f.ptrs.data(), flags.data(), 4, out.data(), 0, "Assertion 'set_size > 0' failed, error code: 0x7c36a266."},
      {f.ptrs.data(), flags.data(), 2, out.data(), 3,
       "Assertion 'set_size <= templates_count' failed, error code: 0xb18c4fdc."},
      {withNull, flags.data(), 4, out.data(), 4, "Assertion 'templates[i]' failed, error code: 0x99002bcd."},
      {f.ptrs.data(), threeFlags, 4, out.data(), 2,
       "Assertion 'set_size >= inviolable_count' failed, error code: 0xd4a22fd9."},
  };
  for (const Case& c : cases) {
    const Error e = errorOf(
        [&] { chooseRepresentativeTemplatesSet(countedDistance, c.templates, c.flags, c.count, c.out, c.k); });
    EXPECT_EQ(e.message, c.message);
  }
  // None of the refused calls wrote to out.
  EXPECT_EQ(out, std::vector<std::int32_t>(4, -1));
}
