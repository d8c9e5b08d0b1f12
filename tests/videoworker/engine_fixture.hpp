#pragma once
// A video worker engine built from settings, with members only: no
// components, no threads. Tests set the components they need.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "videoworker/korrin_video_worker.hpp"

namespace lumivex_test {

using zorb::lumivex::VideoWorker;
using zorb::lumivex::korrinvideoworker::EngineSettings;
using zorb::lumivex::korrinvideoworker::KorrinVideoWorker;

inline void engineTestTrampoline() {}

inline VideoWorker::EngineArgs engineTestArgs() {
  VideoWorker::EngineArgs args{};
  const void* t = reinterpret_cast<const void*>(&engineTestTrampoline);
  args.tracking_callback = t;
  args.template_created_callback = t;
  args.match_found_callback = t;
  args.tracking_lost_callback = t;
  args.sti_person_outdated_callback = t;
  return args;
}

// The configuration file's defaults that matter to the engine's members.
inline EngineSettings engineTestSettings(int streams = 2, const char* tracker_type = "fdatracker") {
  EngineSettings s;
  s.streams_count = streams;
  s.tracker_type = tracker_type;
  s.consecutive_match_count_for_match_found_callback = 1;
  s.search_k = 1;
  s.matching_queue_size_limit = 100;
  s.processing_queue_size_limit = 100;
  s.max_frames_queue_size = 10;
  s.max_frame_delay_store = 5;
  s.recognition_yaw_min_threshold = -30;
  s.recognition_yaw_max_threshold = 30;
  s.recognition_pitch_min_threshold = -30;
  s.recognition_pitch_max_threshold = 30;
  s.min_tracking_face_size = 0;
  s.max_tracking_face_size = 10000;
  return s;
}

// Waits for a condition that the engine's threads make true; the generous
// deadline only turns a hang into a failure.
inline bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The keys of a video-worker file; a value "" leaves the key out.
using EngineFileKeys = std::map<std::string, std::string>;

// An "fdatracker" file that passes every check of the engine's settings.
inline EngineFileKeys engineFileKeys() {
  return {{"consecutive_match_count_for_match_found_callback", "1"},
          {"recognition_yaw_min_threshold", "-30"},
          {"recognition_yaw_max_threshold", "30"},
          {"recognition_pitch_min_threshold", "-20"},
          {"recognition_pitch_max_threshold", "20"},
          {"consequent_detector_rejection_count_remove_limit", "2"},
          {"max_detector_confirm_wait_time", "0.5"},
          {"good_light_dark_threshold", "1"},
          {"good_light_range_threshold", "1"},
          {"good_blur_threshold", "0.2"},
          {"search_k", "3"},
          {"face_quality_model", "\"share/fq.bin\""},
          {"tracker_type", "\"fdatracker\""}};
}

// Writes the video-worker file at path made of keys.
inline void writeEngineFile(const std::string& path, const EngineFileKeys& keys) {
  std::ofstream file(path);
  file << "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
  for (const auto& kv : keys)
    if (!kv.second.empty()) file << "<" << kv.first << ">" << kv.second << "</" << kv.first << ">\n";
  file << "</opencv_storage>\n";
}

inline std::unique_ptr<KorrinVideoWorker> makeMembersOnlyEngine(const EngineSettings& settings) {
  return std::make_unique<KorrinVideoWorker>(engineTestArgs(), settings, KorrinVideoWorker::MembersOnly{});
}

}  // namespace lumivex_test
