/*
 * Tests the synchronous resizable template index, which stores templates in rows keyed by uuid.
 * Its format comes from "model_version", or from "modification" plus "version", and its capacity
 * from "capacity". It grows by half its capacity when full. Removal moves the last row into the
 * freed position. With the uuid check on, removed uuids stay reserved until clear. Batch adds
 * check uuids before storing anything, while empty templates fail partway through the batch. The
 * tests also cover concatenation, the joining and copy constructors, the interface defaults, and a
 * removal run under injected allocation failures that must leave the index whole.
 */
#include "modules/recognition/sync_resizable_template_index.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/allocation_failures.hpp"
#include "support/block_templates.hpp"
#include "support/error_capture.hpp"

using lumivex_test::blockTemplate;
using lumivex_test::blockTemplateBytes;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using lumivex_test::savedBytes;
using nyx::data::Template;
using nyx::data::context::v2::Context;
using nyx::modules::ResizableTemplateIndex;
using nyx::modules::SyncResizableTemplateIndex;

namespace {

Context modelVersion(const std::string& name) {
  Context config;
  config["model_version"] = name;
  return config;
}

// Templates are made from seeds first, first + 1, and so on, so each one is distinct and can be
// rebuilt by seed.
std::vector<Template> templatesOf(const std::string& format, std::uint32_t first, std::size_t count) {
  std::vector<Template> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(blockTemplate(format, first + static_cast<std::uint32_t>(i)));
  return out;
}

std::vector<std::string> uuidsOf(const std::string& prefix, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Every position holds the features of the template its uuid was added with.
void expectConsistent(const ResizableTemplateIndex& index, const std::map<std::string, std::string>& added) {
  // The size is checked first so that missing or extra rows fail before the loop. Each row is then
  // checked both ways: position to uuid to stored bytes, and uuid back to the same bytes.
  ASSERT_EQ(index.size(), added.size());
  for (std::uint64_t i = 0; i < index.size(); ++i) {
    const std::string& uuid = index.at(i);
    // get and at(const char*) return owned copies, freed here by unique_ptr.
    std::unique_ptr<Template> t(index.get(i));
    EXPECT_EQ(savedBytes(*t), added.at(uuid)) << "position " << i;
    std::unique_ptr<Template> by_uuid(index.at(uuid.c_str()));
    EXPECT_EQ(savedBytes(*by_uuid), added.at(uuid));
  }
}

}  // namespace

TEST(SyncResizableTemplateIndexTest, ConfiguredFormats) {
  const SyncResizableTemplateIndex plain(modelVersion("1000_1"));
  EXPECT_EQ(plain.getMethodIndex(), 0);
  EXPECT_EQ(plain.getMethodName(), "1000_1");
  EXPECT_EQ(plain.size(), 0u);
  // Without "capacity", room for 100 templates is reserved.
  EXPECT_EQ(plain.capacity(), 100u);
  EXPECT_TRUE(plain.getUuidCheck());

  Context split;
  split["modification"] = std::string("100m");
  split["version"] = std::int64_t(1);
  split["capacity"] = std::int64_t(7);
  const SyncResizableTemplateIndex masked(split);
  EXPECT_EQ(masked.getMethodIndex(), 5);
  EXPECT_EQ(masked.getMethodName(), "100m_1");
  EXPECT_EQ(masked.capacity(), 7u);

  // "model_version" wins over the pair.
  Context both = split;
  both["model_version"] = std::string("30_1");
  EXPECT_EQ(SyncResizableTemplateIndex(both).getMethodIndex(), 3);
}

TEST(SyncResizableTemplateIndexTest, ConfigurationErrors) {
  Context wrong_version;
  wrong_version["modification"] = std::string("100m");
  wrong_version["version"] = std::int64_t(2);
  Context negative = modelVersion("50_1");
  negative["capacity"] = std::int64_t(-1);
  const struct {
    Context config;
    std::uint32_t code;
    std::string message;
  } cases[] = {
      {modelVersion("1000_2"), 0xf50c94c8,
       "Assertion 'validModelVersion' failed (wrong model_version: 1000_2 ), error code: 0xf50c94c8."},
      {wrong_version, 0xf50c99c8,
       "Assertion 'validModelVersion' failed (wrong version: 2  or modification: 100m ), error code: 0xf50c99c8."},
      {negative, 0xf50c9dc8, "Assertion 'validCapacity' failed (negative capacity: -1 ), error code: 0xf50c9dc8."},
  };
  for (const auto& c : cases) {
    // Each configuration is constructed twice, once to read the code and once to read the message.
    EXPECT_EQ(codeOf([&] { SyncResizableTemplateIndex index(c.config); }), c.code);
    EXPECT_EQ(messageOf([&] { SyncResizableTemplateIndex index(c.config); }), c.message);
  }
}

TEST(SyncResizableTemplateIndexTest, GrowthByHalfTheCapacity) {
  // Built from one template, the index starts with capacity 2.
  SyncResizableTemplateIndex one(blockTemplate("1000_1", 0), "u0");
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.capacity(), 2u);
  std::vector<std::uint64_t> capacities;
  for (std::uint32_t i = 1; i <= 12; ++i) {
    // Each add returns 1, the number stored.
    EXPECT_EQ(one.add(blockTemplate("1000_1", i), "u" + std::to_string(i)), 1u);
    if (capacities.empty() || capacities.back() != one.capacity()) capacities.push_back(one.capacity());
  }
  // When full, capacity grows by half, rounded up: 2 to 3, 3 to 5 (4.5), 5 to 8 (7.5), 8 to 12 and
  // 12 to 18. The last of these comes when the 13th template is added.
  EXPECT_EQ(capacities, (std::vector<std::uint64_t>{2, 3, 5, 8, 12, 18}));

  SyncResizableTemplateIndex ten(templatesOf("1000_1", 0, 10), uuidsOf("t", 10));
  // A vector constructor reserves exactly its count, and the 11th template grows 10 to 15.
  EXPECT_EQ(ten.capacity(), 10u);
  ten.add(blockTemplate("1000_1", 10), "t10");
  EXPECT_EQ(ten.capacity(), 15u);

  // No room configured still takes templates.
  Context empty = modelVersion("1000_1");
  empty["capacity"] = std::int64_t(0);
  SyncResizableTemplateIndex none(empty);
  EXPECT_EQ(none.capacity(), 0u);
  EXPECT_EQ(none.add(blockTemplate("1000_1", 1), "a"), 1u);
  EXPECT_EQ(none.add(blockTemplate("1000_1", 2), "b"), 1u);
  EXPECT_EQ(none.size(), 2u);
  expectConsistent(none, {{"a", blockTemplateBytes("1000_1", 1)}, {"b", blockTemplateBytes("1000_1", 2)}});
}

TEST(SyncResizableTemplateIndexTest, RemovalMovesTheLastTemplate) {
  // Removing "A" at position 0 moves "C", the last row, into position 0, while "B" stays at
  // position 1.
  SyncResizableTemplateIndex index(templatesOf("50_1", 0, 3), {"A", "B", "C"});
  EXPECT_TRUE(index.remove("A"));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(std::uint64_t{0}), "C");
  EXPECT_EQ(index.at(std::uint64_t{1}), "B");
  expectConsistent(index, {{"C", blockTemplateBytes("50_1", 2)}, {"B", blockTemplateBytes("50_1", 1)}});

  SyncResizableTemplateIndex two(templatesOf("50_1", 0, 2), {"A", "B"});
  std::unordered_set<std::string> not_found;
  // The call returns false because "Z" is unknown, but "A" is still removed.
  EXPECT_FALSE(two.remove({"A", "Z"}, &not_found));
  EXPECT_EQ(not_found, (std::unordered_set<std::string>{"Z"}));
  EXPECT_EQ(two.size(), 1u);
  EXPECT_EQ(two.at(std::uint64_t{0}), "B");
  // Both a removed uuid and a position at or past size throw out_of_range.
  EXPECT_THROW(two.at("A"), std::out_of_range);
  EXPECT_THROW(two.at(std::uint64_t{1}), std::out_of_range);
  // An empty set with no not_found output counts as a success.
  EXPECT_TRUE(two.remove(std::unordered_set<std::string>{}, nullptr));
}

TEST(SyncResizableTemplateIndexTest, UuidCheckKeepsRemovedUuidsUntilClear) {
  SyncResizableTemplateIndex checked(blockTemplate("1000_1", 0), "X");
  // With the check on, removed uuid "X" stays reserved, so adding it again is refused until
  // clear() forgets it.
  checked.remove("X");
  EXPECT_EQ(messageOf([&] { checked.add(blockTemplate("1000_1", 1), "X"); }),
            "Assertion failed (non unique uuids found: X), error code: 0xa3851fcf.");
  checked.clear();
  EXPECT_EQ(checked.add(blockTemplate("1000_1", 1), "X"), 1u);

  SyncResizableTemplateIndex unchecked(modelVersion("1000_1"));
  unchecked.setUuidCheck(false);
  unchecked.add(blockTemplate("1000_1", 0), "X");
  // With the check off, no uuid set is kept, so "X" can be reused right after its removal.
  EXPECT_TRUE(unchecked.getUuids().empty());
  unchecked.remove("X");
  EXPECT_EQ(unchecked.add(blockTemplate("1000_1", 1), "X"), 1u);
}

TEST(SyncResizableTemplateIndexTest, RepeatedUuidsAreRefusedBeforeAnythingIsStored) {
  SyncResizableTemplateIndex index(modelVersion("1000_1"));
  // Even with the check off, the adds below are refused, both for repeats inside the batch and for
  // repeats of a stored uuid.
  index.setUuidCheck(false);
  index.add(blockTemplate("1000_1", 0), "held");
  const auto two = templatesOf("1000_1", 1, 2);
  const Template* pointers[] = {&two[0], &two[1]};
  const char* in_batch[] = {"p", "p"};
  const char* held[] = {"q", "held"};
  const struct {
    std::function<void()> call;
    std::uint32_t code;
    std::string uuid;
  } cases[] = {
      {[&] { index.add(two, {"n", "n"}); }, 0xa3851fcf, "n"},
      {[&] { index.add(two, {"m", "held"}); }, 0xa3851fcf, "held"},
      {[&] { index.add(pointers, in_batch, 2); }, 0xa3851fdf, "p"},
      {[&] { index.add(pointers, held, 2); }, 0xa3851fdf, "held"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(c.call), c.code);
    char code[16];
    // The expected message is rebuilt from the code: "0x" plus 8 hex digits plus the terminator
    // fits in 16 bytes.
    std::snprintf(code, sizeof code, "0x%08x", c.code);
    EXPECT_EQ(messageOf(c.call),
              "Assertion failed (non unique uuids found: " + c.uuid + "), error code: " + code + ".");
    EXPECT_EQ(index.size(), 1u);
  }
  SyncResizableTemplateIndex other(modelVersion("1000_1"));
  other.setUuidCheck(false);
  other.add(blockTemplate("1000_1", 5), "held");
  // A uuid already present in the target also stops concatenation.
  EXPECT_EQ(codeOf([&] { index.concatenate(other); }), 0xa3851fefu);
  EXPECT_EQ(messageOf([&] { index.concatenate(index); }),
            "Assertion failed (can't concatenate an index with itself), error code: 0xb785dfcf.");
  EXPECT_EQ(index.size(), 1u);
  expectConsistent(index, {{"held", blockTemplateBytes("1000_1", 0)}});
}

TEST(SyncResizableTemplateIndexTest, BatchFailures) {
  SyncResizableTemplateIndex index(modelVersion("1000_1"));
  std::vector<Template> batch = templatesOf("1000_1", 0, 2);
  batch.emplace_back();
  // The empty third template is reported at index 2 after the first two were stored, so size
  // becomes 2. Unlike a uuid clash, this failure is partial.
  EXPECT_EQ(messageOf([&] { index.add(batch, {"a", "b", "c"}); }),
            "Assertion failed (empty template at 2 index), error code: 0xa3851f3f.");
  EXPECT_EQ(index.size(), 2u);

  // Three templates with two uuids are refused before anything is stored.
  EXPECT_EQ(messageOf([&] { index.add(templatesOf("1000_1", 5, 3), {"x", "y"}); }),
            "Assertion 'validSize' failed (each template must have uuid ), error code: 0xf53c94c8.");
  EXPECT_EQ(index.size(), 2u);

  EXPECT_EQ(messageOf([&] { index.add(blockTemplate("30_1", 1), "z"); }),
            "Assertion failed (different Template and TemplateIndex versions), error code: 0xa3851faf.");
  const Template other = blockTemplate("30_1", 1);
  const Template empty;
  const Template* wrong[] = {&other};
  const Template* none[] = {nullptr};
  const Template* blank[] = {&empty};
  const char* uuid[] = {"z"};
  EXPECT_EQ(codeOf([&] { index.add(wrong, uuid, 1); }), 0xa3951fafu);
  // A null pointer and an empty template give the same code.
  EXPECT_EQ(messageOf([&] { index.add(none, uuid, 1); }),
            "Assertion failed (empty template at 0 index), error code: 0xa3852f3f.");
  EXPECT_EQ(codeOf([&] { index.add(blank, uuid, 1); }), 0xa3852f3fu);
  EXPECT_EQ(index.size(), 2u);
}

TEST(SyncResizableTemplateIndexTest, ConstructionErrors) {
  EXPECT_EQ(messageOf([] { SyncResizableTemplateIndex index(nullptr, nullptr, 0); }),
            "Assertion failed (can't construct TemplateIndex without templates), error code: 0xa485af3f.");
  EXPECT_EQ(messageOf([] { SyncResizableTemplateIndex index(std::vector<Template>{}, {}); }),
            "Assertion failed (can't construct TemplateIndex without templates), error code: 0xa4851f3f.");
  EXPECT_EQ(messageOf([] { SyncResizableTemplateIndex index(Template(), "a"); }),
            "Assertion failed (can't construct TemplateIndex with empty template), error code: 0xa6851f3f.");

  const auto two = templatesOf("30_1", 0, 2);
  const Template* pointers[] = {&two[0], &two[1]};
  const char* uuids[] = {"a", "b"};
  // The format comes from the templates and the capacity is exactly the count, 2.
  SyncResizableTemplateIndex arrays(pointers, uuids, 2);
  EXPECT_EQ(arrays.getMethodName(), "30_1");
  EXPECT_EQ(arrays.capacity(), 2u);
  expectConsistent(arrays, {{"a", blockTemplateBytes("30_1", 0)}, {"b", blockTemplateBytes("30_1", 1)}});
}

TEST(SyncResizableTemplateIndexTest, RemoveAddCyclesKeepEveryTemplate) {
  SyncResizableTemplateIndex index(blockTemplate("1000_1", 0), "k0");
  std::map<std::string, std::string> added{{"k0", blockTemplateBytes("1000_1", 0)}};
  std::uint32_t next = 1;
  // 20 templates are added through growth.
  for (; next < 20; ++next) {
    index.add(blockTemplate("1000_1", next), "k" + std::to_string(next));
    added["k" + std::to_string(next)] = blockTemplateBytes("1000_1", next);
  }
  const std::uint64_t capacity = index.capacity();
  // Each round frees one row and fills it again, so size stays 20 and capacity must never change.
  // The victim position (round * 7) % 20 varies across the rows.
  for (int round = 0; round < 30; ++round) {
    const std::string victim = index.at(static_cast<std::uint64_t>(round * 7) % index.size());
    ASSERT_TRUE(index.remove(victim));
    added.erase(victim);
    const std::string uuid = "k" + std::to_string(next);
    index.add(blockTemplate("1000_1", next), uuid);
    added[uuid] = blockTemplateBytes("1000_1", next);
    ++next;
  }
  EXPECT_EQ(index.capacity(), capacity);
  expectConsistent(index, added);
  // The feature pointer array spans capacity, not size.
  EXPECT_EQ(index.getLargeFeatures().size(), capacity);
  EXPECT_EQ(savedBytes(index.getTemplate(3)), added.at(index.at(3)));
  // Positions at or past size and unknown uuids throw out_of_range.
  EXPECT_THROW(index.get(index.size()), std::out_of_range);
  EXPECT_THROW(index.getTemplate(index.size()), std::out_of_range);
  EXPECT_THROW(index.at(static_cast<const char*>("none")), std::out_of_range);
}

TEST(SyncResizableTemplateIndexTest, ConcatenateAndCopies) {
  SyncResizableTemplateIndex a(templatesOf("1000_1", 0, 3), {"a0", "a1", "a2"});
  SyncResizableTemplateIndex b(templatesOf("1000_1", 10, 2), {"b0", "b1"});
  SyncResizableTemplateIndex thirty(blockTemplate("30_1", 0), "t");
  EXPECT_EQ(messageOf([&] { a.concatenate(thirty); }),
            "Assertion 'sameVersion' failed (can't concat two ResizableTemplateIndex with different templates ), "
            "error code: 0xf53d94c8.");
  // The refused concatenation leaves a untouched.
  EXPECT_EQ(a.size(), 3u);

  // The joining constructor lists a's rows before b's, reserves exactly 5, and leaves both sources
  // unchanged.
  const SyncResizableTemplateIndex joined(a, b);
  EXPECT_EQ(joined.size(), 5u);
  EXPECT_EQ(joined.at(3), "b0");
  EXPECT_EQ(joined.at(4), "b1");
  EXPECT_EQ(joined.capacity(), 5u);  // exact reserve
  expectConsistent(joined, {{"a0", blockTemplateBytes("1000_1", 0)},
                            {"a1", blockTemplateBytes("1000_1", 1)},
                            {"a2", blockTemplateBytes("1000_1", 2)},
                            {"b0", blockTemplateBytes("1000_1", 10)},
                            {"b1", blockTemplateBytes("1000_1", 11)}});
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_THROW(SyncResizableTemplateIndex(a, thirty), nyx::utils::rassert::Error);

  // A copy shares the stored features but changes on its own.
  SyncResizableTemplateIndex copy(a);
  // Equal pointers show that the copy shares the stored feature blocks. The edits that follow
  // still touch only the copy.
  EXPECT_EQ(copy.getLargeFeatures()[1], a.getLargeFeatures()[1]);
  copy.remove("a0");
  copy.add(blockTemplate("1000_1", 50), "c");
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(copy.size(), 3u);
  expectConsistent(copy, {{"a1", blockTemplateBytes("1000_1", 1)},
                          {"a2", blockTemplateBytes("1000_1", 2)},
                          {"c", blockTemplateBytes("1000_1", 50)}});
}

TEST(SyncResizableTemplateIndexTest, InterfaceDefaults) {
  SyncResizableTemplateIndex index(modelVersion("1000_1"));
  const ResizableTemplateIndex& base = index;
  const auto parts = base.getIndexParts();
  ASSERT_EQ(parts.size(), 1u);
  // By default the index is its own single part, with no second member.
  EXPECT_EQ(parts[0].first, &index);
  EXPECT_EQ(parts[0].second, nullptr);
  EXPECT_TRUE(base.getRemovedUuids().empty());

  std::string dup;
  index.add(blockTemplate("1000_1", 0), "a");
  // The first uuid already stored is reported through dup; this holds for the vector,
  // pointer-array and set forms alike.
  EXPECT_FALSE(index.checkUuidsUnique(std::vector<std::string>{"b", "a"}, dup));
  EXPECT_EQ(dup, "a");
  const char* names[] = {"c", "a"};
  dup.clear();
  EXPECT_FALSE(index.checkUuidsUnique(names, 2, dup));
  EXPECT_EQ(dup, "a");
  EXPECT_TRUE(index.checkUuidsUnique(std::unordered_set<std::string>{"c"}, dup));
  index.setUuidCheck(false);
  // With the check off, the same names pass.
  EXPECT_TRUE(index.checkUuidsUnique(names, 2, dup));
}

// Removals that cannot allocate: 200 rows, 150 removals, each tried with its
// 1st, 2nd, ... allocation failing until one goes through. A removal that
// fails leaves the index as it was; every uuid keeps its own template and no
// two rows share features, also after the removal goes through.
TEST(SyncResizableTemplateIndexTest, RemovalThatCannotAllocateLeavesTheIndexAsItWas) {
  const std::vector<Template> templates = templatesOf("1000_1", 1, 200);
  const std::vector<std::string> uuids = uuidsOf("template-uuid-", 200);
  SyncResizableTemplateIndex index(templates, uuids);
  // uuid -> its template.
  std::map<std::string, const Template*> held;
  // The templates vector outlives the map, so the pointers stay valid. Entries leave the map only
  // after a removal succeeds.
  for (std::size_t i = 0; i < uuids.size(); ++i) held[uuids[i]] = &templates[i];
  // Compared as stored (the feature blocks), which is cheap enough to do
  // after every attempt.
  auto expectWhole = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(index.size(), held.size());
    std::set<std::string> seen;
    std::set<const std::uint8_t*> large;
    std::set<const std::uint8_t*> small;
    for (std::uint64_t i = 0; i < index.size(); ++i) {
      const std::string& uuid = index.at(i);
      ASSERT_EQ(held.count(uuid), 1u) << "position " << i << " holds " << uuid;
      std::uint64_t position = 0;
      // findPosition must map each uuid back to the row that holds it.
      ASSERT_TRUE(index.findPosition(uuid, position) && position == i) << uuid << " maps to another position";
      const Template& t = *held.at(uuid);
      // The stored feature blocks are compared byte for byte with the template each uuid was added
      // with.
      ASSERT_EQ(std::memcmp(index.getLargeFeatures()[i], t.getLargeFeatures(), static_cast<std::size_t>(t.getLargeSize())), 0)
          << uuid << " holds another template";
      ASSERT_EQ(std::memcmp(index.getSmallFeatures()[i], t.getSmallFeatures(), static_cast<std::size_t>(t.getSmallSize())), 0)
          << uuid << " holds another template";
      seen.insert(uuid);
      // Collecting pointers in sets means two rows holding the same block would make a set smaller
      // than the size.
      large.insert(index.getLargeFeatures()[i]);
      small.insert(index.getSmallFeatures()[i]);
    }
    EXPECT_EQ(seen.size(), index.size()) << "a uuid at two positions";
    EXPECT_EQ(large.size(), index.size()) << "two rows share large features";
    EXPECT_EQ(small.size(), index.size()) << "two rows share small features";
  };
  std::size_t failures = 0;
  for (std::size_t r = 0; r < 150; ++r) {
    // Spread over the positions (7 and 200 have no common divisor): most
    // removals move the last row into the freed position, some remove it.
    const std::string uuid = uuids[(r * 7) % 200];
    // Allocation nth fails on attempt nth. The loop ends at the first attempt that finishes
    // without bad_alloc.
    for (std::size_t nth = 1;; ++nth) {
      bool threw = false;
      bool failed = false;
      {
        lumivex_test::AllocationFailure failure(nth);
        try {
          index.remove(std::unordered_set<std::string>{uuid}, nullptr);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        // end() reports whether the planned failure happened. The failure's scope closes before
        // expectWhole runs, so the checks allocate normally.
        failed = failure.end();
      }
      if (!threw) break;
      // A bad_alloc must come from the injected failure.
      ASSERT_TRUE(failed) << "removal " << r << " threw without a failed allocation";
      ++failures;
      expectWhole("removal " + std::to_string(r) + " of " + uuid + ", allocation " + std::to_string(nth) + " failed");
      // Stopping at the first failure keeps one broken state from cascading over the remaining
      // removals.
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
    // Only a removal that went through takes its uuid out of the expected map.
    held.erase(uuid);
    expectWhole("removal " + std::to_string(r) + " of " + uuid);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  // With 150 removals, more than 150 failed attempts means at least one removal survived a second
  // failed allocation.
  EXPECT_GT(failures, 150u);
}
