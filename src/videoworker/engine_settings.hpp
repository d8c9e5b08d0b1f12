#pragma once
// The video worker engine's settings: read once at construction from the
// creation parameters and the video-worker configuration, checked as soon as
// each is read, in the constructor's order. The components the constructor
// builds between the reads (estimators, recognizers, liveness estimators, the
// face quality model, fitter and detector, FDA trackers) are reached through
// `EngineSettingsSteps` at the points where they are built, so a component's
// own failure stops reading at the right place.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "utils/overridable_config.hpp"
#include "videoworker/video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// Overrides handed to a sub-estimator factory: keys without their prefix.
// The key pointers point into the configuration object.
struct PrefixedOverrides {
  std::vector<const char*> keys;
  std::vector<double> values;
  int count() const { return static_cast<int>(keys.size()); }
};

struct EngineSettings {
  // Creation parameters.
  std::int32_t streams_count = 0;
  std::int32_t processing_threads_count = 0;
  std::int32_t matching_threads_count = 0;
  std::int32_t age_gender_threads_count = 0;
  std::int32_t emotions_threads_count = 0;
  bool short_time_identification_enabled = false;
  float short_time_identification_distance_threshold = 0;
  float short_time_identification_outdate_time_seconds = 0;
  std::string sdk_path;

  std::string age_gender_estimator_config;
  std::string emotions_estimator_config;
  bool recognizer_processing_less_memory_consumption = false;
  bool need_stable_results = false;

  // Matching.
  bool report_all_search_results = false;
  int consecutive_match_count_for_match_found_callback = 0;
  bool single_match_mode = false;
  bool not_found_match_found_callback = false;
  int search_k = 0;
  int matching_queue_size_limit = 0;
  bool squeeze_match_found_callback_groups = false;

  // Processing.
  int processing_queue_size_limit = 0;

  // Tracking.
  bool downscale_rawsamples_to_preferred_size = false;
  float recognition_yaw_min_threshold = 0;
  float recognition_yaw_max_threshold = 0;
  float recognition_pitch_min_threshold = 0;
  float recognition_pitch_max_threshold = 0;
  float min_template_generation_face_size = 0;
  float min_tracking_face_size = 0;
  float max_tracking_face_size = 0;
  int consequent_detector_rejection_count_remove_limit = 0;
  float max_detector_confirm_wait_time = 0;
  bool tracking_offline_work_i_e_dont_use_time = false;
  int max_frame_delay_store = 0;
  int good_light_dark_threshold = 0;
  int good_light_range_threshold = 0;
  float good_blur_threshold = 0;
  bool delayed_samples_in_tracking_callback = false;
  bool weak_tracks_in_tracking_callback = false;
  bool store_original_frame_in_raw_sample = false;
  bool use_legacy_sti = false;

  bool debug_log_enabled = false;  // the switch, key or environment

  bool enable_liveness_2d = false;
  std::string liveness_2d_config;
  std::string face_quality_model;

  // Tracker.
  std::string tracker_type;
  std::string esr_file, lbf_fitter_file, fda_file, mesh_file;
  bool fitter_use_mobile_gpu = false;
  std::string lbf_detector_file;
  int min_size = 0, max_size = 0, min_neighbors = 0;
  int max_detection_period = 0;
  float min_detection_period = 0;
  int move_detection_threshold = 0;
  int max_processed_width = 0, max_processed_height = 0;
  int max_occlusion_count_wait = 0;
  float max_occlusion_time_wait = 0;
  // Detector parameters after the conditional replacements.
  float lbf_threshold = 0.995f;
  float scale_factor = 1.2f;
  int lbf_original_size = 22;

  // Depth, infrared, active liveness.
  bool depth_data_flag = false;
  std::string depth_liveness_config;
  std::int64_t timestamp_distance_threshold_in_microsecs = 0;
  int max_frames_number_to_synch_depth = 0;
  bool ir_data_flag = false;
  std::string ir_liveness_config;
  int max_frames_number_to_synch_ir = 0;
  bool enable_active_liveness = false;
  std::string active_liveness_estimator_config;
  int base_angle = 0;
  int max_frames_queue_size = 0;
};

// The points where the constructor builds components; each default does
// nothing. Paths are already resolved against the data root.
class EngineSettingsSteps {
 public:
  virtual ~EngineSettingsSteps() = default;
  virtual void ageGenderEstimator(const std::string& config_path) { (void)config_path; }
  virtual void emotionsEstimator(const std::string& config_path) { (void)config_path; }
  virtual void recognizers(bool less_memory) { (void)less_memory; }
  virtual void liveness2d(const std::string& config_path, const PrefixedOverrides& overrides) {
    (void)config_path, (void)overrides;
  }
  virtual void faceQualityModel(const std::string& path) { (void)path; }
  // "facetracker": the one fitter file set (fitter id 1 for the mesh file).
  virtual void fitter(const EngineSettings& settings) { (void)settings; }
  virtual void detector(const std::string& lbf_detector_path) { (void)lbf_detector_path; }
  // "facetracker": every tracker setting read and checked.
  virtual void korrinTrackers(const EngineSettings& settings) { (void)settings; }
  virtual void fdaTrackers() {}
  virtual void depthLiveness(const std::string& config_path, const PrefixedOverrides& overrides) {
    (void)config_path, (void)overrides;
  }
  virtual void irLiveness(const std::string& config_path, const PrefixedOverrides& overrides) {
    (void)config_path, (void)overrides;
  }
  virtual void activeLiveness(const std::string& config_path, const PrefixedOverrides& overrides, int base_angle) {
    (void)config_path, (void)overrides, (void)base_angle;
  }
};

// Data files (fitters, detector, face quality model): root + value.
std::string engineDataPath(const std::string& sdk_path, const std::string& value);
// Estimator configuration files: root + "/" + value.
std::string engineEstimatorConfigPath(const std::string& sdk_path, const std::string& value);

// Reads and checks every setting in the constructor's order. need_stable_results
// appends its two overrides to config. While the debug log switch is on, the
// creation block is written to log.
EngineSettings readEngineSettings(const VideoWorker::EngineArgs& args, nyx::utils::OverridableConfig& config,
                                  EngineSettingsSteps& steps, std::ostream& log = std::clog);

// The creation block, values re-read from config.
void writeCreationBlock(const VideoWorker::EngineArgs& args, const nyx::utils::OverridableConfig& config,
                        std::ostream& log);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
