#include "modules/recognition/matcher_module.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "data/template_format_table.hpp"
#include "modules/recognition/async_resizable_template_index.hpp"
#include "modules/recognition/resizable_template_index_wrapper.hpp"
#include "modules/recognition/sync_resizable_template_index.hpp"
#include "modules/recognition/template_index_array.hpp"
#include "recognition/int4_features.hpp"
#include "support/async_index_waits.hpp"
#include "support/block_templates.hpp"
#include "support/error_capture.hpp"

using lumivex_test::blockTemplate;
using lumivex_test::publishedWithin;
using lumivex_test::spareEmptiedWithin;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::Template;
using nyx::data::context::v2::Context;
using nyx::modules::AsyncResizableTemplateIndex;
using nyx::modules::MatcherModule;
using nyx::modules::ResizableTemplateIndex;
using nyx::modules::SyncResizableTemplateIndex;
using nyx::modules::TemplateIndexArray;
using zorb::lumivex::ResizableTemplateIndexWrapper;

namespace {

Context matcherConfig(std::int64_t threads, bool acceleration = true) {
  Context c;
  c["threads_count"] = threads;
  c["use_acceleration"] = acceleration;
  return c;
}

Context modelVersion(const std::string& name) {
  Context config;
  config["model_version"] = name;
  return config;
}

double largeDistance(const Template& a, const Template& b) {
  long sum = 0;
  for (int i = 0; i < a.getLargeSize() * 2; ++i) {
    const int x = zorb::lumivex::int4FeatureAt(a.getLargeFeatures(), static_cast<std::size_t>(i));
    const int y = zorb::lumivex::int4FeatureAt(b.getLargeFeatures(), static_cast<std::size_t>(i));
    sum += (x - y) * (x - y);
  }
  return static_cast<double>(sum);
}

// An index as an application hands it to the block: the dynamic template
// index object over a synchronous or an asynchronous index.
template <class Index>
struct DynamicIndex : ResizableTemplateIndexWrapper {
  explicit DynamicIndex(const Context& config) : ResizableTemplateIndexWrapper(std::make_unique<Index>(config)) {}
  DynamicIndex(const Template& t, const std::string& uuid)
      : ResizableTemplateIndexWrapper(std::make_unique<Index>(t, uuid)) {}
};

Context request(ResizableTemplateIndex* index, const Template& query, std::int64_t knn) {
  Context data;
  data["template_index"] = index;
  data["queries"] = std::make_shared<Template>(query);
  data["knn"] = knn;
  return data;
}

std::vector<std::string> uuidsOf(const Context& results) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < results.size(); ++i)
    out.push_back(results[static_cast<std::int64_t>(i)]["uuid"].get<std::string>());
  return out;
}

}  // namespace

TEST(MatcherModuleTest, SplitRange) {
  const auto ranges = nyx::modules::splitRange(10, 4);
  const std::vector<std::pair<std::size_t, std::size_t>> expected{{0, 3}, {3, 6}, {6, 8}, {8, 10}};
  EXPECT_EQ(ranges, expected);
  EXPECT_EQ(nyx::modules::splitRange(1, 3)[2], (std::pair<std::size_t, std::size_t>{1, 1}));
}

TEST(MatcherModuleTest, ConfigurationAndInputErrors) {
  EXPECT_EQ(codeOf([] { MatcherModule m(matcherConfig(0)); }), 0x9127a5c4u);
  Context wrong;
  wrong["use_acceleration"] = std::string("yes");
  EXPECT_NE(messageOf([&] { MatcherModule m(wrong); }).find("Context type mismatch"), std::string::npos);

  MatcherModule block{Context()};
  DynamicIndex<SyncResizableTemplateIndex> index(modelVersion("1000_1"));
  Context no_index;
  no_index["queries"] = std::make_shared<Template>(blockTemplate("1000_1", 1));
  no_index["results"] = std::string("kept");
  EXPECT_EQ(messageOf([&] { block.process(no_index); }),
            "Assertion 'hasTemplateIndex' failed (not found template index ), error code: 0x5bd2d73e.");
  Context bad_queries = request(&index, blockTemplate("1000_1", 1), 1);
  bad_queries["queries"] = 5L;
  bad_queries["results"] = std::string("kept");
  EXPECT_EQ(messageOf([&] { block.process(bad_queries); }),
            "Assertion 'validQueries' failed (queries must be single template or TemplateIndex ), error code: "
            "0x5bd2d73d.");
  EXPECT_EQ(bad_queries["results"].get<std::string>(), "kept");

  Context other_format = request(&index, blockTemplate("30_1", 1), 1);
  EXPECT_EQ(codeOf([&] { block.process(other_format); }), 0x5bd2d740u);
  DynamicIndex<SyncResizableTemplateIndex> thirty(modelVersion("30_1"));
  Context other_index = request(&thirty, blockTemplate("1000_1", 1), 1);
  EXPECT_EQ(codeOf([&] { block.process(other_index); }), 0x5bd2d73fu);
  Context negative = request(&index, blockTemplate("1000_1", 1), -1);
  EXPECT_EQ(codeOf([&] { block.process(negative); }), 0x5bd2d741u);
  Context zero = request(&index, blockTemplate("1000_1", 1), 0);
  index.add(blockTemplate("1000_1", 2), "a");
  block.process(zero);
  EXPECT_TRUE(zero["results"].isArray());
  EXPECT_EQ(zero["results"].size(), 0u);
}

TEST(MatcherModuleTest, NearestFirstWithTiesInPositionOrder) {
  DynamicIndex<SyncResizableTemplateIndex> index(modelVersion("1000_1"));
  std::vector<Template> stored;
  for (std::uint32_t i = 0; i < 10; ++i) {
    stored.push_back(blockTemplate("1000_1", i < 9 ? i : 4));  // position 9 repeats position 4
    index.add(stored.back(), "u" + std::to_string(i));
  }
  const Template query = blockTemplate("1000_1", 100);
  std::vector<std::pair<double, std::size_t>> expected;
  for (std::size_t p = 0; p < stored.size(); ++p) expected.emplace_back(largeDistance(query, stored[p]), p);
  std::sort(expected.begin(), expected.end());

  std::vector<Context> outputs;
  for (std::int64_t threads : {1, 4}) {
    MatcherModule block(matcherConfig(threads));
    Context data = request(&index, query, 10);
    block.process(data);
    const Context& results = data["results"];
    ASSERT_EQ(results.size(), 10u);
    for (std::size_t r = 0; r < 10; ++r) {
      EXPECT_EQ(results[static_cast<std::int64_t>(r)]["index"].get<std::int64_t>(),
                static_cast<std::int64_t>(expected[r].second));
      EXPECT_EQ(results[static_cast<std::int64_t>(r)]["distance"].get<double>(), expected[r].first);
    }
    Context three = request(&index, query, 3);
    block.process(three);
    EXPECT_EQ(three["results"].size(), 3u);
    outputs.push_back(data["results"]);
  }
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

TEST(MatcherModuleTest, EmptyIndexGivesScoredPlaceholders) {
  MatcherModule block{Context()};
  DynamicIndex<SyncResizableTemplateIndex> index(modelVersion("1000_1"));
  Context data = request(&index, blockTemplate("1000_1", 1), 2);
  block.process(data);
  const auto& roc = zorb::lumivex::templateFormatTable().roc_points[0];
  ASSERT_EQ(data["results"].size(), 2u);
  for (std::int64_t r = 0; r < 2; ++r) {
    const Context& e = data["results"][r];
    EXPECT_EQ(e["index"].get<std::int64_t>(), -1);
    EXPECT_EQ(e["uuid"].get<std::string>(), "");
    EXPECT_EQ(e["distance"].get<double>(), static_cast<double>(roc[63][0]));
    EXPECT_EQ(e["far"].get<double>(), 1.0);
    EXPECT_EQ(e["frr"].get<double>(), 0.0);
    EXPECT_NEAR(e["score"].get<double>(), 5.1e-5, 1e-5);
  }
}

TEST(MatcherModuleTest, PlaceholdersComeAfterEveryRealEntry) {
  MatcherModule block{Context()};
  DynamicIndex<SyncResizableTemplateIndex> index(modelVersion("1000_1"));
  // A template far from the query: its distance may exceed the last threshold.
  std::string bytes = lumivex_test::blockTemplateBytes("1000_1", 1);
  for (std::size_t i = 4; i < 4 + 256; ++i) bytes[i] = static_cast<char>(0x77);
  std::shared_ptr<std::uint8_t> far_buffer(new std::uint8_t[bytes.size()], std::default_delete<std::uint8_t[]>());
  std::memcpy(far_buffer.get(), bytes.data(), bytes.size());
  index.add(Template(far_buffer), "far");
  std::string query_bytes = bytes;
  for (std::size_t i = 4; i < 4 + 256; ++i) query_bytes[i] = static_cast<char>(0x88);
  std::shared_ptr<std::uint8_t> query_buffer(new std::uint8_t[bytes.size()], std::default_delete<std::uint8_t[]>());
  std::memcpy(query_buffer.get(), query_bytes.data(), query_bytes.size());
  Context data = request(&index, Template(query_buffer), 3);
  block.process(data);
  EXPECT_EQ(uuidsOf(data["results"]), (std::vector<std::string>{"far", "", ""}));
  EXPECT_GT(data["results"][0]["distance"].get<double>(), data["results"][1]["distance"].get<double>());
}

TEST(MatcherModuleTest, TwoStageSearchFindsWhatTheExactOneFinds) {
  for (const std::size_t n : {std::size_t{1142}, std::size_t{1143}}) {
    DynamicIndex<SyncResizableTemplateIndex> index(modelVersion("1000_1"));
    for (std::uint32_t i = 0; i < n; ++i) index.add(blockTemplate("1000_1", i), "u" + std::to_string(i));
    const Template query = blockTemplate("1000_1", 700);  // equal to entry 700, small features included
    for (bool acceleration : {true, false}) {
      MatcherModule block(matcherConfig(2, acceleration));
      Context data = request(&index, query, 1);
      block.process(data);
      ASSERT_EQ(data["results"].size(), 1u);
      EXPECT_EQ(data["results"][0]["uuid"].get<std::string>(), "u700");
      EXPECT_EQ(data["results"][0]["distance"].get<double>(), 0.0);
    }
  }
}

// The exact search for few results (each slice keeps its nearest entries
// while it is scanned) and for more of them give the nearest entries in
// order, ties in position order, for one and several threads.
TEST(MatcherModuleTest, ExactSearchGivesTheNearestInOrderForAnyKnn) {
  DynamicIndex<SyncResizableTemplateIndex> index(modelVersion("1000_1"));
  std::vector<Template> stored;
  for (std::uint32_t i = 0; i < 700; ++i) {
    stored.push_back(blockTemplate("1000_1", i % 350));  // every template twice: ties
    index.add(stored.back(), "u" + std::to_string(i));
  }
  const Template query = blockTemplate("1000_1", 1000);
  std::vector<std::pair<double, std::size_t>> expected;
  for (std::size_t p = 0; p < stored.size(); ++p) expected.emplace_back(largeDistance(query, stored[p]), p);
  std::sort(expected.begin(), expected.end());
  // 700 / 3 / 16 = 14: knn 1 and 5 keep only the nearest on 3 threads, 40
  // does so on one thread only.
  for (std::int64_t threads : {1, 3})
    for (std::int64_t knn : {1, 5, 40}) {
      MatcherModule block(matcherConfig(threads, false));
      Context data = request(&index, query, knn);
      block.process(data);
      const Context& results = data["results"];
      ASSERT_EQ(results.size(), static_cast<std::size_t>(knn));
      for (std::int64_t r = 0; r < knn; ++r) {
        EXPECT_EQ(results[r]["index"].get<std::int64_t>(), static_cast<std::int64_t>(expected[r].second))
            << threads << " threads, knn " << knn << ", result " << r;
        EXPECT_EQ(results[r]["distance"].get<double>(), expected[r].first);
      }
    }
}

namespace {

nyx::data::Template templateOf(const std::string& bytes) {
  std::shared_ptr<std::uint8_t> buffer(new std::uint8_t[bytes.size()], std::default_delete<std::uint8_t[]>());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return Template(buffer);
}

// The "1000_1" template of `seed` with the low bit of its first `changed`
// feature bytes flipped: `changed` away from it (each flip moves one signed
// 4-bit value by one), its small features unchanged.
Template nearby(std::uint32_t seed, std::size_t changed) {
  std::string bytes = lumivex_test::blockTemplateBytes("1000_1", seed);
  for (std::size_t i = 0; i < changed; ++i) bytes[4 + i] = static_cast<char>(bytes[4 + i] ^ 0x01);
  return templateOf(bytes);
}

std::vector<double> distancesOf(const Context& results) {
  std::vector<double> out;
  for (std::size_t i = 0; i < results.size(); ++i)
    out.push_back(results[static_cast<std::int64_t>(i)]["distance"].get<double>());
  return out;
}

}  // namespace

// A removed entry is passed over and the entries behind it take its place,
// wherever the parts of an asynchronous index hold the removed entry and its
// successors: the results are those of a synchronous index without it.
TEST(MatcherModuleTest, RemovedEntriesLeaveTheirPlacesToTheNextOnes) {
  struct Placement {
    const char* name;
    bool nearest_published;
    bool next_published;
  };
  const Placement placements[] = {{"both published", true, true},
                                  {"nearest published, next staged", true, false},
                                  {"both staged", false, false},
                                  {"nearest staged, next published", false, true}};
  const Template query = blockTemplate("1000_1", 5);
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    DynamicIndex<AsyncResizableTemplateIndex> index(modelVersion("1000_1"));
    DynamicIndex<SyncResizableTemplateIndex> without(modelVersion("1000_1"));
    std::vector<Template> published;
    std::vector<std::string> published_uuids;
    SyncResizableTemplateIndex staged(modelVersion("1000_1"));
    const auto place = [&](const Template& t, const std::string& uuid, bool publish) {
      if (publish) {
        published.push_back(t);
        published_uuids.push_back(uuid);
      } else {
        staged.add(t, uuid);
      }
      if (uuid != "nearest") without.add(t, uuid);
    };
    place(query, "nearest", placement.nearest_published);
    place(nearby(5, 1), "next", placement.next_published);
    place(nearby(5, 2), "third", true);
    for (std::uint32_t i = 0; i < 40; ++i) place(blockTemplate("1000_1", 100 + i), "far" + std::to_string(i), true);
    // One batch, one merge; a concatenated index waits in staging.
    index.add(published, published_uuids);
    ASSERT_TRUE(publishedWithin(index, published.size()));
    if (staged.size() != 0) index.concatenate(staged);
    index.remove("nearest");

    // knn 1 on one thread keeps each slice's nearest while scanning; knn 3
    // ranks the whole part.
    for (const std::int64_t threads : {1, 2})
      for (const std::int64_t knn : {1, 3}) {
        MatcherModule block(matcherConfig(threads, false));
        Context data = request(&index, query, knn);
        block.process(data);
        Context reference = request(&without, query, knn);
        block.process(reference);
        ASSERT_EQ(data["results"].size(), static_cast<std::size_t>(knn));
        EXPECT_EQ(data["results"][0]["uuid"].get<std::string>(), "next") << threads << " threads, knn " << knn;
        EXPECT_EQ(data["results"][0]["distance"].get<double>(), 1.0);
        EXPECT_EQ(uuidsOf(data["results"]), uuidsOf(reference["results"])) << threads << " threads, knn " << knn;
        EXPECT_EQ(distancesOf(data["results"]), distancesOf(reference["results"]));
      }
  }

  // A part searched in two stages: the candidates leave room for the
  // removed entry.
  DynamicIndex<AsyncResizableTemplateIndex> large(modelVersion("1000_1"));
  std::vector<Template> templates{query, nearby(5, 1)};
  std::vector<std::string> uuids{"nearest", "next"};
  for (std::uint32_t i = 0; i < 1200; ++i) {
    templates.push_back(blockTemplate("1000_1", 100 + i));
    uuids.push_back("far" + std::to_string(i));
  }
  large.add(templates, uuids);
  ASSERT_TRUE(publishedWithin(large, templates.size()));
  large.remove("nearest");
  MatcherModule staged_search(matcherConfig(2, true));
  Context data = request(&large, query, 1);
  staged_search.process(data);
  EXPECT_EQ(uuidsOf(data["results"]), (std::vector<std::string>{"next"}));
}

// Many removed entries in every part of an asynchronous index (main, the
// spare of a held merge, staging), the removed ones nearer the query than
// any live one: every search plan gives what a linear scan of the live
// entries gives. Each part holds fewer live entries than the two-stage
// search's candidates, so that plan is exact here too.
TEST(MatcherModuleTest, SearchesOverManyRemovedEntriesMatchALinearScanOfTheLiveOnes) {
  auto owned = std::make_unique<AsyncResizableTemplateIndex>(modelVersion("1000_1"));
  AsyncResizableTemplateIndex& async = *owned;
  ResizableTemplateIndexWrapper index(std::move(owned));
  const Template query = blockTemplate("1000_1", 5);
  std::vector<std::pair<std::string, Template>> live;
  std::unordered_set<std::string> removed;
  // 1200 entries per part, 400 of them removed: near copies of the query.
  const auto batch = [&](const std::string& part, std::vector<Template>& templates, std::vector<std::string>& uuids) {
    for (std::uint32_t i = 0; i < 1200; ++i) {
      const std::string uuid = part + std::to_string(i);
      if (i % 3 == 0) {
        templates.push_back(nearby(5, 1 + i % 64));
        removed.insert(uuid);
      } else {
        templates.push_back(blockTemplate("1000_1", 1000 + i + (part == "main" ? 0 : part == "spare" ? 2000 : 4000)));
        live.emplace_back(uuid, templates.back());
      }
      uuids.push_back(uuid);
    }
  };
  std::vector<Template> templates;
  std::vector<std::string> uuids;
  batch("main", templates, uuids);
  index.add(templates, uuids);
  ASSERT_TRUE(publishedWithin(index, templates.size()));
  async.holdMergesForTesting();
  templates.clear();
  uuids.clear();
  batch("spare", templates, uuids);
  index.add(templates, uuids);
  ASSERT_TRUE(async.mergeHeldWithinForTesting(std::chrono::seconds(60)));
  templates.clear();
  uuids.clear();
  batch("staging", templates, uuids);
  index.add(templates, uuids);
  for (std::size_t part = 0; part < 3; ++part) ASSERT_EQ(index.getIndexParts()[part].first->size(), 1200u);
  index.remove(removed, nullptr);

  std::vector<std::pair<double, std::string>> expected;
  for (const auto& entry : live) expected.emplace_back(largeDistance(query, entry.second), entry.first);
  std::sort(expected.begin(), expected.end());
  struct Plan {
    bool acceleration;
    std::int64_t threads;
    std::int64_t knn;
  };
  // Two stages for knn 1; full scans keeping each slice's nearest (knn 1 and
  // 5) and ranking whole parts (knn 40 on 3 threads).
  const Plan plans[] = {{true, 1, 1}, {true, 3, 1}, {false, 1, 1}, {false, 3, 5}, {false, 3, 40}, {false, 1, 40}};
  for (const Plan& plan : plans) {
    SCOPED_TRACE(::testing::Message() << "acceleration " << plan.acceleration << ", " << plan.threads
                                      << " threads, knn " << plan.knn);
    MatcherModule block(matcherConfig(plan.threads, plan.acceleration));
    Context data = request(&index, query, plan.knn);
    block.process(data);
    const Context& results = data["results"];
    ASSERT_EQ(results.size(), static_cast<std::size_t>(plan.knn));
    for (std::int64_t r = 0; r < plan.knn; ++r) {
      const std::string uuid = results[r]["uuid"].get<std::string>();
      EXPECT_EQ(removed.count(uuid), 0u) << uuid;
      EXPECT_EQ(results[r]["distance"].get<double>(), expected[static_cast<std::size_t>(r)].first) << "result " << r;
    }
    // The uuids, up to the order of equal distances.
    std::vector<std::string> got = uuidsOf(results);
    std::vector<std::string> want;
    for (std::int64_t r = 0; r < plan.knn; ++r) want.push_back(expected[static_cast<std::size_t>(r)].second);
    const double last = expected[static_cast<std::size_t>(plan.knn - 1)].first;
    if (plan.knn == static_cast<std::int64_t>(expected.size()) || expected[static_cast<std::size_t>(plan.knn)].first != last) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
  async.releaseMergesForTesting();
  ASSERT_TRUE(spareEmptiedWithin(index));
}

// Searches alongside removals and adds (merges publishing meanwhile): a
// removal made before a search began is never among its results.
TEST(MatcherModuleTest, SearchesAlongsideRemovalsPassOverWhatWasRemovedBefore) {
  DynamicIndex<AsyncResizableTemplateIndex> index(modelVersion("1000_1"));
  std::vector<Template> templates;
  std::vector<std::string> uuids;
  for (std::uint32_t i = 0; i < 300; ++i) {
    templates.push_back(nearby(5, 1 + i % 200));
    uuids.push_back("u" + std::to_string(i));
  }
  index.add(templates, uuids);
  ASSERT_TRUE(publishedWithin(index, templates.size()));
  std::mutex removed_mutex;
  std::unordered_set<std::string> removed;
  auto changes = std::async(std::launch::async, [&] {
    for (std::uint32_t i = 0; i < 150; ++i) {
      index.remove("u" + std::to_string(2 * i));
      {
        std::lock_guard<std::mutex> lock(removed_mutex);
        removed.insert("u" + std::to_string(2 * i));
      }
      index.add(blockTemplate("1000_1", 1000 + i), "n" + std::to_string(i));
    }
  });
  const Template query = blockTemplate("1000_1", 5);
  MatcherModule block(matcherConfig(2, false));
  for (int search = 0; search < 40; ++search) {
    std::unordered_set<std::string> before;
    {
      std::lock_guard<std::mutex> lock(removed_mutex);
      before = removed;
    }
    Context data = request(&index, query, 5);
    block.process(data);
    for (const std::string& uuid : uuidsOf(data["results"])) EXPECT_EQ(before.count(uuid), 0u) << uuid;
  }
  changes.get();
}

TEST(MatcherModuleTest, QueriesGivenAsAnIndex) {
  MatcherModule block{Context()};
  auto array = std::make_shared<TemplateIndexArray>("1000_1", 2, false);
  array->index().add(blockTemplate("1000_1", 6), "x");
  DynamicIndex<SyncResizableTemplateIndex> queries(blockTemplate("1000_1", 6), "q1");
  queries.add(blockTemplate("1000_1", 7), "q2");
  Context many;
  many["template_index"] = array;
  many["queries"] = static_cast<ResizableTemplateIndex*>(&queries);
  many["knn"] = std::int64_t(2);
  block.process(many);
  EXPECT_EQ(uuidsOf(many["results"]), (std::vector<std::string>{"x", "", "x", ""}));
  EXPECT_EQ(many["results"][0]["distance"].get<double>(), 0.0);
}

// An asynchronous index as the queries is searched as a search of it meets
// it: one row of results per live template, none for a template waiting for
// its removal, and the live template of a uuid rather than a repeated add
// waiting in staging (uuid check off).
TEST(MatcherModuleTest, AnAsynchronousIndexAsQueriesGivesOneRowPerLiveTemplate) {
  auto owned = std::make_unique<AsyncResizableTemplateIndex>(modelVersion("1000_1"));
  AsyncResizableTemplateIndex& async = *owned;
  ResizableTemplateIndexWrapper queries(std::move(owned));
  queries.setUuidCheck(false);
  queries.add(std::vector<Template>{blockTemplate("1000_1", 1), blockTemplate("1000_1", 2), blockTemplate("1000_1", 3)},
              std::vector<std::string>{"u", "v", "w"});
  ASSERT_TRUE(publishedWithin(queries, 3));
  queries.remove("u");
  async.holdMergesForTesting();
  queries.add(blockTemplate("1000_1", 4), "x");
  ASSERT_TRUE(async.mergeHeldWithinForTesting(std::chrono::seconds(60)));
  queries.add(blockTemplate("1000_1", 5), "v");

  // Each template of the queries under a name of its own.
  DynamicIndex<SyncResizableTemplateIndex> index(blockTemplate("1000_1", 1), "T1 u");
  index.add(blockTemplate("1000_1", 2), "T2 v");
  index.add(blockTemplate("1000_1", 3), "T3 w");
  index.add(blockTemplate("1000_1", 4), "T4 x");
  index.add(blockTemplate("1000_1", 5), "T5 v repeated");
  MatcherModule block(matcherConfig(1, false));
  Context data;
  data["template_index"] = static_cast<ResizableTemplateIndex*>(&index);
  data["queries"] = static_cast<ResizableTemplateIndex*>(&queries);
  data["knn"] = std::int64_t(1);
  block.process(data);
  async.releaseMergesForTesting();
  std::vector<std::string> found = uuidsOf(data["results"]);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"T2 v", "T3 w", "T4 x"}));
  for (const double d : distancesOf(data["results"])) EXPECT_EQ(d, 0.0);
}

// An update of a person (remove, then add under the same uuid) while a merge
// runs waits for no merge: the add and searches finish while the merge is
// held, a search finds the new template and passes over the old one, and
// after the publish the uuid holds the new template.
TEST(MatcherModuleTest, AnUpdateWhileAMergeRunsWaitsForNoMerge) {
  auto owned = std::make_unique<AsyncResizableTemplateIndex>(modelVersion("1000_1"));
  AsyncResizableTemplateIndex& async = *owned;
  ResizableTemplateIndexWrapper index(std::move(owned));
  index.setUuidCheck(false);
  const Template old_template = blockTemplate("1000_1", 1);
  const Template new_template = blockTemplate("1000_1", 2);
  index.add(old_template, "a");
  ASSERT_TRUE(publishedWithin(index, 1));
  async.holdMergesForTesting();
  index.add(blockTemplate("1000_1", 3), "b");
  ASSERT_TRUE(async.mergeHeldWithinForTesting(std::chrono::seconds(60)));

  // On a thread of its own, so that a wait for the held merge fails the test
  // instead of hanging it.
  auto update = std::async(std::launch::async, [&] {
    index.remove("a");
    index.add(new_template, "a");
    MatcherModule block(matcherConfig(1, false));
    Context found_new = request(&index, new_template, 1);
    block.process(found_new);
    EXPECT_EQ(uuidsOf(found_new["results"]), (std::vector<std::string>{"a"}));
    EXPECT_EQ(found_new["results"][0]["distance"].get<double>(), 0.0);
    Context found_old = request(&index, old_template, 3);
    block.process(found_old);
    EXPECT_EQ(uuidsOf(found_old["results"]).size(), 3u);
    for (const double d : distancesOf(found_old["results"])) EXPECT_NE(d, 0.0);
    std::unique_ptr<Template> by_uuid(index.at("a"));
    EXPECT_EQ(lumivex_test::savedBytes(*by_uuid), lumivex_test::savedBytes(new_template));
  });
  const bool finished = update.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  async.releaseMergesForTesting();
  update.get();
  ASSERT_TRUE(finished) << "the update waited for the held merge";

  // The publish took the old template out; the new one waits in staging for
  // the next add.
  ASSERT_TRUE(spareEmptiedWithin(index));
  EXPECT_TRUE(index.copyRemovedUuids().empty());
  index.add(blockTemplate("1000_1", 4), "c");
  ASSERT_TRUE(publishedWithin(index, 3));
  std::unique_ptr<Template> by_uuid(index.at("a"));
  EXPECT_EQ(lumivex_test::savedBytes(*by_uuid), lumivex_test::savedBytes(new_template));
  MatcherModule block(matcherConfig(1, false));
  Context found_old = request(&index, old_template, 3);
  block.process(found_old);
  for (const double d : distancesOf(found_old["results"])) EXPECT_NE(d, 0.0);
  Context found_new = request(&index, new_template, 1);
  block.process(found_new);
  EXPECT_EQ(uuidsOf(found_new["results"]), (std::vector<std::string>{"a"}));
}

// A knn whose candidate count overflows (1000 * 2^60 wraps) once chose the
// staged search with a wrapped count and wrote past the distance buffer. A knn
// above the index size gets placeholders up to the result limit and is
// refused beyond it; a knn within the index size is searched as asked.
TEST(MatcherModuleTest, HugeKnnIsRefusedBeforeAnyBufferIsSized) {
  DynamicIndex<SyncResizableTemplateIndex> index(modelVersion("1000_1"));
  for (std::uint32_t i = 0; i < 1200; ++i) index.add(blockTemplate("1000_1", i), "u" + std::to_string(i));
  const Template query = blockTemplate("1000_1", 700);
  MatcherModule block(matcherConfig(2, true));
  const std::int64_t limit = static_cast<std::int64_t>(MatcherModule::kMaxPlaceholderResults);
  for (const std::int64_t knn : {std::int64_t{1} << 60, std::int64_t{1} << 62, limit + 1,
                                 std::numeric_limits<std::int64_t>::max()}) {
    Context data = request(&index, query, knn);
    data["results"] = std::string("kept");
    EXPECT_EQ(messageOf([&] { block.process(data); }),
              "Assertion failed (knn " + std::to_string(knn) + " exceeds the index size 1200 and asks for more than " +
                  std::to_string(limit) + " results), error code: 0x5bd2d742.")
        << knn;
    EXPECT_EQ(data["results"].get<std::string>(), "kept");
  }
  for (const std::int64_t knn : {std::int64_t{3}, std::int64_t{1200}, std::int64_t{1203}}) {
    Context data = request(&index, query, knn);
    block.process(data);
    ASSERT_EQ(data["results"].size(), static_cast<std::size_t>(knn));
    EXPECT_EQ(data["results"][0]["uuid"].get<std::string>(), "u700");
    const std::int64_t last = data["results"][knn - 1]["index"].get<std::int64_t>();
    EXPECT_EQ(last < 0, knn > 1200) << knn;
  }
}
