#pragma once
// Queued work of the processing threads (samples to make templates of) and
// of the matching thread (templates to search).
#include <cstdint>
#include <memory>

#include "recognition/template.hpp"
#include "sample/raw_sample.hpp"
#include "videoworker/tracked_face.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

struct ProcessingTask {
  std::int32_t stream_id = 0;
  std::int32_t frame_id = 0;
  float quality = 0;
  RawSample sample;  // its id is the track id
  bool need_more_match_results = false;
  bool this_is_best_quality = false;
  bool priority = false;
  bool enough_for_consecutive_match = false;
  std::shared_ptr<TrackedFace> tracked_face;
};

struct MatchingTask {
  std::int32_t stream_id = 0;
  std::int32_t frame_id = 0;
  float quality = 0;
  RawSample sample;
  std::shared_ptr<Template> face_template;
  std::shared_ptr<TrackedFace> tracked_face;
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
