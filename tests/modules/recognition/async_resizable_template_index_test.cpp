#include "modules/recognition/async_resizable_template_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modules/recognition/index_part_cursor.hpp"
#include "support/allocation_failures.hpp"
#include "support/async_index_waits.hpp"
#include "support/block_templates.hpp"
#include "support/error_capture.hpp"

using lumivex_test::blockTemplate;
using lumivex_test::spareEmptiedWithin;
using lumivex_test::blockTemplateBytes;
using lumivex_test::codeOf;
using lumivex_test::mergeEndedWithin;
using lumivex_test::messageOf;
using lumivex_test::savedBytes;
using nyx::data::Template;
using nyx::data::context::v2::Context;
using nyx::modules::AsyncResizableTemplateIndex;
using nyx::modules::IndexPartCursor;
using nyx::modules::IndexPartList;
using nyx::modules::ResizableTemplateIndex;
using nyx::modules::SyncResizableTemplateIndex;

namespace {

Context modelVersion(const std::string& name) {
  Context config;
  config["model_version"] = name;
  return config;
}

const ResizableTemplateIndex& mainPart(const ResizableTemplateIndex& index) {
  return *index.getIndexParts()[2].first;
}

// Waits (without a time bound) until the published part holds `count`
// templates and no batch is being merged.
void waitForMain(const ResizableTemplateIndex& index, std::uint64_t count) {
  const auto parts = index.getIndexParts();
  while (parts[2].first->size() != count || parts[1].first->size() != 0 || parts[0].first->size() != 0)
    std::this_thread::yield();
  // The publish ends under the spare lock.
  std::lock_guard<std::mutex> settle(*parts[1].second);
}

// waitForMain with a bound: false when the parts do not settle in time (a
// batch that stays in the spare after a failed rebuild never does).
bool settlesWithin(const ResizableTemplateIndex& index, std::uint64_t count) {
  const auto parts = index.getIndexParts();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (parts[2].first->size() != count || parts[1].first->size() != 0 || parts[0].first->size() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  std::lock_guard<std::mutex> settle(*parts[1].second);
  return true;
}

bool lockedElsewhere(std::mutex& m) {
  bool locked = false;
  std::thread([&] {
    if (m.try_lock()) {
      m.unlock();
    } else {
      locked = true;
    }
  }).join();
  return locked;
}

}  // namespace

TEST(AsyncResizableTemplateIndexTest, AddIsVisibleAtOnceAndPublishedByTheRebuild) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  EXPECT_EQ(index.add(blockTemplate("1000_1", 1), "a"), 1u);
  EXPECT_EQ(index.size(), 1u);
  std::unique_ptr<Template> found(index.at("a"));
  EXPECT_EQ(savedBytes(*found), blockTemplateBytes("1000_1", 1));
  waitForMain(index, 1);
  EXPECT_EQ(index.at(std::uint64_t{0}), "a");
  EXPECT_EQ(savedBytes(index.getTemplate(0)), blockTemplateBytes("1000_1", 1));
  EXPECT_THROW(index.get(1), std::out_of_range);
  EXPECT_THROW(index.at(std::uint64_t{1}), std::out_of_range);
  EXPECT_THROW(index.at("none"), std::out_of_range);
  EXPECT_EQ(index.getMethodName(), "1000_1");
  EXPECT_EQ(index.getMethodIndex(), 0);

  index.add(blockTemplate("1000_1", 2), "b");
  waitForMain(index, 2);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(std::uint64_t{1}), "b");
}

TEST(AsyncResizableTemplateIndexTest, RemovalIsRecordedAndAppliedAtPublish) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  std::unordered_set<std::string> not_found{"stale"};
  // Removed before it was added: applied once it reached main.
  EXPECT_FALSE(index.remove({"later"}, &not_found));
  EXPECT_EQ(not_found, (std::unordered_set<std::string>{"stale"}));
  EXPECT_EQ(index.copyRemovedUuids(), (std::unordered_set<std::string>{"later"}));
  index.add(blockTemplate("1000_1", 1), "keep");
  waitForMain(index, 1);
  index.add(blockTemplate("1000_1", 2), "later");
  waitForMain(index, 1);
  EXPECT_EQ(index.at(std::uint64_t{0}), "keep");
  EXPECT_TRUE(index.copyRemovedUuids().empty());

  index.remove("keep");
  EXPECT_EQ(index.getRemovedUuids().count("keep"), 1u);
  std::unique_ptr<Template> still(index.at("keep"));  // until the next publish
  EXPECT_NE(still, nullptr);
}

TEST(AsyncResizableTemplateIndexTest, UuidChecksAndCodes) {
  AsyncResizableTemplateIndex index(blockTemplate("1000_1", 0), "x");
  const Template t = blockTemplate("1000_1", 1);
  const Template* pointers[] = {&t};
  const char* names[] = {"x"};
  EXPECT_EQ(messageOf([&] { index.add(t, "x"); }),
            "Assertion failed (non unique uuids found: x), error code: 0xb3851fcf.");
  EXPECT_EQ(codeOf([&] { index.add(pointers, names, 1); }), 0xb3852fcfu);
  index.remove("x");
  EXPECT_EQ(codeOf([&] { index.add(t, "x"); }), 0xb3851fcfu);
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.add(t, "x"), 1u);
  // clear leaves the pending removal: the publish takes x out again.
  waitForMain(index, 0);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.copyRemovedUuids().empty());
  index.add(t, "y");
  index.concatenate(SyncResizableTemplateIndex(blockTemplate("1000_1", 9), "z"));
  EXPECT_EQ(index.size(), 2u);

  SyncResizableTemplateIndex sync_other(blockTemplate("1000_1", 2), "x");
  AsyncResizableTemplateIndex async_other(blockTemplate("1000_1", 3), "x");
  EXPECT_EQ(codeOf([&] { index.concatenate(sync_other); }), 0xb7852fcfu);
  EXPECT_EQ(codeOf([&] { index.concatenate(async_other); }), 0xb785cfcfu);
  EXPECT_EQ(codeOf([&] { index.concatenate(index); }), 0xb785dfcfu);
  AsyncResizableTemplateIndex thirty(blockTemplate("30_1", 3), "t");
  EXPECT_EQ(codeOf([&] { index.concatenate(thirty); }), 0xf53d94c8u);
  EXPECT_EQ(index.size(), 2u);
  // Removed from the other index (which still records it), x is neither
  // taken nor checked.
  sync_other.remove("x");
  async_other.remove("x");
  index.concatenate(sync_other);
  index.concatenate(async_other);
  EXPECT_EQ(index.size(), 2u);
}

TEST(AsyncResizableTemplateIndexTest, ConcatenateReadsEveryPartOfAnAsynchronousIndex) {
  AsyncResizableTemplateIndex target(modelVersion("50_1"));
  AsyncResizableTemplateIndex source(modelVersion("50_1"));
  source.add(blockTemplate("50_1", 1), "s1");
  waitForMain(source, 1);
  source.concatenate(SyncResizableTemplateIndex(blockTemplate("50_1", 2), "s2"));  // stays in staging
  EXPECT_EQ(source.size(), 2u);
  target.concatenate(source);
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(source.size(), 2u);
  target.add(blockTemplate("50_1", 3), "t3");
  waitForMain(target, 3);
  std::unique_ptr<Template> s2(target.at("s2"));
  EXPECT_EQ(savedBytes(*s2), blockTemplateBytes("50_1", 2));
}

TEST(AsyncResizableTemplateIndexTest, ConfigurationsOfTheParts) {
  const Context spare = AsyncResizableTemplateIndex::configFromTemplate(blockTemplate("1000_1", 0), 0);
  EXPECT_EQ(spare["capacity"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(spare["modification"].get<std::string>(), "1000");
  EXPECT_EQ(spare["version"].get<std::int32_t>(), 1);
  const SyncResizableTemplateIndex masked(modelVersion("30m_1"));
  const Context staging = AsyncResizableTemplateIndex::configFromIndex(masked, 2);
  EXPECT_EQ(staging["capacity"].get<std::uint64_t>(), 2u);
  EXPECT_EQ(staging["modification"].get<std::string>(), "30m");
  Context given = modelVersion("1000_1");
  given["capacity"] = std::int64_t(5);
  const Context zero = AsyncResizableTemplateIndex::withZeroCapacity(given);
  EXPECT_EQ(zero["capacity"].get<std::int32_t>(), 0);
  EXPECT_EQ(given["capacity"].get<std::int64_t>(), 5);

  AsyncResizableTemplateIndex index(blockTemplate("1000_1", 0), "a");
  EXPECT_EQ(mainPart(index).capacity(), 0u);
  EXPECT_EQ(index.getIndexParts()[1].first->capacity(), 0u);
  EXPECT_FALSE(index.getIndexParts()[0].first->getUuidCheck());
  EXPECT_EQ(index.copyUuids(), (std::unordered_set<std::string>{"a"}));
}

TEST(IndexPartCursorTest, WalksThePartsHoldingOnlyTheCurrentLock) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  const auto parts = index.getIndexParts();
  std::vector<const ResizableTemplateIndex*> seen;
  {
    IndexPartCursor cursor{IndexPartList(index)};
    for (std::size_t i = 0; cursor.hasCurrent(); cursor.next(), ++i) {
      seen.push_back(&cursor.current());
      for (std::size_t j = 0; j < parts.size(); ++j) EXPECT_EQ(lockedElsewhere(*parts[j].second), i == j);
    }
    EXPECT_TRUE(cursor.atEnd());
  }
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], parts[i].first);
  for (const auto& part : parts) EXPECT_FALSE(lockedElsewhere(*part.second));

  {
    IndexPartCursor cursor{IndexPartList(index)};
  }
  for (const auto& part : parts) EXPECT_FALSE(lockedElsewhere(*part.second));

  SyncResizableTemplateIndex sync(modelVersion("1000_1"));
  IndexPartCursor over_sync{IndexPartList(sync)};
  ASSERT_TRUE(over_sync.hasCurrent());
  EXPECT_EQ(&over_sync.current(), &sync);
  over_sync.next();
  EXPECT_TRUE(over_sync.atEnd());

  std::mutex m;
  EXPECT_EQ(messageOf([&] { IndexPartCursor bad({&sync, &sync}, {&m}); }),
            "Assertion 'internalError' failed, error code: 0xc53c9fc7.");
  EXPECT_FALSE(lockedElsewhere(m));
  IndexPartCursor empty;
  EXPECT_TRUE(empty.atEnd());
}

TEST(AsyncResizableTemplateIndexTest, ConcurrentUseKeepsTheIndexConsistent) {
  for (int round = 0; round < 3; ++round) {
    auto index = std::make_unique<AsyncResizableTemplateIndex>(modelVersion("30_1"));
    index->setUuidCheck(false);
    std::atomic<bool> cleared{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
      threads.emplace_back([&, w] {
        try {
        for (int i = 0; i < 40; ++i) {
          const std::string uuid = "w" + std::to_string(w) + "_" + std::to_string(i);
          index->add(blockTemplate("30_1", static_cast<std::uint32_t>(w * 100 + i)), uuid);
          if (i % 5 == 0) index->remove(uuid);
          if (w == 0 && i == 20) {
            index->clear();
            cleared = true;
          }
          if (i % 10 == 0) {
            AsyncResizableTemplateIndex other(modelVersion("30_1"));
            other.add(blockTemplate("30_1", 7), uuid + "_c");
            index->concatenate(other);
          }
        }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        IndexPartCursor cursor{IndexPartList(*index)};
        for (; cursor.hasCurrent(); cursor.next()) {
          const ResizableTemplateIndex& part = cursor.current();
          const std::uint64_t n = part.size();
          const auto& large = part.getLargeFeatures();
          for (std::uint64_t k = 0; k < n; ++k) ASSERT_NE(large[k], nullptr);
        }
        index->copyRemovedUuids();
        index->size();
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(cleared);
    // Every template that remains reads back as a whole template.
    {
      const auto main_part = index->getIndexParts()[2];
      std::lock_guard<std::mutex> lock(*main_part.second);
      for (std::uint64_t k = 0; k < main_part.first->size(); ++k) {
        std::unique_ptr<Template> t(main_part.first->get(k));
        EXPECT_TRUE(t->isValid());
      }
    }
    index.reset();  // waits for a running rebuild
  }
}

TEST(AsyncResizableTemplateIndexTest, NothingFromBeforeAClearComesBack) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  for (int i = 0; i < 50; ++i) {
    index.add(blockTemplate("1000_1", static_cast<std::uint32_t>(i)), "u" + std::to_string(i));
    index.clear();
    EXPECT_EQ(index.size(), 0u);
  }
  index.add(blockTemplate("1000_1", 99), "last");
  waitForMain(index, 1);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at(std::uint64_t{0}), "last");
}

// A uuid that the published part already holds reaches a rebuild when the
// index's check is off, or through an index that recorded no uuids: the
// publish keeps the template stored first, and every later add is published.
TEST(AsyncResizableTemplateIndexTest, RebuildKeepsPublishingAfterARepeatedUuid) {
  AsyncResizableTemplateIndex unchecked(modelVersion("1000_1"));
  unchecked.setUuidCheck(false);
  unchecked.add(blockTemplate("1000_1", 1), "a");
  ASSERT_TRUE(settlesWithin(unchecked, 1));
  EXPECT_EQ(unchecked.add(blockTemplate("1000_1", 2), "a"), 1u);
  ASSERT_TRUE(settlesWithin(unchecked, 1));
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(unchecked.add(blockTemplate("1000_1", static_cast<std::uint32_t>(10 + i)), "n" + std::to_string(i)), 1u);
    ASSERT_TRUE(settlesWithin(unchecked, 2 + i)) << "add " << i;
    EXPECT_EQ(unchecked.size(), 2 + i);
    EXPECT_EQ(unchecked.at(std::uint64_t{1 + i}), "n" + std::to_string(i));
  }
  std::unique_ptr<Template> first(unchecked.at("a"));
  EXPECT_EQ(savedBytes(*first), blockTemplateBytes("1000_1", 1));

  // A concatenate of an index that recorded no uuids: with the check on,
  // the uuid of a copy that this index knows is refused; with it off, the
  // publish keeps the template stored first.
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check);
    AsyncResizableTemplateIndex target(modelVersion("1000_1"));
    target.setUuidCheck(check);
    target.add(blockTemplate("1000_1", 1), "a");
    ASSERT_TRUE(settlesWithin(target, 1));
    SyncResizableTemplateIndex unrecorded(modelVersion("1000_1"));
    unrecorded.setUuidCheck(false);
    unrecorded.add(blockTemplate("1000_1", 3), "a");
    if (check) {
      EXPECT_EQ(messageOf([&] { target.concatenate(unrecorded); }),
                "Assertion failed (non unique uuids found: a), error code: 0xb7852fcf.");
    } else {
      target.concatenate(unrecorded);
    }
    for (std::uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(target.add(blockTemplate("1000_1", static_cast<std::uint32_t>(20 + i)), "m" + std::to_string(i)), 1u);
      ASSERT_TRUE(settlesWithin(target, 2 + i)) << "add " << i;
    }
    EXPECT_EQ(target.size(), 4u);
    std::unique_ptr<Template> kept(target.at("a"));
    EXPECT_EQ(savedBytes(*kept), blockTemplateBytes("1000_1", 1));
  }
}

namespace {

// Polls (with a generous bound) until the index holds a rebuild failure that
// the next add will report.
bool failureRecorded(const AsyncResizableTemplateIndex& index) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!index.rebuildFailurePendingForTesting()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string bytesAt(const ResizableTemplateIndex& index, const char* uuid) {
  std::unique_ptr<Template> found(index.at(uuid));
  return savedBytes(*found);
}

}  // namespace

// Operations take effect in the order they were called: a removal still
// pending when an add under the same uuid arrives applies before that add.
TEST(AsyncResizableTemplateIndexTest, AnAddAfterAPendingRemovalOfItsUuidIsKept) {
  // The uuid was published, then removed and added again before the next
  // publish.
  {
    AsyncResizableTemplateIndex index(modelVersion("1000_1"));
    index.setUuidCheck(false);
    index.add(blockTemplate("1000_1", 1), "a");
    waitForMain(index, 1);
    index.remove("a");
    EXPECT_EQ(index.add(blockTemplate("1000_1", 2), "a"), 1u);
    waitForMain(index, 1);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.at(std::uint64_t{0}), "a");
    EXPECT_EQ(bytesAt(index, "a"), blockTemplateBytes("1000_1", 2));
    EXPECT_TRUE(index.copyRemovedUuids().empty());
    // A later removal still reaches the new template.
    index.remove("a");
    index.add(blockTemplate("1000_1", 3), "b");
    waitForMain(index, 1);
    EXPECT_EQ(index.at(std::uint64_t{0}), "b");
  }
  // The uuid's first template had not reached main: it waited in staging
  // after a failed rebuild.
  {
    AsyncResizableTemplateIndex index(modelVersion("1000_1"));
    index.setUuidCheck(false);
    index.failRebuildsForTesting(1);
    index.add(blockTemplate("1000_1", 1), "a");
    ASSERT_TRUE(failureRecorded(index));
    index.remove("a");
    EXPECT_THROW(index.add(blockTemplate("1000_1", 2), "a"), std::bad_alloc);
    EXPECT_EQ(index.add(blockTemplate("1000_1", 2), "a"), 1u);
    waitForMain(index, 1);
    EXPECT_EQ(bytesAt(index, "a"), blockTemplateBytes("1000_1", 2));
    EXPECT_TRUE(index.copyRemovedUuids().empty());
  }
  // A removal of a uuid that no part holds stays pending and takes out the
  // template added later under it.
  {
    AsyncResizableTemplateIndex index(modelVersion("1000_1"));
    index.setUuidCheck(false);
    index.remove("a");
    index.add(blockTemplate("1000_1", 1), "a");
    waitForMain(index, 0);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(index.copyRemovedUuids().empty());
  }
}

// A rebuild that fails before it publishes keeps its batch visible; the next
// add returns the batch to staging and reports the failure, once; the add
// after it publishes the batch with its own template.
TEST(AsyncResizableTemplateIndexTest, AFailedRebuildReturnsItsBatchAndReportsOnce) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  index.add(blockTemplate("1000_1", 1), "a");
  waitForMain(index, 1);
  index.failRebuildsForTesting(1);
  index.add(blockTemplate("1000_1", 2), "b");
  ASSERT_TRUE(failureRecorded(index));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(bytesAt(index, "b"), blockTemplateBytes("1000_1", 2));
  EXPECT_EQ(mainPart(index).size(), 1u);

  EXPECT_THROW(index.add(blockTemplate("1000_1", 3), "c"), std::bad_alloc);
  EXPECT_FALSE(index.rebuildFailurePendingForTesting());
  // The refused add added nothing; the batch waits in the spare.
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.getIndexParts()[0].first->size(), 0u);
  EXPECT_EQ(index.getIndexParts()[1].first->size(), 1u);
  EXPECT_THROW(index.at("c"), std::out_of_range);

  EXPECT_EQ(index.add(blockTemplate("1000_1", 3), "c"), 1u);
  waitForMain(index, 3);
  EXPECT_EQ(index.at(std::uint64_t{1}), "b");
  EXPECT_EQ(index.at(std::uint64_t{2}), "c");
  EXPECT_EQ(bytesAt(index, "b"), blockTemplateBytes("1000_1", 2));
  EXPECT_FALSE(index.rebuildFailurePendingForTesting());
}

namespace {

// What a search passes over in part `number` (0 staging, 1 spare, 2 main),
// read under the part's lock as the search reads it.
std::unordered_set<std::string> passedOverIn(const ResizableTemplateIndex& index, std::size_t number) {
  const auto part = index.getIndexParts()[number];
  std::lock_guard<std::mutex> lock(*part.second);
  std::unordered_set<std::string> uuids;
  const std::uint8_t* rows = index.rowsPassedOver(*part.first);
  if (rows == nullptr) return uuids;
  for (std::uint64_t i = 0; i < part.first->size(); ++i)
    if (rows[i] != 0) uuids.insert(part.first->at(i));
  return uuids;
}

using Uuids = std::unordered_set<std::string>;

// Runs `step` on a thread of its own while the index holds its merges: true
// when it finishes within a minute; otherwise the merges are let go (so that
// a step that waits for them ends) and the answer is false.
template <class Step>
bool finishesWhileMergesAreHeld(AsyncResizableTemplateIndex& index, Step step) {
  auto run = std::async(std::launch::async, step);
  const bool finished = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!finished) index.releaseMergesForTesting();
  run.get();
  return finished;
}

}  // namespace

// An add under a uuid whose removal is pending, while a merge runs: the
// removal is left to that merge's publish for the old template (a search
// passes over the old template only), a removal made after the add reaches
// the new one as well, and a merge that fails applies the removal when its
// batch is returned.
TEST(AsyncResizableTemplateIndexTest, AnUpdateDuringAMergeLeavesTheOldTemplateToThePublish) {
  enum class End { publish, removed_again, failed_merge };
  for (const End end : {End::publish, End::removed_again, End::failed_merge}) {
    SCOPED_TRACE(static_cast<int>(end));
    AsyncResizableTemplateIndex index(modelVersion("1000_1"));
    index.setUuidCheck(false);
    index.add(blockTemplate("1000_1", 1), "a");
    waitForMain(index, 1);
    index.holdMergesForTesting();
    if (end == End::failed_merge) index.failRebuildsForTesting(1);
    index.add(blockTemplate("1000_1", 2), "b");
    ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
    ASSERT_TRUE(finishesWhileMergesAreHeld(index, [&] {
      index.remove("a");
      EXPECT_EQ(index.add(blockTemplate("1000_1", 3), "a"), 1u);
    })) << "the add waited for the held merge";
    EXPECT_EQ(index.copyRemovedUuids(), Uuids{"a"});
    EXPECT_EQ(passedOverIn(index, 0), Uuids{});
    EXPECT_EQ(passedOverIn(index, 2), Uuids{"a"});
    EXPECT_EQ(bytesAt(index, "a"), blockTemplateBytes("1000_1", 3));
    if (end == End::removed_again) {
      index.remove("a");
      EXPECT_EQ(passedOverIn(index, 0), Uuids{"a"});
    }
    index.releaseMergesForTesting();

    if (end == End::failed_merge) {
      ASSERT_TRUE(failureRecorded(index));
      EXPECT_THROW(index.add(blockTemplate("1000_1", 4), "c"), std::bad_alloc);
      EXPECT_EQ(mainPart(index).size(), 0u);
      EXPECT_TRUE(index.copyRemovedUuids().empty());
    } else {
      ASSERT_TRUE(spareEmptiedWithin(index));
      EXPECT_EQ(index.at(std::uint64_t{0}), "b");
      EXPECT_EQ(mainPart(index).size(), 1u);
      EXPECT_EQ(index.copyRemovedUuids(), end == End::removed_again ? Uuids{"a"} : Uuids{});
    }
    index.add(blockTemplate("1000_1", 4), "c");
    if (end == End::removed_again) {
      waitForMain(index, 2);
      EXPECT_THROW(index.at("a"), std::out_of_range);
    } else {
      waitForMain(index, 3);
      EXPECT_EQ(bytesAt(index, "a"), blockTemplateBytes("1000_1", 3));
    }
    EXPECT_TRUE(index.copyRemovedUuids().empty());
    EXPECT_EQ(bytesAt(index, "b"), blockTemplateBytes("1000_1", 2));
  }
}

// A search passes over, in each part, the pending removals that part holds;
// the rows passed over move with their templates, and a publish ends them.
TEST(AsyncResizableTemplateIndexTest, EachPartReportsTheRemovalsItHolds) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  index.add(blockTemplate("1000_1", 1), "main");
  waitForMain(index, 1);
  index.concatenate(SyncResizableTemplateIndex(blockTemplate("1000_1", 2), "staged"));
  index.concatenate(SyncResizableTemplateIndex(blockTemplate("1000_1", 3), "kept"));
  index.remove({"main", "staged", "absent"}, nullptr);
  EXPECT_EQ(passedOverIn(index, 0), Uuids{"staged"});
  EXPECT_EQ(passedOverIn(index, 1), Uuids{});
  EXPECT_EQ(passedOverIn(index, 2), Uuids{"main"});
  // Parts of no index, or of another one: nothing.
  SyncResizableTemplateIndex other(modelVersion("1000_1"));
  EXPECT_EQ(index.rowsPassedOver(other), nullptr);
  EXPECT_EQ(other.rowsPassedOver(other), nullptr);

  // An add moves staging into the spare, where the merge is held: a removal
  // made before the move and one made after it.
  index.holdMergesForTesting();
  index.add(blockTemplate("1000_1", 4), "added");
  ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
  index.remove("added");
  EXPECT_EQ(passedOverIn(index, 0), Uuids{});
  EXPECT_EQ(passedOverIn(index, 1), (Uuids{"staged", "added"}));
  EXPECT_EQ(passedOverIn(index, 2), Uuids{"main"});
  index.releaseMergesForTesting();
  ASSERT_TRUE(spareEmptiedWithin(index));
  EXPECT_EQ(index.copyRemovedUuids(), Uuids{"absent"});
  EXPECT_EQ(mainPart(index).size(), 1u);
  EXPECT_EQ(mainPart(index).at(std::uint64_t{0}), "kept");
  EXPECT_EQ(passedOverIn(index, 2), Uuids{});
  // A template added under the pending removal of a uuid no part held is
  // passed over until the publish that brings it to main removes it.
  index.concatenate(SyncResizableTemplateIndex(blockTemplate("1000_1", 5), "absent"));
  EXPECT_EQ(passedOverIn(index, 0), Uuids{"absent"});
}

namespace {

// Adds `t` under `uuid`; an add that reports an earlier merge's failure is
// made again.
void addReportingOnce(AsyncResizableTemplateIndex& index, const Template& t, const std::string& uuid) {
  try {
    index.add(t, uuid);
  } catch (const std::bad_alloc&) {
    index.add(t, uuid);
  }
}

}  // namespace

// With the uuid check off, remove(u), add(T2, u), add(T3, u): the second add
// repeats a uuid the index holds and is skipped, so u keeps T2, whether the
// calls meet no merge, a merge that publishes between the two adds, or one
// that publishes after both.
TEST(AsyncResizableTemplateIndexTest, ARepeatedAddAfterARemovalKeepsTheFirstTemplate) {
  enum class Merge { none, publishes_between_the_adds, publishes_after_the_adds };
  for (const Merge merge : {Merge::none, Merge::publishes_between_the_adds, Merge::publishes_after_the_adds}) {
    SCOPED_TRACE(static_cast<int>(merge));
    AsyncResizableTemplateIndex index(modelVersion("1000_1"));
    index.setUuidCheck(false);
    index.add(blockTemplate("1000_1", 1), "u");
    waitForMain(index, 1);
    if (merge != Merge::none) {
      index.holdMergesForTesting();
      index.add(blockTemplate("1000_1", 9), "b");
      ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
    }
    ASSERT_TRUE(finishesWhileMergesAreHeld(index, [&] {
      index.remove("u");
      index.add(blockTemplate("1000_1", 2), "u");
    }));
    if (merge == Merge::none) waitForMain(index, 1);
    if (merge == Merge::publishes_between_the_adds) {
      index.releaseMergesForTesting();
      ASSERT_TRUE(spareEmptiedWithin(index));
    }
    ASSERT_TRUE(finishesWhileMergesAreHeld(index, [&] { index.add(blockTemplate("1000_1", 3), "u"); }));
    // Staging held T2 and skipped T3 (otherwise the publish skips T3).
    if (merge != Merge::none) {
      EXPECT_EQ(bytesAt(index, "u"), blockTemplateBytes("1000_1", 2));
    }
    EXPECT_EQ(passedOverIn(index, 0), Uuids{});
    index.releaseMergesForTesting();
    ASSERT_TRUE(spareEmptiedWithin(index));

    // Everything published: u holds T2, and nothing is pending.
    const std::uint64_t count = merge == Merge::none ? 2 : 3;
    index.add(blockTemplate("1000_1", 4), "c");
    ASSERT_TRUE(settlesWithin(index, count));
    index.add(blockTemplate("1000_1", 5), "d");
    ASSERT_TRUE(settlesWithin(index, count + 1));
    EXPECT_EQ(bytesAt(index, "u"), blockTemplateBytes("1000_1", 2));
    EXPECT_TRUE(index.copyRemovedUuids().empty());
    for (std::size_t number = 0; number < 3; ++number) EXPECT_EQ(passedOverIn(index, number), Uuids{});
  }
}

// A failed merge's batch stays in the spare: a reader that looked in staging
// before the failure is reported and reaches the spare after it still finds
// the batch, and the next merge publishes the batch with what staging
// received meanwhile (a uuid both hold keeps the batch's template).
TEST(AsyncResizableTemplateIndexTest, AFailedMergeHidesNoTemplateFromReaders) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  index.setUuidCheck(false);
  index.add(blockTemplate("1000_1", 1), "a");
  waitForMain(index, 1);
  index.failRebuildsForTesting(1);
  index.add(std::vector<Template>{blockTemplate("1000_1", 2), blockTemplate("1000_1", 6)},
            std::vector<std::string>{"b", "x"});
  ASSERT_TRUE(failureRecorded(index));
  index.concatenate(SyncResizableTemplateIndex(blockTemplate("1000_1", 3), "x"));
  index.concatenate(SyncResizableTemplateIndex(blockTemplate("1000_1", 4), "c"));

  // A lookup stopped between staging and the spare, and a walk of the parts
  // (as a search walks them) that has left staging.
  index.holdLookupsBetweenPartsForTesting();
  auto lookup = std::async(std::launch::async, [&] { return bytesAt(index, "b"); });
  ASSERT_TRUE(index.lookupHeldWithinForTesting(std::chrono::seconds(60)));
  const auto parts = index.getIndexParts();
  Uuids walked;
  const auto walk = [&](std::size_t first, std::size_t end) {
    std::vector<const ResizableTemplateIndex*> indexes;
    std::vector<std::mutex*> mutexes;
    for (std::size_t number = first; number < end; ++number) {
      indexes.push_back(parts[number].first);
      mutexes.push_back(parts[number].second);
    }
    for (IndexPartCursor cursor(indexes, mutexes); cursor.hasCurrent(); cursor.next())
      for (std::uint64_t i = 0; i < cursor.current().size(); ++i) walked.insert(cursor.current().at(i));
  };
  walk(0, 1);
  EXPECT_THROW(index.add(blockTemplate("1000_1", 5), "d"), std::bad_alloc);
  walk(1, 3);
  index.releaseLookupsForTesting();
  EXPECT_EQ(walked, (Uuids{"a", "b", "x", "c"}));
  EXPECT_EQ(lookup.get(), blockTemplateBytes("1000_1", 2));
  EXPECT_EQ(bytesAt(index, "c"), blockTemplateBytes("1000_1", 4));

  index.add(blockTemplate("1000_1", 5), "d");
  waitForMain(index, 5);
  EXPECT_EQ(bytesAt(index, "b"), blockTemplateBytes("1000_1", 2));
  EXPECT_EQ(bytesAt(index, "x"), blockTemplateBytes("1000_1", 6));
  EXPECT_EQ(bytesAt(index, "c"), blockTemplateBytes("1000_1", 4));
  EXPECT_EQ(bytesAt(index, "d"), blockTemplateBytes("1000_1", 5));
}

// A publish that cannot allocate its bookkeeping changes nothing: the
// template added again during the merge stays visible and keeps its uuid
// through the next publishes.
TEST(AsyncResizableTemplateIndexTest, APublishThatCannotAllocateKeepsTheUpdate) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  index.setUuidCheck(false);
  index.add(blockTemplate("1000_1", 1), "a");
  waitForMain(index, 1);
  index.holdMergesForTesting();
  index.add(blockTemplate("1000_1", 2), "b");
  ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
  ASSERT_TRUE(finishesWhileMergesAreHeld(index, [&] {
    index.remove("a");
    index.add(blockTemplate("1000_1", 3), "a");
  }));
  index.failPublishAllocationsForTesting(1);
  index.releaseMergesForTesting();
  ASSERT_TRUE(mergeEndedWithin(index));
  EXPECT_EQ(bytesAt(index, "a"), blockTemplateBytes("1000_1", 3));
  EXPECT_EQ(passedOverIn(index, 0), Uuids{});

  addReportingOnce(index, blockTemplate("1000_1", 4), "c");
  ASSERT_TRUE(settlesWithin(index, 3));
  EXPECT_EQ(bytesAt(index, "a"), blockTemplateBytes("1000_1", 3));
  EXPECT_TRUE(index.copyRemovedUuids().empty());
  for (std::size_t number = 0; number < 3; ++number) EXPECT_EQ(passedOverIn(index, number), Uuids{});
  index.add(blockTemplate("1000_1", 5), "d");
  ASSERT_TRUE(settlesWithin(index, 4));
  EXPECT_EQ(bytesAt(index, "a"), blockTemplateBytes("1000_1", 3));
}

namespace {

// The uuids a search meets: every row of every part that it does not pass
// over, walked as the matcher walks the parts.
std::vector<std::string> uuidsSearched(const ResizableTemplateIndex& index) {
  std::vector<std::string> met;
  const IndexPartList list(index);
  for (IndexPartCursor cursor(list); cursor.hasCurrent(); cursor.next()) {
    const ResizableTemplateIndex& part = cursor.current();
    const std::uint8_t* passed_over = index.rowsPassedOver(part);
    for (std::uint64_t i = 0; i < part.size(); ++i)
      if (passed_over == nullptr || passed_over[i] == 0) met.push_back(part.at(i));
  }
  return met;
}

}  // namespace

// A publish whose removal of the pending uuids from the merged main cannot
// allocate fails after it has put the merged main in place. Once that merge
// holds no lock, an add sees it failed: it reports the failure instead of
// waiting for the merge's thread (which, were the failure not yet stored,
// would wait for the add's locks). The removal stays pending, its row passed
// over, and the next merge applies it.
TEST(AsyncResizableTemplateIndexTest, AnAddAfterAPublishFailingPartWayReportsTheFailure) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  index.add(blockTemplate("1000_1", 1), "a");
  waitForMain(index, 1);
  index.remove("a");
  index.failPublishRemovalsForTesting(1);
  index.holdFailedMergesForTesting();
  index.add(blockTemplate("1000_1", 2), "b");
  ASSERT_TRUE(index.failedMergeHeldWithinForTesting(std::chrono::seconds(60)));

  auto next = std::async(std::launch::async, [&] { return index.add(blockTemplate("1000_1", 3), "c"); });
  if (next.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The add holds the locks the held merge needs to end: neither thread
    // can go on, and nothing here can undo it.
    ADD_FAILURE() << "an add waits for the merge that failed in its publish";
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
  }
  EXPECT_THROW(next.get(), std::bad_alloc);
  index.releaseFailedMergesForTesting();
  EXPECT_FALSE(index.rebuildFailurePendingForTesting());
  EXPECT_EQ(uuidsSearched(index), (std::vector<std::string>{"b"}));
  EXPECT_EQ(index.copyRemovedUuids(), Uuids{"a"});

  EXPECT_EQ(index.add(blockTemplate("1000_1", 3), "c"), 1u);
  ASSERT_TRUE(settlesWithin(index, 2));
  EXPECT_THROW(index.at("a"), std::out_of_range);
  EXPECT_EQ(bytesAt(index, "b"), blockTemplateBytes("1000_1", 2));
  EXPECT_EQ(bytesAt(index, "c"), blockTemplateBytes("1000_1", 3));
  EXPECT_TRUE(index.copyRemovedUuids().empty());
  std::vector<std::string> searched = uuidsSearched(index);
  std::sort(searched.begin(), searched.end());
  EXPECT_EQ(searched, (std::vector<std::string>{"b", "c"}));
}

// With the uuid check off, u published with T1, then add(T2, u) while a merge
// runs (T2 waits in staging for the publish that drops it) and remove(u): the
// removal takes T2 as well. Whatever comes next, T2 never comes back: a later
// add(T3, u) gives u T3, and without one u stays removed.
TEST(AsyncResizableTemplateIndexTest, ARemovalTakesTheRepeatedAddWaitingForThePublish) {
  for (const bool added_again : {true, false}) {
    SCOPED_TRACE(added_again);
    AsyncResizableTemplateIndex index(modelVersion("1000_1"));
    index.setUuidCheck(false);
    index.add(blockTemplate("1000_1", 1), "u");
    waitForMain(index, 1);
    index.holdMergesForTesting();
    index.add(blockTemplate("1000_1", 9), "b");
    ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
    ASSERT_TRUE(finishesWhileMergesAreHeld(index, [&] {
      index.add(blockTemplate("1000_1", 2), "u");
      index.remove("u");
    }));
    EXPECT_EQ(passedOverIn(index, 0), Uuids{"u"});
    index.releaseMergesForTesting();
    ASSERT_TRUE(spareEmptiedWithin(index));
    // T2 waits in staging, still under the removal.
    EXPECT_EQ(passedOverIn(index, 0), Uuids{"u"});
    EXPECT_EQ(uuidsSearched(index), std::vector<std::string>{"b"});

    if (added_again) {
      index.add(blockTemplate("1000_1", 3), "u");
      ASSERT_TRUE(settlesWithin(index, 2));
      EXPECT_EQ(bytesAt(index, "u"), blockTemplateBytes("1000_1", 3));
    } else {
      index.add(blockTemplate("1000_1", 4), "c");
      ASSERT_TRUE(settlesWithin(index, 2));
      EXPECT_THROW(index.at("u"), std::out_of_range);
    }
    EXPECT_TRUE(index.copyRemovedUuids().empty());
    for (std::size_t number = 0; number < 3; ++number) EXPECT_EQ(passedOverIn(index, number), Uuids{});
  }
}

// A removal that a publish has ended reaches no template added after it: u,
// removed while a merge ran, is added again once that merge has published,
// and a search meets the new template while the next merge is held.
TEST(AsyncResizableTemplateIndexTest, AnAddAfterAnEndedRemovalIsSearched) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  index.setUuidCheck(false);
  index.add(blockTemplate("1000_1", 1), "u");
  waitForMain(index, 1);
  index.holdMergesForTesting();
  index.add(blockTemplate("1000_1", 9), "b");
  ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
  index.remove("u");
  index.releaseMergesForTesting();
  ASSERT_TRUE(spareEmptiedWithin(index));
  EXPECT_TRUE(index.copyRemovedUuids().empty());

  index.holdMergesForTesting();
  index.add(blockTemplate("1000_1", 3), "u");
  ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
  EXPECT_EQ(passedOverIn(index, 1), Uuids{});
  std::vector<std::string> met = uuidsSearched(index);
  std::sort(met.begin(), met.end());
  EXPECT_EQ(met, (std::vector<std::string>{"b", "u"}));
  index.releaseMergesForTesting();
  ASSERT_TRUE(settlesWithin(index, 2));
  EXPECT_EQ(bytesAt(index, "u"), blockTemplateBytes("1000_1", 3));
}

// With the uuid check off, u published with T1, remove(u), then a concatenate
// of T2 as u: the concatenate adds as an add does, so the removal takes T1
// only, whether or not a merge runs. A search meets T2, and after the publish
// u holds T2 and nothing is pending.
TEST(AsyncResizableTemplateIndexTest, AConcatenateAfterARemovalOfItsUuidIsKept) {
  for (const bool merging : {false, true}) {
    SCOPED_TRACE(merging);
    AsyncResizableTemplateIndex index(modelVersion("1000_1"));
    index.setUuidCheck(false);
    index.add(blockTemplate("1000_1", 1), "u");
    waitForMain(index, 1);
    std::vector<std::string> live{"u"};
    if (merging) {
      index.holdMergesForTesting();
      index.add(blockTemplate("1000_1", 9), "b");
      ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
      live = {"b", "u"};
    }
    ASSERT_TRUE(finishesWhileMergesAreHeld(index, [&] {
      index.remove("u");
      index.concatenate(SyncResizableTemplateIndex(blockTemplate("1000_1", 2), "u"));
    }));
    std::vector<std::string> met = uuidsSearched(index);
    std::sort(met.begin(), met.end());
    EXPECT_EQ(met, live);
    EXPECT_EQ(bytesAt(index, "u"), blockTemplateBytes("1000_1", 2));
    index.releaseMergesForTesting();
    ASSERT_TRUE(spareEmptiedWithin(index));

    index.add(blockTemplate("1000_1", 4), "c");
    ASSERT_TRUE(settlesWithin(index, live.size() + 1));
    EXPECT_EQ(bytesAt(index, "u"), blockTemplateBytes("1000_1", 2));
    EXPECT_TRUE(index.copyRemovedUuids().empty());
    met = uuidsSearched(index);
    EXPECT_EQ(std::count(met.begin(), met.end(), "u"), 1);
  }
}

namespace {

// An asynchronous index (uuid check off) as a search sees it: u removed, v
// live as V1 (seed 2) with a repeated add V2 (seed 5) waiting in staging
// behind a held merge, w and x live. What it holds by part: staging v (V2),
// spare x, main u, v (V1), w.
void fillWithRemovalAndRepeat(AsyncResizableTemplateIndex& index) {
  index.setUuidCheck(false);
  index.add(std::vector<Template>{blockTemplate("1000_1", 1), blockTemplate("1000_1", 2), blockTemplate("1000_1", 3)},
            std::vector<std::string>{"u", "v", "w"});
  waitForMain(index, 3);
  index.remove("u");
  index.holdMergesForTesting();
  index.add(blockTemplate("1000_1", 4), "x");
  ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
  index.add(blockTemplate("1000_1", 5), "v");
}

// uuid -> the seed of its template (1 to 9; 0 for another), of every
// position of `index`.
std::map<std::string, std::uint32_t> contentOf(const ResizableTemplateIndex& index) {
  std::map<std::string, std::uint32_t> content;
  for (std::uint64_t i = 0; i < index.size(); ++i) {
    const std::string bytes = savedBytes(index.getTemplate(i));
    std::uint32_t& seed = content[index.at(i)];
    for (std::uint32_t s = 1; s <= 9; ++s)
      if (bytes == blockTemplateBytes("1000_1", s)) seed = s;
  }
  return content;
}

}  // namespace

// A copy of an asynchronous index holds what a search of it meets: no
// template waiting for its removal, and the live template of a uuid rather
// than a repeated add waiting in staging. So does an index the asynchronous
// one is concatenated to, synchronous or asynchronous.
TEST(AsyncResizableTemplateIndexTest, CopiesOfAnIndexHoldWhatItsSearchesMeet) {
  AsyncResizableTemplateIndex source(modelVersion("1000_1"));
  ASSERT_NO_FATAL_FAILURE(fillWithRemovalAndRepeat(source));
  const std::map<std::string, std::uint32_t> live{{"v", 2}, {"w", 3}, {"x", 4}};
  EXPECT_EQ(contentOf(SyncResizableTemplateIndex::gather(source)), live);

  SyncResizableTemplateIndex sync_target(modelVersion("1000_1"));
  sync_target.concatenate(source);
  EXPECT_EQ(contentOf(sync_target), live);

  AsyncResizableTemplateIndex async_target(modelVersion("1000_1"));
  async_target.concatenate(source);
  std::vector<std::string> met = uuidsSearched(async_target);
  std::sort(met.begin(), met.end());
  EXPECT_EQ(met, (std::vector<std::string>{"v", "w", "x"}));
  EXPECT_TRUE(bytesAt(async_target, "v") == blockTemplateBytes("1000_1", 2));
  async_target.add(blockTemplate("1000_1", 6), "y");
  ASSERT_TRUE(settlesWithin(async_target, 4));
  std::map<std::string, std::uint32_t> expected = live;
  expected["y"] = 6;
  EXPECT_EQ(contentOf(async_target), expected);
  EXPECT_TRUE(async_target.copyRemovedUuids().empty());
  source.releaseMergesForTesting();
}

// With the uuid check off: u published with T1, a merge that will fail held,
// remove(u), add(T2, u) (left to the merge's publish for T1), then an add
// repeating u with T3 that reads the merge's state only after the merge has
// failed: it reports the failure, and u keeps T2, also through the add made
// again after the report and the publishes that follow.
TEST(AsyncResizableTemplateIndexTest, ARepeatedAddMeetingAFailedMergeKeepsTheLiveTemplate) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  index.setUuidCheck(false);
  index.add(blockTemplate("1000_1", 1), "u");
  waitForMain(index, 1);
  index.holdMergesForTesting();
  index.failRebuildsForTesting(1);
  index.add(blockTemplate("1000_1", 9), "b");
  ASSERT_TRUE(index.mergeHeldWithinForTesting(std::chrono::seconds(60)));
  ASSERT_TRUE(finishesWhileMergesAreHeld(index, [&] {
    index.remove("u");
    index.add(blockTemplate("1000_1", 2), "u");
  }));

  index.holdAddsForTesting();
  auto repeat = std::async(std::launch::async, [&] { return index.add(blockTemplate("1000_1", 3), "u"); });
  ASSERT_TRUE(index.addHeldWithinForTesting(std::chrono::seconds(60)));
  index.releaseMergesForTesting();
  ASSERT_TRUE(failureRecorded(index));
  index.releaseAddsForTesting();
  EXPECT_THROW(repeat.get(), std::bad_alloc);
  EXPECT_EQ(bytesAt(index, "u"), blockTemplateBytes("1000_1", 2));
  EXPECT_EQ(uuidsSearched(index), (std::vector<std::string>{"u", "b"}));

  EXPECT_EQ(index.add(blockTemplate("1000_1", 3), "u"), 0u);
  ASSERT_TRUE(spareEmptiedWithin(index));
  index.add(blockTemplate("1000_1", 4), "c");
  ASSERT_TRUE(settlesWithin(index, 3));
  EXPECT_EQ(bytesAt(index, "u"), blockTemplateBytes("1000_1", 2));
  EXPECT_TRUE(index.copyRemovedUuids().empty());
}

// A clear drops what a failed merge held, its batch and its failure: the next
// add adds its template. Pending removals stay as they were.
TEST(AsyncResizableTemplateIndexTest, AClearDropsAFailedMerge) {
  AsyncResizableTemplateIndex index(modelVersion("1000_1"));
  index.add(blockTemplate("1000_1", 1), "a");
  waitForMain(index, 1);
  index.failRebuildsForTesting(1);
  index.add(blockTemplate("1000_1", 2), "b");
  ASSERT_TRUE(failureRecorded(index));
  index.remove("later");
  index.clear();
  EXPECT_FALSE(index.rebuildFailurePendingForTesting());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.copyRemovedUuids(), Uuids{"later"});
  EXPECT_EQ(index.add(blockTemplate("1000_1", 3), "c"), 1u);
  ASSERT_TRUE(settlesWithin(index, 1));
  EXPECT_EQ(index.at(std::uint64_t{0}), "c");
  EXPECT_EQ(bytesAt(index, "c"), blockTemplateBytes("1000_1", 3));
  EXPECT_THROW(index.at("b"), std::out_of_range);
}

// An index built from templates (as the service builds an asynchronous one)
// starts with no marks for staging. A search whose marking cannot allocate
// fails, and the removal stays noted: the next search passes over it.
TEST(AsyncResizableTemplateIndexTest, MarkingThatCannotAllocateKeepsTheRemovalNoted) {
  for (std::size_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    const std::vector<Template> templates{blockTemplate("1000_1", 1), blockTemplate("1000_1", 2),
                                          blockTemplate("1000_1", 3)};
    const Template* pointers[] = {&templates[0], &templates[1], &templates[2]};
    const char* uuids[] = {"a", "b", "c"};
    AsyncResizableTemplateIndex index(pointers, uuids, 3);
    index.remove(std::unordered_set<std::string>{"a"}, nullptr);
    const ResizableTemplateIndex& staging = *index.getIndexParts()[0].first;
    bool threw = false;
    bool failed = false;
    {
      lumivex_test::AllocationFailure failure(nth);
      try {
        index.rowsPassedOver(staging);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failed = failure.end();
    }
    EXPECT_EQ(threw, failed);
    // What a search sees afterwards.
    std::vector<std::string> met;
    const IndexPartList list(index);
    for (IndexPartCursor cursor(list); cursor.hasCurrent(); cursor.next()) {
      const ResizableTemplateIndex& p = cursor.current();
      const std::uint8_t* rows = index.rowsPassedOver(p);
      for (std::uint64_t i = 0; i < p.size(); ++i)
        if (rows == nullptr || rows[i] == 0) met.push_back(p.at(i));
    }
    std::sort(met.begin(), met.end());
    EXPECT_EQ(met, (std::vector<std::string>{"b", "c"}));
    if (!threw) {
      EXPECT_GT(nth, 1u) << "the marking allocates nothing";
      break;
    }
  }
}
