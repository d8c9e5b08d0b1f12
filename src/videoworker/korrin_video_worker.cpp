#include "videoworker/korrin_video_worker.hpp"

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

KorrinVideoWorker::TrackingBlock::TrackingBlock(std::int32_t n, const EngineSettings& s)
    : depth_data_flag(s.depth_data_flag),
      timestamp_distance_threshold_in_microsecs(s.timestamp_distance_threshold_in_microsecs),
      max_frames_number_to_synch_depth(s.max_frames_number_to_synch_depth),
      ir_data_flag(s.ir_data_flag),
      max_frames_number_to_synch_ir(s.max_frames_number_to_synch_ir),
      downscale_rawsamples_to_preferred_size(s.downscale_rawsamples_to_preferred_size),
      recognition_yaw_min_threshold(s.recognition_yaw_min_threshold),
      recognition_yaw_max_threshold(s.recognition_yaw_max_threshold),
      recognition_pitch_min_threshold(s.recognition_pitch_min_threshold),
      recognition_pitch_max_threshold(s.recognition_pitch_max_threshold),
      min_template_generation_face_size(s.min_template_generation_face_size),
      min_tracking_face_size(s.min_tracking_face_size),
      max_tracking_face_size(s.max_tracking_face_size),
      good_light_dark_threshold(s.good_light_dark_threshold),
      good_light_range_threshold(s.good_light_range_threshold),
      good_blur_threshold(s.good_blur_threshold),
      consequent_detector_rejection_count_remove_limit(s.consequent_detector_rejection_count_remove_limit),
      max_detector_confirm_wait_time(s.max_detector_confirm_wait_time),
      tracking_offline_work_i_e_dont_use_time(s.tracking_offline_work_i_e_dont_use_time),
      max_frame_delay_store(s.max_frame_delay_store),
      delayed_samples_in_tracking_callback(s.delayed_samples_in_tracking_callback),
      weak_tracks_in_tracking_callback(s.weak_tracks_in_tracking_callback),
      store_original_frame_in_raw_sample(s.store_original_frame_in_raw_sample),
      tracker_packs(n),
      tracker_reset_requests(n, std::uint8_t{0}),
      stream_tracked_faces(n),
      tracked_faces_mutex(n),
      images(n),
      subs(n),
      synch_mutexes(n),
      max_frames_queue_size(s.max_frames_queue_size),
      frames_deque(n),
      next_frame_ids(n, std::int32_t{0}),
      frames_mutexes(n),
      frames_conditions(n),
      processing_enabled(n, std::uint8_t{1}),
      max_track_ids(n, std::int32_t{-1}),
      short_time_identification_enabled(s.short_time_identification_enabled),
      short_time_identification_distance_threshold(s.short_time_identification_distance_threshold),
      short_time_identification_outdate_time_seconds(s.short_time_identification_outdate_time_seconds),
      use_legacy_sti(s.use_legacy_sti),
      sti_persons(n),
      enable_active_liveness(s.enable_active_liveness),
      active_liveness_estimators(n) {}

namespace {

void fillMatchingBlock(KorrinVideoWorker::MatchingBlock& m, const EngineSettings& s) {
  m.single_match_mode = s.single_match_mode;
  m.not_found_match_found_callback = s.not_found_match_found_callback;
  m.search_k.store(s.search_k);
  m.consecutive_match_count_for_match_found_callback = s.consecutive_match_count_for_match_found_callback;
  m.matching_queue_size_limit = s.matching_queue_size_limit;
  m.squeeze_match_found_callback_groups = s.squeeze_match_found_callback_groups;
  m.report_all_search_results = s.report_all_search_results;
}

}  // namespace

KorrinVideoWorker::KorrinVideoWorker(const EngineArgs& args, const EngineSettings& s, MembersOnly)
    : VideoWorker(args.tracking_callback, args.template_created_callback, args.match_found_callback,
                  args.tracking_lost_callback, args.sti_person_outdated_callback),
      _streams_count(s.streams_count),
      _processing_threads_count(s.processing_threads_count),
      _matching_threads_count(s.matching_threads_count),
      _age_gender_threads_count(s.age_gender_threads_count),
      _emotions_threads_count(s.emotions_threads_count),
      enable_liveness_2d(s.enable_liveness_2d),
      stream_input_mutexes(s.streams_count),
      min_frame_ids(s.streams_count, std::int32_t{-1}),
      stream_entry_mutexes(s.streams_count),
      stream_reset_locks(s.streams_count),
      debug_log_enabled(s.debug_log_enabled),
      _tracking_block(s.streams_count, s),
      stream_conveyors(s.streams_count),
      _processing_block(s.streams_count, s.processing_threads_count),
      _emotions_block(s.streams_count, s.emotions_threads_count),
      _age_gender_block(s.streams_count, s.age_gender_threads_count) {
  _need_stable_results = s.need_stable_results;
  fillMatchingBlock(_matching_block, s);
  _processing_block.processing_queue_size_limit = s.processing_queue_size_limit;
  if (s.tracker_type == "facetracker") conveyor_size = 4;
  if (s.tracker_type == "fdatracker") conveyor_size = 3;
}

KorrinVideoWorker::~KorrinVideoWorker() {
  stopCallbackThread();
  // Processing threads.
  _processing_block.stop_flag.store(true);
  for (std::int32_t i = 0; i < _processing_block.threads.size(); ++i) {
    if (_processing_block.threads[i].joinable()) _processing_block.threads[i].join();
  }
  // Stream conveyors, last stream first.
  for (std::int32_t s = stream_conveyors.size() - 1; s >= 0; --s) {
    StreamConveyor& conveyor = stream_conveyors[s];
    if (conveyor.engine == nullptr || !conveyor.coordinator) continue;
    for (auto& worker : conveyor.conveyor_workers) {
      if (worker) worker->stop.store(true);
    }
    {
      std::lock_guard<std::mutex> lock(_tracking_block.frames_mutexes[s]);
      _tracking_block.frames_conditions[s].notify_all();
    }
    conveyor.conveyor_workers.clear();
    conveyor.conveyor_slots.clear();
    conveyor.coordinator.reset();
  }
  stopMatchingThread();
}

void KorrinVideoWorker::startMatchingThread() {
  _matching_block.stop_flag.store(false);
  _matching_block.matching_thread = std::thread([this] { matchingThreadFunc(); });
}

void KorrinVideoWorker::stopMatchingThread() {
  _matching_block.stop_flag.store(true);
  if (_matching_block.matching_thread.joinable()) {
    if (_matching_block.matching_thread.get_id() == std::this_thread::get_id()) return;
    _matching_block.matching_thread.join();
  }
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
