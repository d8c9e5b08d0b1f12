/*
 * Finds, for each query template, the k nearest entries of a template index and scores them
 * through the format's ROC table; searchTree offers a separate k-nearest search over a node tree.
 * process checks the index and queries against the configured format, then walks the index parts
 * with an IndexPartCursor. For each part it computes distances on the worker pool with one of
 * three plans, keeps up to k live entries per query, merges the parts and fills the remaining
 * places with placeholders. The members jobs, distance_buffers, tau and the tree pointers are
 * rewritten by each call.
 */
#include "modules/recognition/matcher_module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <memory>
#include <string>
#include <unordered_set>

#include "data/template.hpp"
#include "data/template_format_table.hpp"
#include "modules/recognition/index_part_cursor.hpp"
#include "modules/recognition/resizable_template_index.hpp"
#include "modules/recognition/sync_resizable_template_index.hpp"
#include "modules/recognition/template_index_array.hpp"
#include "modules/recognition/template_index_module.hpp"
#include "modules/recognition/verification_module.hpp"
#include "modules/unit_factory.hpp"
#include "utils/error.hpp"
#include "utils/handle_registry.hpp"

namespace nyx {
namespace modules {

using nyx::data::Template;
using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using zorb::lumivex::DistancePair;

namespace {

const ScopedBlockMaker registration("nyx::modules::MatcherModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new MatcherModule(config));
});

// An unknown method falls back to format index 0, as in the face recognizer.
int formatIndexOf(const Context& config) {
  const std::string method = getContextValue<std::string>(config, "template_extractor_method", "1000_1");
  const auto& map = zorb::lumivex::templateFormatTable().format_index;
  const auto found = map.find(method);
  return found == map.end() ? 0 : found->second;
}

// "threads_count" defaults to 1 and is narrowed to 32 bits.
std::int32_t threadsCountOf(const Context& config) {
  return static_cast<std::int32_t>(getContextValue<std::int64_t>(config, "threads_count", 1));
}

// One found entry of a part, or a placeholder (index -1).
struct Found {
  // -1 marks a placeholder, which keeps the placeholder distance and an empty uuid.
  std::int64_t index;
  double distance;
  std::string uuid;
};

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> splitRange(std::size_t count, std::size_t n) {
  // The cut the search's selection merges slices by.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  zorb::lumivex::splitWorkRanges(count, n, ranges);
  return ranges;
}

MatcherModule::MatcherModule(const Context& config)
    : worker_pool(threadsCountOf(config)),
      use_acceleration(getContextValue<bool>(config, "use_acceleration", true)) {
  format_index = formatIndexOf(config);
  const auto& table = zorb::lumivex::templateFormatTable();
  is_float = table.is_float[format_index];
  feature_count = table.feature_count[format_index];
  small_feature_count = table.small_feature_count[format_index];
  roc_table.load(format_index);
}

// runStage reads one range per thread from splitRange. Each job captures `job` by reference and
// its own range by value, and the `jobs` member is refilled for every stage.
void MatcherModule::runStage(std::size_t count, const std::function<void(std::size_t, std::size_t)>& job) {
  const std::size_t threads = static_cast<std::size_t>(worker_pool.threadsCount());
  const auto ranges = splitRange(count, threads);
  jobs.assign(threads, {});
  for (std::size_t i = 0; i < threads; ++i) {
    const auto range = ranges[i];
    jobs[i] = [&job, range] { job(range.first, range.second); };
  }
  worker_pool.run(jobs);
}

namespace {

// An index pointer in a Context is a dynamic template index the application
// stored: it is read only while the registry of live handles holds it, so a
// released one gets the handle error instead of being read.
const ResizableTemplateIndex& liveDynamicIndex(const ResizableTemplateIndex* index, const char* key) {
  return zorb::lumivex::registeredHandleObject<const ResizableTemplateIndex>(
      index, zorb::lumivex::HandleKind::DynamicTemplateIndex, key);
}

}  // namespace

void MatcherModule::process(Context& data) {
  NYX_ASSERT_TD(data.contains("template_index"), "hasTemplateIndex", 0x5bd2d73e, "not found template index ");
  const Context& index_entry = data["template_index"];
  const ResizableTemplateIndex* index = nullptr;
  // The index arrives either as a shared TemplateIndexArray or as a raw pointer, and the raw
  // pointer is read only once the handle registry confirms it.
  if (index_entry.is<std::shared_ptr<TemplateIndexArray>>()) {
    const auto& array = index_entry.get<std::shared_ptr<TemplateIndexArray>>();
    NYX_ASSERT_TD(array != nullptr, "hasTemplateIndex", 0x5bd2d73e, "not found template index ");
    index = &array->index();
  } else {
    index = index_entry.get<ResizableTemplateIndex*>();
    NYX_ASSERT_TD(index != nullptr, "hasTemplateIndex", 0x5bd2d73e, "not found template index ");
    index = &liveDynamicIndex(index, "template_index");
  }
  // The index, and below it every query, must use the matcher's format; a mismatch fails with
  // 0x5bd2d73f or 0x5bd2d740.
  NYX_ASSERT_ANON_D(index->getMethodIndex() == format_index, 0x5bd2d73f,
                    "template index of format " << index->getMethodName() << " given to a matcher of another format");

  // The queries: one template, or the entries of an index as a search of it
  // meets them, copied from its parts, each read under its lock, so that rows
  // and count agree.
  Context& queries_entry = data["queries"];
  std::vector<const unsigned char*> query_large;
  std::vector<const unsigned char*> query_small;
  std::shared_ptr<Template> single;
  std::unique_ptr<SyncResizableTemplateIndex> query_copy;
  if (queries_entry.is<std::shared_ptr<Template>>()) {
    single = queries_entry.get<std::shared_ptr<Template>>();
    NYX_ASSERT_TD(single && single->isValid(), "validQueries", 0x5bd2d73d,
                  "queries must be single template or TemplateIndex ");
    NYX_ASSERT_ANON_D(single->getMethodIndex() == format_index, 0x5bd2d740,
                      "query template of format " << single->getMethodName()
                                                  << " given to a matcher of another format");
    query_large.push_back(single->getLargeFeatures());
    query_small.push_back(single->getSmallFeatures());
  } else if (queries_entry.is<ResizableTemplateIndex*>()) {
    const ResizableTemplateIndex* queries = queries_entry.get<ResizableTemplateIndex*>();
    NYX_ASSERT_TD(queries != nullptr, "validQueries", 0x5bd2d73d, "queries must be single template or TemplateIndex ");
    queries = &liveDynamicIndex(queries, "queries");
    NYX_ASSERT_ANON_D(queries->getMethodIndex() == format_index, 0x5bd2d740,
                      "query index of format " << queries->getMethodName()
                                               << " given to a matcher of another format");
    // The query rows point into query_copy, which lives until process returns, so those rows stay
    // valid while the searched index's parts are locked one by one.
    query_copy = std::make_unique<SyncResizableTemplateIndex>(SyncResizableTemplateIndex::gather(*queries));
    for (std::uint64_t q = 0; q < query_copy->size(); ++q) {
      query_large.push_back(query_copy->getLargeFeatures()[q]);
      query_small.push_back(query_copy->getSmallFeatures()[q]);
    }
  } else {
    NYX_ASSERT_TD(false, "validQueries", 0x5bd2d73d, "queries must be single template or TemplateIndex ");
  }
  // knn defaults to 1; a negative value fails with 0x5bd2d741.
  const std::int64_t knn = getContextValue<std::int64_t>(data, "knn", 1);
  NYX_ASSERT_ANON_D(knn >= 0, 0x5bd2d741, "knn must not be negative: " << knn);
  const std::size_t nq = query_large.size();
  const std::size_t k = static_cast<std::size_t>(knn);
  // A knn above the index size fills its extra places with placeholders; it
  // is refused when that would make the result table larger than
  // kMaxPlaceholderResults entries (a real result is never refused).
  const std::uint64_t index_size = index->size();
  std::uint64_t table_size = 0;
  // Example: knn 10 over an index of 5 entries with 3 queries asks for 30 entries. That passes
  // only if 30 does not exceed kMaxPlaceholderResults; an overflowing product always fails.
  const bool table_overflows = __builtin_mul_overflow(static_cast<std::uint64_t>(k),
                                                      static_cast<std::uint64_t>(nq), &table_size);
  NYX_ASSERT_ANON_D(k <= index_size || (!table_overflows && table_size <= kMaxPlaceholderResults), 0x5bd2d742,
                    "knn " << knn << " exceeds the index size " << index_size << " and asks for more than "
                           << kMaxPlaceholderResults << " results");

  Context& results = data["results"];
  results = std::vector<Context>{};
  // Results are cleared before this return, so knn 0 or no queries leave an empty list.
  if (k == 0 || nq == 0) return;

  const IndexPartList list(*index);
  // There is one buffer per part, kept between calls; each holds nq rows of n pairs, and row q
  // starts at pairs + q * n.
  distance_buffers.resize(list.size());
  std::vector<std::vector<Found>> part_results;
  const double placeholder_distance = static_cast<double>(roc_table.lastThreshold());

  std::size_t part_number = 0;
  for (IndexPartCursor cursor(list); cursor.hasCurrent(); cursor.next(), ++part_number) {
    const ResizableTemplateIndex& part = cursor.current();
    const std::size_t n = part.size();
    // The part's rows that the index reports removed get no rank: an
    // infinite distance before any selection, so that the part's `want`
    // nearest are live entries whenever it holds that many.
    const std::uint8_t* pass_over = index->rowsPassedOver(part);
    const std::size_t want = k;
    std::vector<DistancePair>& buffer = distance_buffers[part_number];
    buffer.resize(n * nq);
    const unsigned char* const* large = part.getLargeFeatures().data();
    const unsigned char* const* small = part.getSmallFeatures().data();
    DistancePair* pairs = buffer.data();

    std::size_t m = n;
    bool two_stage = false;
    std::size_t candidates = 0;
    // The cost model weighs staged = small_count * n + max(n / divisor, per_neighbour) *
    // large_count against exact = n * large_count. With n = 1000, small 128, large 512, n /
    // divisor = 100 and per_neighbour 50, staged = 128000 + 51200 = 179200, below exact = 512000.
    if (small_feature_count >= 1) {
      // Checked 64-bit arithmetic: a product that overflows makes the
      // staged plan the dearer one, so the part is searched exactly.
      std::uint64_t per_neighbour = 0;
      std::uint64_t small_work = 0;
      std::uint64_t candidate_work = 0;
      std::uint64_t staged = 0;
      std::uint64_t exact = 0;
      const bool overflows =
          __builtin_mul_overflow(static_cast<std::uint64_t>(candidates_per_neighbour), static_cast<std::uint64_t>(k),
                                 &per_neighbour) ||
          __builtin_mul_overflow(static_cast<std::uint64_t>(small_feature_count), static_cast<std::uint64_t>(n),
                                 &small_work) ||
          __builtin_mul_overflow(std::max<std::uint64_t>(n / static_cast<std::size_t>(candidate_fraction_divisor),
                                                         per_neighbour),
                                 static_cast<std::uint64_t>(feature_count), &candidate_work) ||
          __builtin_add_overflow(small_work, candidate_work, &staged) ||
          __builtin_mul_overflow(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(feature_count), &exact);
      // The staged plan also needs "use_acceleration", which defaults to true.
      two_stage = use_acceleration && !overflows && staged < exact;
      // The staged plan is chosen only with fewer candidates than entries,
      // and at least as many candidates as ranked entries.
      if (two_stage) {
        candidates = static_cast<std::size_t>(
            std::max<std::uint64_t>(n / static_cast<std::size_t>(candidate_fraction_divisor), per_neighbour));
        candidates = std::max(candidates, want);
        // If raising candidates to `want` reaches n, staging saves nothing and the part is
        // searched exactly.
        two_stage = candidates < n;
      }
    }
    const std::size_t threads = static_cast<std::size_t>(worker_pool.threadsCount());
    // In this plan pass_over is handed to scanNearest itself, and only `want` slots per row remain
    // meaningful.
    if (!two_stage && zorb::lumivex::scanKeepsNearest(want, n, threads)) {
      // Few results over many entries: each slice keeps its nearest while it
      // is scanned, and the slices of each query are merged.
      runStage(n, [&](std::size_t b, std::size_t e) {
        zorb::lumivex::scanNearest(static_cast<std::size_t>(feature_count), n, nq, query_large.data(), large, pairs,
                                   b, e, want, pass_over);
      });
      runStage(nq, [&](std::size_t b, std::size_t e) {
        zorb::lumivex::mergeCandidateSlices(want, n, threads, b, e, pairs);
      });
      m = want;
    } else if (!two_stage) {
      runStage(n, [&](std::size_t b, std::size_t e) {
        zorb::lumivex::scanDistances(static_cast<std::size_t>(feature_count), n, nq, query_large.data(), large, pairs,
                                     b, e);
        if (pass_over != nullptr) zorb::lumivex::passOverEntries(pass_over, n, nq, pairs, b, e);
      });
    } else {
      // In the staged plan the small features rank all rows, selectCandidates brings `candidates`
      // slots to the front of each row, and those slots are reranked with the large features.
      runStage(n, [&](std::size_t b, std::size_t e) {
        zorb::lumivex::scanDistances(static_cast<std::size_t>(small_feature_count), n, nq, query_small.data(), small,
                                     pairs, b, e);
        if (pass_over != nullptr) zorb::lumivex::passOverEntries(pass_over, n, nq, pairs, b, e);
      });
      runStage(nq, [&](std::size_t b, std::size_t e) {
        zorb::lumivex::selectCandidates(candidates, n, b, e, pairs);
      });
      runStage(candidates, [&](std::size_t b, std::size_t e) {
        zorb::lumivex::rerankDistances(static_cast<std::size_t>(feature_count), n, nq, query_large.data(), large,
                                       pairs, b, e);
        // A candidate passed over (when the part holds too few others) keeps
        // no rank.
        if (pass_over != nullptr) zorb::lumivex::passOverSlots(pass_over, n, nq, pairs, b, e);
      });
      m = candidates;
    }
    // Each part starts with nq * k placeholders; live entries overwrite them from the front of
    // each query's k places.
    part_results.emplace_back(nq * k, Found{-1, placeholder_distance, std::string()});
    std::vector<Found>& found = part_results.back();
    runStage(nq, [&](std::size_t b, std::size_t e) {
      for (std::size_t q = b; q < e; ++q) {
        DistancePair* row = pairs + q * n;
        // Only the first `ranked` pairs are ordered, so with m = 1000 and want = 5 a partial sort
        // of 5 is enough.
        const std::size_t ranked = std::min(want, m);
        if (ranked < m)
          std::partial_sort(row, row + ranked, row + m);
        else if (m > 0)
          std::sort(row, row + m);
        std::size_t r = 0;
        for (std::size_t j = 0; j < ranked && r < k; ++j) {
          // A passed-over row is skipped without taking a place, so a part may fill fewer than k
          // places and keep placeholders after them.
          if (pass_over != nullptr && pass_over[row[j].second] != 0) continue;
          Found& entry = found[q * k + r];
          entry.index = static_cast<std::int64_t>(row[j].second);
          entry.distance = static_cast<double>(row[j].first);
          // The row number is a position within this part, which is also how the uuid is looked
          // up.
          entry.uuid = part.at(static_cast<std::uint64_t>(row[j].second));
          ++r;
        }
      }
    });
  }

  // Merge: real entries by distance (part order, then place, on ties),
  // placeholders after every real entry.
  results.reserve(nq * k);
  // For each query, every part contributes its live entries; the output is flat, with query q's
  // rank r at q * k + r.
  for (std::size_t q = 0; q < nq; ++q) {
    std::vector<const Found*> merged;
    for (const auto& found : part_results)
      for (std::size_t r = 0; r < k; ++r) {
        const Found& entry = found[q * k + r];
        if (entry.index >= 0) merged.push_back(&entry);
      }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Found* a, const Found* b) { return a->distance < b->distance; });
    for (std::size_t r = 0; r < k; ++r) {
      Context entry;
      // A query left with fewer than k live entries in total gets placeholders for the remaining
      // ranks.
      if (r < merged.size()) {
        entry["index"] = merged[r]->index;
        entry["uuid"] = merged[r]->uuid;
        entry["distance"] = merged[r]->distance;
      } else {
        entry["index"] = std::int64_t(-1);
        entry["uuid"] = std::string();
        entry["distance"] = placeholder_distance;
      }
      results.push_back(std::move(entry));
    }
  }
  // Placeholders are scored too, from their placeholder distance.
  scoreResults(results);
}

void MatcherModule::scoreResults(Context& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    Context& entry = results[static_cast<std::int64_t>(i)];
    // The distance is narrowed to float for the lookup; frr is taken as 1 - tar, the score as 1 -
    // the stored complement, and each rate is passed through clampRate.
    const float x = static_cast<float>(entry["distance"].get<double>());
    const RocValues v = roc_table.lookup(x);
    entry["far"] = clampRate(v.far);
    entry["frr"] = clampRate(1.0 - static_cast<double>(v.tar));
    entry["score"] = clampRate(1.0 - static_cast<double>(v.score_complement));
  }
}

// Visits node, then subtrees, keeping in `heap` the best distances found below tau. Until k
// entries are held, tau stays at the maximum that searchKNearest set; once the heap holds k,
// heap.top() becomes the new tau. An index outside the items fails with 0x6a1d3e71.
void MatcherModule::searchSubtree(const Node* node, Context& query, std::int64_t k, CandidateHeap& heap) {
  if (node == nullptr) return;
  NYX_ASSERT_D(node->index >= 0 && static_cast<std::size_t>(node->index) < tree_items_count, 0x6a1d3e71,
               "tree node " << node->index << " outside the " << tree_items_count << " searched items");
  const double d = templateDistance(tree_items[node->index], query);
  if (d < tau) {
    // When the heap is full, its top is dropped before the closer entry is added, so the heap
    // never holds more than k.
    if (static_cast<std::int64_t>(heap.size()) == k) heap.pop();
    heap.push({node->index, d});
    if (static_cast<std::int64_t>(heap.size()) == k) tau = heap.top().distance;
  }
  if (!node->left && !node->right) return;
  // Distances are sums of squares; the pruning bounds hold for their square
  // roots (the Euclidean distance), so the bounds are tested there.
  const auto metric = [](double v) { return v > 0 ? std::sqrt(v) : 0.0; };
  // Example: d = 16, threshold 25, tau 4 give metrics 4, 5 and 2. The near side is the left
  // subtree; the right one is also searched because 4 >= 5 - 2.
  if (d < node->threshold) {
    searchSubtree(node->left.get(), query, k, heap);
    if (metric(d) >= metric(node->threshold) - metric(tau)) searchSubtree(node->right.get(), query, k, heap);
  } else {
    searchSubtree(node->right.get(), query, k, heap);
    if (metric(d) < metric(node->threshold) + metric(tau)) searchSubtree(node->left.get(), query, k, heap);
  }
}

void MatcherModule::searchKNearest(Context& query, std::int64_t k, Context& out) {
  // tau is reset for every query, so each query's pruning starts unbounded.
  tau = std::numeric_limits<double>::max();
  CandidateHeap heap;
  searchSubtree(tree_root.get(), query, k, heap);
  // Records are appended in the order the heap pops them.
  while (!heap.empty()) {
    Context record;
    record["index"] = static_cast<std::int64_t>(heap.top().index);
    record["distance"] = heap.top().distance;
    out.push_back(std::move(record));
    heap.pop();
  }
}

void MatcherModule::searchTree(Context& data) {
  if (!data.contains("template_index_tree")) throw std::runtime_error("not template_index_tree");
  const std::int64_t k = getContextValue<std::int64_t>(data, "knn", 1);
  // knn must be at least 1 here (0x6a1d3e70), unlike process, which accepts 0.
  NYX_ASSERT_D(k >= 1, 0x6a1d3e70, "knn " << k << " is below 1");
  // The guard clears the tree pointer and the item pointers on every exit, including a throw, so
  // no pointer into `data` survives the call.
  struct ClearState {
    MatcherModule& m;
    ~ClearState() {
      m.tree_items = nullptr;
      m.tree_items_count = 0;
      m.tree_root.reset();
    }
  } clear{*this};
  Context& items = data["template_index"];
  // With no items the count is 0, so any node reached fails the index check.
  if (items.isEmpty() || (items.isArray() && items.size() == 0)) {
    tree_items = nullptr;
    tree_items_count = 0;
  } else {
    tree_items = &items[static_cast<std::int64_t>(0)];
    tree_items_count = items.size();
  }
  tree_root = data["template_index_tree"].get<std::shared_ptr<Node>>();

  data["results"] = Context();
  Context collected;
  if (data.contains("queries")) {
    Context& queries = data["queries"];
    const std::size_t count = queries.isEmpty() ? 0 : queries.size();
    for (std::size_t q = 0; q < count; ++q) searchKNearest(queries[static_cast<std::int64_t>(q)], k, collected);
  }
  const std::size_t found = collected.isEmpty() ? 0 : collected.size();
  // Every collected record, across all queries, goes to data["results"] in reverse order of
  // collection.
  for (std::size_t i = found; i > 0; --i) data["results"].push_back(collected[static_cast<std::int64_t>(i - 1)]);
}

}  // namespace modules
}  // namespace nyx
