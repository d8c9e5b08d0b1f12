#pragma once

#include <cstdint>

#include "utils/config_overrides.hpp"

namespace zorb {
namespace lumivex {

// What a video worker is created from, in the order the interface passes it.
struct VideoWorkerArgs {
  const void* tracking_callback;
  const void* template_created_callback;
  const void* match_found_callback;
  const void* tracking_lost_callback;
  const void* sti_person_outdated_callback;
  const char* video_worker_ini_file;
  ConfigOverrides video_worker_overrides;
  float short_time_identification_distance_threshold;
  float short_time_identification_outdate_time_seconds;
  const char* recognizer_ini_file;
  ConfigOverrides recognizer_overrides;
  std::int32_t streams_count;
  std::int32_t processing_threads_count;
  std::int32_t matching_threads_count;
  bool short_time_identification_enabled;
  std::int32_t age_gender_threads_count;
  std::int32_t emotions_threads_count;
};

}  // namespace lumivex
}  // namespace zorb
