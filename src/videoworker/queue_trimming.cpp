/*
 * Decides which queued tasks survive a trim. trimmedQueueSize turns a queue limit into a keep
 * count, markKeptItems marks that many items by taking the newest of each stream in turn, and
 * warnSkippedTasks reports how many were dropped on the error stream.
 */
#include "videoworker/queue_trimming.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

void warnSkippedTasks(std::size_t dropped, const std::string& what) {
  const std::string warning = "\n Osprane VideoWorker WARNING: skip " + std::to_string(dropped) + " " + what + "\n\n";
  std::cerr.write(warning.data(), static_cast<std::streamsize>(warning.size()));
  std::cerr.flush();
}

std::size_t trimmedQueueSize(std::int32_t limit) {
  // Example: limit 10 gives 9.0, so 9 are kept; limit 1 gives 0.9, below 1, so 1 is kept. A zero
  // or negative limit also keeps 1.
  const double kept = static_cast<double>(limit) * 0.9;
  return kept < 1.0 ? 1 : static_cast<std::size_t>(kept);
}

std::vector<bool> markKeptItems(const std::vector<std::int32_t>& stream_ids,
                                const std::vector<std::int32_t>& frame_ids, std::int32_t streams_count,
                                std::size_t keep) {
  const std::size_t n = stream_ids.size();
  std::vector<bool> kept(n, false);
  if (streams_count <= 0) return kept;
  std::vector<std::vector<std::pair<std::int32_t, std::size_t>>> per_stream(static_cast<std::size_t>(streams_count));
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t s = stream_ids[i];
    if (s >= 0 && s < streams_count) per_stream[static_cast<std::size_t>(s)].emplace_back(frame_ids[i], i);
  }
  std::size_t longest = 0;
  for (auto& list : per_stream) {
    // Pairs compare by frame id and then by index, so descending order puts the newest frame first
    // and a later position first among equal frame ids.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a > b; });
    longest = std::max(longest, list.size());
  }
  std::size_t marked = 0;
  // Example: stream 0 has 3 items, stream 1 has 1, and keep is 3. Pass 0 marks the newest item of
  // each stream, pass 1 marks the second of stream 0, and the loop ends.
  for (std::size_t r = 0; r < longest && marked < keep; ++r) {
    for (const auto& list : per_stream) {
      if (marked == keep) break;
      if (r < list.size()) {
        kept[list[r].second] = true;
        ++marked;
      }
    }
  }
  return kept;
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
