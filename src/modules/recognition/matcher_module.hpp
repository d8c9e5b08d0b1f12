#pragma once
// nyx::modules::MatcherModule (unit type MATCHER_MODULE): finds for every
// query template the "knn" entries of a template index nearest to it and
// writes them to data["results"] (knn entries per query, nearest first:
// "index" position in its part, "uuid", "distance", then "far", "frr",
// "score" from the format's ROC table). The index is searched part by part
// (each part under its mutex, IndexPartCursor), exactly or, for large parts
// with "use_acceleration", in two stages: candidates by small features, then
// full features for those. Every stage is split over "threads_count"
// workers. Entries whose uuid the index reports removed are passed over in
// their part, and the part's next entries take their places; places no
// entry fills are placeholders (index -1, uuid "", the last threshold as
// distance), ranked after every real entry.

#include <cstdint>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "modules/recognition/roc_table.hpp"
#include "modules/recognition/template_index_node.hpp"
#include "recognition/search_tasks.hpp"
#include "utils/boost_parallel_worker.hpp"

namespace nyx {
namespace modules {

// N consecutive ranges over [0, count): the first count mod N hold
// floor(count / N) + 1 positions, the others floor(count / N).
std::vector<std::pair<std::size_t, std::size_t>> splitRange(std::size_t count, std::size_t n);

class MatcherModule : public ProcessingBlock {
 public:
  using Context = nyx::data::context::v2::Context;

  // The largest result table (queries x knn entries) a search with a knn
  // above the index size may ask for; the places past the index size are
  // placeholders. A larger one is refused with code 0x5bd2d742.
  static constexpr std::uint64_t kMaxPlaceholderResults = std::uint64_t{1} << 20;

  explicit MatcherModule(const Context& config);
  void process(Context& data) override;

  // k-nearest search through the vantage-point tree of
  // data["template_index_tree"] over data["template_index"] (template
  // records, see template_index_module.hpp): for each of data["queries"] its
  // data["knn"] (default 1, at least 1: 0x6a1d3e70) nearest items as
  // {"index", "distance"} maps. data["results"] is replaced by one flat array:
  // the last query's records first, each query's run nearest first. Without
  // a tree: std::runtime_error "not template_index_tree". A node whose index
  // lies outside the array (a tree of another array) fails with 0x6a1d3e71.
  // The pruning bounds are tested on the square roots of the distances (the
  // Euclidean distance), so the search is exact. The block's own process
  // does not use it.
  void searchTree(Context& data);
  // One query: its k nearest items appended to `out`, farthest first.
  void searchKNearest(Context& query, std::int64_t k, Context& out);

  struct NeighbourCandidate {
    std::int32_t index;
    double distance;
    bool operator<(const NeighbourCandidate& other) const { return distance < other.distance; }
  };
  using CandidateHeap = std::priority_queue<NeighbourCandidate>;
  void searchSubtree(const Node* node, Context& query, std::int64_t k, CandidateHeap& heap);

 private:
  void runStage(std::size_t count, const std::function<void(std::size_t, std::size_t)>& job);
  void scoreResults(Context& results);

  zorb::lumivex::util::ParallelWorker worker_pool;
  bool use_acceleration = true;
  bool is_float = false;
  std::int32_t feature_count = 0;
  std::int32_t small_feature_count = 0;
  std::int32_t candidate_fraction_divisor = 200;
  std::int32_t candidates_per_neighbour = 1000;
  std::int32_t format_index = 0;
  std::vector<zorb::lumivex::util::ParallelWorker::Work> jobs;
  std::vector<std::vector<zorb::lumivex::DistancePair>> distance_buffers;
  RocTable roc_table;

  // Search state of searchTree, empty outside it.
  Context* tree_items = nullptr;
  std::size_t tree_items_count = 0;
  double tau = 0;
  std::shared_ptr<Node> tree_root;
};

}  // namespace modules
}  // namespace nyx
