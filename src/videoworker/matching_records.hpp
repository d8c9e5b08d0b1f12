#pragma once
// Records of the database search and the match decisions.
#include <cstdint>
#include <memory>
#include <vector>

#include "recognition/template.hpp"
#include "sample/raw_sample.hpp"
#include "videoworker/video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

struct TrackedFace;

struct DatabaseElement {
  std::uint64_t element_id = 0;
  std::uint64_t person_id = 0;
  float distance_threshold = 0;
};

// person_id, element_id (all bits set: none), distance, far, frr, score.
using SearchResult = VideoWorker::SearchResult;

// The result of matching one template; search_result is never empty.
struct MatchData {
  std::int32_t stream_id = 0;
  std::int32_t frame_id = 0;
  RawSample sample;
  float quality = 0;
  std::shared_ptr<Template> face_template;
  std::vector<SearchResult> search_result;
};

struct MatchFoundRecord {
  std::int32_t stream_id = 0;
  bool found = false;
  std::uint64_t person_id = 0;
  std::shared_ptr<TrackedFace> tracked_face;
  RawSample sample;
  std::vector<MatchData> matches;
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
