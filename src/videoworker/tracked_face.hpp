#pragma once
// The engine's record of one track of one stream, shared by the finishing
// stage, the processing and matching threads and the estimator threads;
// short-time-identification persons.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "estimators/age_gender_estimator.hpp"
#include "estimators/emotions_estimator.hpp"
#include "recognition/template.hpp"
#include "sample/raw_sample.hpp"
#include "videoworker/matching_records.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// One estimator block's slot in a tracked face.
template <class Result>
struct EstimationSlot {
  bool in_progress = false;
  bool has_result = false;
  std::int64_t estimated_at = 0;  // monotonic ns, start of the choosing cycle
  Result result{};
};
struct AgeGenderSlot : EstimationSlot<AgeGenderEstimator::AgeGender> {
  float estimated_quality = 0;
};
struct EmotionsSlot : EstimationSlot<EmotionsEstimator::Emotions> {
  std::int32_t estimated_sample_counter = 0;
};

// Non-atomic fields are read and written under the stream's
// tracked_faces_mutex.
struct TrackedFace {
  std::int32_t track_id = -1;
  std::int32_t first_frame_id = -1;
  bool in_tracking = false;
  std::atomic<std::int32_t> in_template_processing{0};
  std::atomic<std::int32_t> pending_matching_count{0};
  std::int64_t confirmed_time = 0;
  std::int32_t last_frame_id = -1;
  std::int32_t consequent_detector_rejection_count = 0;
  bool need_more_match_results = true;
  bool match_finalized = false;
  std::uint64_t last_match = 0;
  std::int32_t database_match_count = 0;
  std::int32_t database_unmatch_count = 0;
  std::vector<MatchData> match_history;
  bool best_quality_init = false;
  float best_sample_quality = -1e9f;
  std::int32_t best_sample_frame_id = -1;
  RawSample best_sample;
  std::shared_ptr<Template> best_quality_face_template;
  bool best_quality_face_template_enabled = false;
  std::shared_ptr<Template> best_template;
  float best_template_quality = 0;
  std::atomic<bool> processing_skipped{false};
  EmotionsSlot emotions_slot;
  AgeGenderSlot age_gender_slot;
  bool latest_sample_present = false;
  RawSample latest_sample;
  std::int32_t latest_sample_counter = 0;
  std::int64_t liveness_2d_passed_id = -1;
  std::int64_t liveness_2d_failed_id = -1;

  // Match runs (called under the stream's tracked_faces_mutex). Each records
  // one search result of the track and returns whether a report is due.
  bool newMatch(const MatchData& match_data, std::int32_t consecutive, bool single_match_mode);
  bool newUnmatch(const MatchData& match_data, std::int32_t consecutive, bool not_found_match_found_callback,
                  bool single_match_mode, bool report_all_search_results);
};

// One short-time-identification person.
struct StiPerson {
  std::int32_t person_id = 0;  // the track id of the track that created it
  std::int64_t last_seen = 0;  // monotonic ns
  float quality = 0;
  std::shared_ptr<Template> template_;
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
