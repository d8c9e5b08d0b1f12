/*
 * Builds and tears down the engine. Construction runs in two stages: a delegating constructor
 * builds the members from the creation parameters alone, then the settings reader calls
 * ComponentSteps to build each component. applySettings copies the full settings in, and the
 * threads start last. The destructor stops work in a fixed order: pulls, the setDatabase release
 * flag, the estimator blocks, the processing threads, the conveyors, matching and the callback
 * thread, and only then the tracking state and the recognizers. A static initializer registers
 * this engine as the VideoWorker factory.
 */
#include "videoworker/korrin_video_worker.hpp"

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// Every per-stream array has n entries. Reset requests start at 0, processing starts enabled,
// frame ids start at 0 and max track ids start at -1. A negative n gives empty arrays.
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

// The creation parameters alone: what the members are built from before
// any setting is read.
EngineSettings creationParameters(const VideoWorker::EngineArgs& args) {
  // Only these fields are set. Every other setting keeps its default until applySettings
  // overwrites it.
  EngineSettings s;
  s.streams_count = args.streams_count;
  s.processing_threads_count = args.processing_threads_count;
  s.matching_threads_count = args.matching_threads_count;
  s.age_gender_threads_count = args.age_gender_threads_count;
  s.emotions_threads_count = args.emotions_threads_count;
  s.short_time_identification_enabled = args.short_time_identification_enabled;
  s.short_time_identification_distance_threshold = args.short_time_identification_distance_threshold;
  s.short_time_identification_outdate_time_seconds = args.short_time_identification_outdate_time_seconds;
  s.sdk_path = args.sdk_path;
  return s;
}

// Builds the components where the settings reader reaches them.
class ComponentSteps : public EngineSettingsSteps {
 public:
  // Holds references only, and lives as a local of the main constructor, so all four referents
  // outlive it.
  ComponentSteps(KorrinVideoWorker& engine, EngineComponents& components, const VideoWorker::EngineArgs& args,
                 const nyx::utils::OverridableConfig& config)
      : _e(engine), _c(components), _args(args), _config(config) {}

  void ageGenderEstimator(const std::string& path) override {
    _e._age_gender_block.estimator = _c.createAgeGenderEstimator(path);
  }
  void emotionsEstimator(const std::string& path) override {
    _e._emotions_block.estimator = _c.createEmotionsEstimator(path);
  }
  // r.processing must hold at least _processing_threads_count recognizers, one for each processing
  // thread.
  void recognizers(bool less_memory) override {
    EngineRecognizers r = createEngineRecognizers(_c, _args.recognizer_ini_file, _args.recognizer_overrides,
                                                  _e._processing_threads_count, less_memory);
    _e._free_recognizer = std::move(r.free_recognizer);
    for (std::int32_t i = 0; i < _e._processing_threads_count; ++i)
      _e._processing_block.recognizers4processing[i] = std::move(r.processing[static_cast<std::size_t>(i)]);
    _e._matching_block.recognizer4matching = std::move(r.matching);
  }
  void liveness2d(const std::string& path, const PrefixedOverrides& overrides) override {
    _e.liveness_2d_estimator = _c.createLiveness2DEstimator(path, overrides);
  }
  void faceQualityModel(const std::string& path) override {
    _c.loadFaceQualityModel(path, _e._tracking_block.face_quality_model);
  }
  void fitter(const EngineSettings& settings) override {
    // The fitter and detector are kept in this object, so they must be built before
    // korrinTrackers, which hands them to every stream's tracker.
    _fitter = _c.createFitter(settings);
    NYX_ASSERT_T(_fitter, "common.fitter", 0xb7bcc04e);
  }
  void detector(const std::string& path) override {
    _detector = _c.loadDetector(path);
    NYX_ASSERT_ANON(_detector.detector, 0xe95140f2);
  }
  void korrinTrackers(const EngineSettings& s) override {
    nyx::LbfDetectorParams detector_params;
    detector_params.min_size = cv::Size(s.min_size, s.min_size);
    detector_params.max_size = cv::Size(s.max_size, s.max_size);
    detector_params.min_neighbors = s.min_neighbors;
    detector_params.scale_factor = s.scale_factor;
    detector_params.lbf_threshold = s.lbf_threshold;
    detector_params.lbf_original_size = cv::Size(s.lbf_original_size, s.lbf_original_size);
    nyx::FaceTrackerParams params;
    params.trackingMethod = 3;
    params.lostCheckMethod = 2;
    params.faceDetector = _detector.detector;
    params.lbfDetectorParams = detector_params;
    params.minDetectionPeriod = s.min_detection_period;
    params.moveDetectionThreshold = s.move_detection_threshold;
    params.maxDetectionPeriod = s.max_detection_period;
    // Integer arithmetic: a min_size of 40 gives 30, and 41 also gives 30.
    params.minFaceSize = s.min_size * 3 / 4;
    params.offlineWork = s.tracking_offline_work_i_e_dont_use_time;
    // Exactly one occlusion wait is set: a count for offline work, a time otherwise.
    if (params.offlineWork) {
      params.maxOcclusionCountWait = s.max_occlusion_count_wait;
    } else {
      params.maxOcclusionTimeWait = s.max_occlusion_time_wait;
    }
    for (std::int32_t i = 0; i < _e._streams_count; ++i) {
      // One pack per stream, all sharing the one fitter, detector and detector cache.
      auto pack = std::make_shared<TrackerPackKorrintracker>();
      pack->fitter = _fitter;
      pack->detector_cache = _detector.cache;
      pack->detector = _detector.detector;
      pack->detector_params = detector_params;
      pack->tracker = _c.createKorrinTracker(_fitter, params, cv::Size(s.max_processed_width, s.max_processed_height),
                                             s.max_frame_delay_store);
      _e._tracking_block.tracker_packs[i] = std::move(pack);
    }
    // The tracker kind determines the conveyor size: 4 here and 3 with the FDA trackers.
    _e.conveyor_size = 4;
  }
  void fdaTrackers() override {
    for (std::int32_t i = 0; i < _e._streams_count; ++i) {
      auto pack = std::make_shared<TrackerPackFDATracker>();
      pack->tracker = _c.createFDATracker(_config, _args.sdk_path);
      _e._tracking_block.tracker_packs[i] = std::move(pack);
    }
    _e.conveyor_size = 3;
  }
  void depthLiveness(const std::string& path, const PrefixedOverrides& overrides) override {
    _e._tracking_block.depth_liveness_estimator = _c.createDepthLivenessEstimator(path, overrides);
  }
  void irLiveness(const std::string& path, const PrefixedOverrides& overrides) override {
    _e._tracking_block.ir_liveness_estimator = _c.createIRLivenessEstimator(path, overrides);
  }
  void activeLiveness(const std::string& path, const PrefixedOverrides& overrides, int base_angle) override {
    nyx::data::context::v2::Context settings = _c.readActiveLivenessConfig(path, overrides);
    // The sdk path and the base angle are added to the configuration read from `path`.
    settings["sdk_path"] = std::string(_args.sdk_path);
    settings["base_angle"] = static_cast<std::int32_t>(base_angle);
    _e._tracking_block.active_liveness_settings = std::move(settings);
  }

 private:
  KorrinVideoWorker& _e;
  EngineComponents& _c;
  const VideoWorker::EngineArgs& _args;
  const nyx::utils::OverridableConfig& _config;
  cv::Ptr<nyx::fitter::IFitter> _fitter;
  CachedDetector _detector;
};

// Shared by the member constructor and applySettings, so both fill the matching block in the same
// way.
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

// Thread and stream counts are left alone, because the arrays were already sized from the creation
// parameters.
void KorrinVideoWorker::applySettings(const EngineSettings& s) {
  enable_liveness_2d = s.enable_liveness_2d;
  debug_log_enabled = s.debug_log_enabled;
  _need_stable_results = s.need_stable_results;
  TrackingBlock& t = _tracking_block;
  t.depth_data_flag = s.depth_data_flag;
  t.timestamp_distance_threshold_in_microsecs = s.timestamp_distance_threshold_in_microsecs;
  t.max_frames_number_to_synch_depth = s.max_frames_number_to_synch_depth;
  t.ir_data_flag = s.ir_data_flag;
  t.max_frames_number_to_synch_ir = s.max_frames_number_to_synch_ir;
  t.downscale_rawsamples_to_preferred_size = s.downscale_rawsamples_to_preferred_size;
  t.recognition_yaw_min_threshold = s.recognition_yaw_min_threshold;
  t.recognition_yaw_max_threshold = s.recognition_yaw_max_threshold;
  t.recognition_pitch_min_threshold = s.recognition_pitch_min_threshold;
  t.recognition_pitch_max_threshold = s.recognition_pitch_max_threshold;
  t.min_template_generation_face_size = s.min_template_generation_face_size;
  t.min_tracking_face_size = s.min_tracking_face_size;
  t.max_tracking_face_size = s.max_tracking_face_size;
  t.good_light_dark_threshold = s.good_light_dark_threshold;
  t.good_light_range_threshold = s.good_light_range_threshold;
  t.good_blur_threshold = s.good_blur_threshold;
  t.consequent_detector_rejection_count_remove_limit = s.consequent_detector_rejection_count_remove_limit;
  t.max_detector_confirm_wait_time = s.max_detector_confirm_wait_time;
  t.tracking_offline_work_i_e_dont_use_time = s.tracking_offline_work_i_e_dont_use_time;
  t.max_frame_delay_store = s.max_frame_delay_store;
  t.delayed_samples_in_tracking_callback = s.delayed_samples_in_tracking_callback;
  t.weak_tracks_in_tracking_callback = s.weak_tracks_in_tracking_callback;
  t.store_original_frame_in_raw_sample = s.store_original_frame_in_raw_sample;
  t.max_frames_queue_size = s.max_frames_queue_size;
  t.short_time_identification_enabled = s.short_time_identification_enabled;
  t.short_time_identification_distance_threshold = s.short_time_identification_distance_threshold;
  t.short_time_identification_outdate_time_seconds = s.short_time_identification_outdate_time_seconds;
  t.use_legacy_sti = s.use_legacy_sti;
  t.enable_active_liveness = s.enable_active_liveness;
  fillMatchingBlock(_matching_block, s);
  _processing_block.processing_queue_size_limit = s.processing_queue_size_limit;
}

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
  // Any other tracker type leaves conveyor_size at its default.
  if (s.tracker_type == "facetracker") conveyor_size = 4;
  if (s.tracker_type == "fdatracker") conveyor_size = 3;
}

KorrinVideoWorker::KorrinVideoWorker(const EngineArgs& args, EngineComponents& components)
    : KorrinVideoWorker(args, creationParameters(args), MembersOnly{}) {
  // The object is complete from here on: when a step below fails, the
  // destructor stops every thread already started and releases every member
  // in reverse order.
  nyx::utils::OverridableConfig config = *args.config;
  ComponentSteps steps(*this, components, args, config);
  // The reader calls the steps as it reaches each component, so the components exist before
  // applySettings runs.
  const EngineSettings settings = readEngineSettings(args, config, steps);
  applySettings(settings);

  // Threads, last.
  _processing_block.stop_flag.store(false);
  _matching_block.stop_flag.store(false);
  for (std::int32_t i = 0; i < _processing_threads_count; ++i)
    _processing_block.threads[i] = std::thread([this, i] { processingThreadFunc(i); });
  // Order: processing threads, stream conveyors, matching thread, then the estimator blocks.
  buildStreamConveyors();
  startMatchingThread();
  _age_gender_block.start(this);
  _emotions_block.start(this);
}

KorrinVideoWorker::~KorrinVideoWorker() {
  // A pull waiting for the first tracking result returns, and one running
  // ends, while everything it reaches (template handles through
  // _free_recognizer) is whole.
  releasePulls();
  // From here on a callback that calls setDatabase is refused rather than
  // restarting the matching thread behind the release; one already running
  // ends first.
  {
    // Waits for a setDatabase call in progress, so no call can start the matching thread after
    // this point.
    std::lock_guard<std::mutex> serial(set_database_mutex);
    releasing.store(true);
  }
  // Estimator blocks.
  _age_gender_block.stop();
  _emotions_block.stop();
  // Processing block.
  _processing_block.stop_flag.store(true);
  // Every processing thread is joined before its recognizer is released.
  for (std::int32_t i = 0; i < _processing_block.threads.size(); ++i) {
    if (_processing_block.threads[i].joinable()) _processing_block.threads[i].join();
  }
  {
    // The conveyors still run and still queue tasks: the queue is emptied
    // under its lock.
    std::lock_guard<std::mutex> lock(_processing_block.queue_mutex);
    _processing_block.processing_task.clear();
  }
  for (std::int32_t i = 0; i < _processing_block.recognizers4processing.size(); ++i)
    _processing_block.recognizers4processing[i].reset();
  // Stream conveyors, last stream first.
  for (std::int32_t s = stream_conveyors.size() - 1; s >= 0; --s) {
    StreamConveyor& conveyor = stream_conveyors[s];
    // Skipped for a conveyor that was never built, for example when construction failed earlier.
    if (conveyor.engine == nullptr || !conveyor.coordinator) continue;
    for (auto& worker : conveyor.conveyor_workers) {
      if (worker) worker->stop.store(true);
    }
    {
      // Notifying under the frames mutex wakes a worker waiting on the condition, and the worker
      // then sees its stop flag.
      std::lock_guard<std::mutex> lock(_tracking_block.frames_mutexes[s]);
      _tracking_block.frames_conditions[s].notify_all();
    }
    conveyor.conveyor_workers.clear();
    conveyor.conveyor_slots.clear();
    conveyor.coordinator.reset();
  }
  // Matching block.
  stopMatchingThread();
  // The matching queue, the database and the matching recognizer are released only after the
  // thread that reads them is joined.
  _matching_block.matching_queue.clear();
  _matching_block.database_index.reset();
  _matching_block.database.clear();
  _matching_block.recognizer4matching.reset();
  // Every engine thread is joined: the callback thread stops now, not in the
  // base destructor, since a late delivery reaches back into the engine
  // (template handles go through _free_recognizer).
  stopCallbackThread();
  // Tracking block.
  TrackingBlock& t = _tracking_block;
  // Streams are cleared from last to first.
  for (std::int32_t s = t.active_liveness_estimators.size() - 1; s >= 0; --s) t.active_liveness_estimators[s].clear();
  t.active_liveness_settings = nyx::data::context::v2::Context();
  for (std::int32_t s = _streams_count - 1; s >= 0; --s) {
    t.sti_persons[s].clear();
    t.frames_deque[s].clear();
    t.subs[s].clear();
    t.images[s].clear();
    t.stream_tracked_faces[s].clear();
  }
  for (std::int32_t s = t.tracker_packs.size() - 1; s >= 0; --s) t.tracker_packs[s].reset();
  t.ir_liveness_estimator.reset();
  t.depth_liveness_estimator.reset();
  t.face_quality_model = FaceQualityModel();
  // Released last among the engine's users, after every thread that reaches template handles
  // through it has ended.
  _free_recognizer.reset();
  liveness_2d_estimator.reset();
}

namespace {

// VideoWorker::create builds this engine over the real components.
const bool engine_factory_set = [] {
  // The components are destroyed when this lambda returns, after construction. If the constructor
  // throws, the unique_ptr still releases them.
  VideoWorker::setEngineFactory([](const VideoWorker::EngineArgs& args) -> VideoWorker* {
    const std::unique_ptr<EngineComponents> components = makeEngineComponents();
    return new KorrinVideoWorker(args, *components);
  });
  // Runs during the static initialization of this translation unit.
  return true;
}();

}  // namespace

void KorrinVideoWorker::startMatchingThread() {
  // The flag is cleared first, so the new thread does not see the stop left by stopMatchingThread.
  _matching_block.stop_flag.store(false);
  _matching_block.matching_thread = std::thread([this] { matchingThreadFunc(); });
}

void KorrinVideoWorker::stopMatchingThread() {
  _matching_block.stop_flag.store(true);
  if (_matching_block.matching_thread.joinable()) {
    // When called from the matching thread itself, this returns with the stop flag set and without
    // joining.
    if (_matching_block.matching_thread.get_id() == std::this_thread::get_id()) return;
    _matching_block.matching_thread.join();
  }
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
