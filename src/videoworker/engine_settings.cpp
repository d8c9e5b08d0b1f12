/*
 * Builds EngineSettings from the engine's creation arguments and its overridable configuration.
 * readEngineSettings checks each value, and it calls the matching EngineSettingsSteps callback as
 * soon as the settings that step needs have passed. The stages run in a fixed order: creation
 * parameters, estimators, recognizers, matching and tracking keys, debug log, 2D liveness, face
 * quality, tracker, then depth, IR and active liveness. Any failed check throws, so no later step
 * is called. The config is shared with later reads, which see the overrides added for stable
 * results; writeCreationBlock prints the arguments and a fixed key list when the debug log is on.
 */
#include "videoworker/engine_settings.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "utils/config_file.hpp"
#include "utils/error.hpp"
#include "videoworker/debug_log.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// Form A with the blank before the closing parenthesis.
#define VW_CHECK(expr, text, code, message) NYX_ASSERT_TD(expr, text, code, message " ")
// Form B.
#define VW_CHECK_VALUE(expr, text, key, requirement, code)                                     \
  NYX_ASSERT_TD(expr, text, code,                                                              \
                "error creating VideoWorker: wrong value for `" key "`. It must be " requirement " ")

// Any nonzero integer counts as set, so a value of 2 reads as true; the low-memory recognizer key
// is the one place that instead demands exactly 1.
bool flag(const nyx::utils::OverridableConfig& config, const char* key) { return config.getInt(key) != 0; }
// The config holds doubles; each float setting is narrowed here, so very precise values lose
// digits.
float real(const nyx::utils::OverridableConfig& config, const char* key) {
  return static_cast<float>(config.getDouble(key));
}

// Gathers only the overrides whose keys start with the prefix, into the two parallel vectors of
// PrefixedOverrides; an empty result means none matched.
PrefixedOverrides overridesFor(const nyx::utils::OverridableConfig& config, const char* prefix) {
  PrefixedOverrides o;
  config.getOverridesByPrefix(prefix, o.keys, o.values);
  return o;
}

// Takes both the configured name and the joined path because the error message names the
// configured value, not the full path.
void checkFaceQualityFile(const std::string& value, const std::string& path) {
  // Clearing errno before the open lets the later read report this open's failure rather than an
  // older one.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  // A file that opens but is already in a failed state is rejected the same way as one that cannot
  // be opened.
  if (file.is_open() && file.good()) return;
  // errno is copied before any string is built, since those calls may overwrite it.
  const int error_number = errno;
  throw nyx::utils::rassert::Error(
      0x3c3a23b8u, "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                       value + ". System error description: " + nyx::utils::systemErrorText(error_number) +
                       ". \"\") Error code: 0x3c3a23b8.");
}

}  // namespace

// Plain concatenation with no separator: sdk_path "/opt/sdk/" and value "q.bin" give
// "/opt/sdk/q.bin", but "/opt/sdk" gives "/opt/sdkq.bin", so one side must carry the slash.
std::string engineDataPath(const std::string& sdk_path, const std::string& value) { return sdk_path + value; }

// Unlike engineDataPath this inserts "/": "/opt/sdk" and "conf/a.xml" give "/opt/sdk/conf/a.xml",
// and a trailing slash on sdk_path yields a doubled one.
std::string engineEstimatorConfigPath(const std::string& sdk_path, const std::string& value) {
  return sdk_path + "/" + value;
}

// steps is called in place, between checks, so a step can only rely on settings filled in by
// earlier stages; config is taken by non-const reference because stage 4 may add overrides to it.
EngineSettings readEngineSettings(const VideoWorker::EngineArgs& args, nyx::utils::OverridableConfig& config,
                                  EngineSettingsSteps& steps, std::ostream& log) {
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

  // 1. Creation parameters.
  {
    // The local copies carry the same names as the check texts below, so each error message quotes
    // the exact expression that failed.
    const std::int32_t streams_count = s.streams_count;
    const std::int32_t processing_threads_count = s.processing_threads_count;
    const std::int32_t matching_threads_count = s.matching_threads_count;
    const std::int32_t age_gender_threads_count = s.age_gender_threads_count;
    const std::int32_t emotions_threads_count = s.emotions_threads_count;
    const bool short_time_identification_enabled = s.short_time_identification_enabled;
    VW_CHECK(streams_count > 0, "streams_count > 0", 0xbfc72820,
             "error creating VideoWorker: `streams_count` must be greater than 0");
    VW_CHECK(processing_threads_count >= 0, "processing_threads_count >= 0", 0xe8b6acfc,
             "error creating VideoWorker: `processing_threads_count` must be at least 0");
    VW_CHECK(matching_threads_count >= 0, "matching_threads_count >= 0", 0xbaf669fd,
             "error creating VideoWorker: `matching_threads_count` must be at least 0");
    VW_CHECK(age_gender_threads_count >= 0, "age_gender_threads_count >= 0", 0xacb34d5f,
             "error creating VideoWorker: `age_gender_threads_count` must be at least 0");
    VW_CHECK(emotions_threads_count >= 0, "emotions_threads_count >= 0", 0x821b4c97,
             "error creating VideoWorker: `emotions_threads_count` must be at least 0");
    // Matching and short time identification both depend on processing threads: 0 processing
    // threads with 1 matching thread fails here.
    VW_CHECK(matching_threads_count == 0 || processing_threads_count > 0,
             "matching_threads_count == 0 || processing_threads_count > 0", 0x17904f29,
             "matching requires at least 1 processing thread");
    VW_CHECK(processing_threads_count > 0 || !short_time_identification_enabled,
             "processing_threads_count > 0 || !short_time_identification_enabled", 0x67b441a6,
             "short time identification requires at least 1 processing thread");
  }

  // 2. Estimators.
  if (s.age_gender_threads_count > 0) {
    // The key is read only when its threads are requested; with 0 threads the field keeps its
    // default and no estimator step runs.
    s.age_gender_estimator_config = config.getString("age_gender_estimator_config");
    steps.ageGenderEstimator(engineEstimatorConfigPath(s.sdk_path, s.age_gender_estimator_config));
  }
  if (s.emotions_threads_count > 0) {
    s.emotions_estimator_config = config.getString("emotions_estimator_config");
    steps.emotionsEstimator(engineEstimatorConfigPath(s.sdk_path, s.emotions_estimator_config));
  }

  // 3. Recognizers (their method checks belong to the step).
  if (s.processing_threads_count > 0) {
    // Only exactly 1 turns this on: 2 leaves it off, unlike the keys read through flag.
    s.recognizer_processing_less_memory_consumption =
        config.getInt("recognizer_processing_less_memory_consumption") == 1;
    steps.recognizers(s.recognizer_processing_less_memory_consumption);
  }

  // 4. Matching, tracking and processing keys.
  s.need_stable_results = flag(config, "need_stable_results");
  // These overrides must be written before tracking_offline_work_i_e_dont_use_time and
  // max_detection_period are read further down, so that those reads return 1 whatever the config
  // file says.
  if (s.need_stable_results) {
    config.addOverride("tracking_offline_work_i_e_dont_use_time", 1);
    config.addOverride("max_detection_period", 1);
  }
  s.report_all_search_results = flag(config, "report_all_search_results");
  s.consecutive_match_count_for_match_found_callback =
      config.getInt("consecutive_match_count_for_match_found_callback");
  // The check runs after the read and before anything uses the value, so 0 or a negative count
  // stops creation.
  VW_CHECK(s.consecutive_match_count_for_match_found_callback > 0,
           "_matching_block.consecutive_match_count_for_match_found_callback > 0", 0x7ab2d2df,
           "error creating VideoWorker: wrong consecutive_match_count_for_match_found_callback");
  s.downscale_rawsamples_to_preferred_size = flag(config, "downscale_rawsamples_to_preferred_size");
  s.recognition_yaw_min_threshold = real(config, "recognition_yaw_min_threshold");
  s.recognition_yaw_max_threshold = real(config, "recognition_yaw_max_threshold");
  s.recognition_pitch_min_threshold = real(config, "recognition_pitch_min_threshold");
  s.recognition_pitch_max_threshold = real(config, "recognition_pitch_max_threshold");
  // The comparisons are strict: a yaw min of 10 and a yaw max of 10 fail, as does a reversed pitch
  // range.
  VW_CHECK(s.recognition_yaw_min_threshold < s.recognition_yaw_max_threshold &&
               s.recognition_pitch_min_threshold < s.recognition_pitch_max_threshold,
           "_tracking_block.recognition_yaw_min_threshold < _tracking_block.recognition_yaw_max_threshold && "
           "_tracking_block.recognition_pitch_min_threshold < _tracking_block.recognition_pitch_max_threshold",
           0x71da21a0, "error creating VideoWorker: wrong angles thresholds");
  s.min_template_generation_face_size = real(config, "min_template_generation_face_size");
  s.min_tracking_face_size = real(config, "min_tracking_face_size");
  s.max_tracking_face_size = real(config, "max_tracking_face_size");
  s.consequent_detector_rejection_count_remove_limit =
      config.getInt("consequent_detector_rejection_count_remove_limit");
  VW_CHECK(s.consequent_detector_rejection_count_remove_limit > 0,
           "_tracking_block.consequent_detector_rejection_count_remove_limit > 0", 0x14994b98,
           "error creating VideoWorker: wrong consequent_detector_rejection_count_remove_limit");
  s.max_detector_confirm_wait_time = real(config, "max_detector_confirm_wait_time");
  VW_CHECK(s.max_detector_confirm_wait_time > 0, "_tracking_block.max_detector_confirm_wait_time > 0", 0xb7cbddf0,
           "error creating VideoWorker: wrong max_detector_confirm_wait_time");
  // If need_stable_results was set above, this read sees the added override of 1.
  s.tracking_offline_work_i_e_dont_use_time = flag(config, "tracking_offline_work_i_e_dont_use_time");
  s.max_frame_delay_store = config.getInt("max_frame_delay_store");
  VW_CHECK(s.max_frame_delay_store >= 0, "_tracking_block.max_frame_delay_store >= 0", 0x14116cc0,
           "error creating VideoWorker: wrong max_frame_delay_store");
  s.good_light_dark_threshold = config.getInt("good_light_dark_threshold");
  VW_CHECK(s.good_light_dark_threshold > 0, "_tracking_block.good_light_dark_threshold > 0", 0x1e11e479,
           "error creating VideoWorker: wrong good_light_dark_threshold");
  s.good_light_range_threshold = config.getInt("good_light_range_threshold");
  VW_CHECK(s.good_light_range_threshold > 0, "_tracking_block.good_light_range_threshold > 0", 0x4fec6be4,
           "error creating VideoWorker: wrong good_light_range_threshold");
  s.good_blur_threshold = real(config, "good_blur_threshold");
  VW_CHECK(s.good_blur_threshold > 0, "_tracking_block.good_blur_threshold > 0", 0x337d05e5,
           "error creating VideoWorker: wrong good_blur_threshold");
  s.single_match_mode = flag(config, "single_match_mode");
  // Single match mode needs at least one matching thread; processing threads alone do not satisfy
  // it.
  VW_CHECK((s.matching_threads_count > 0) || !s.single_match_mode,
           "(_matching_threads_count > 0) || !_matching_block.single_match_mode", 0xa7287b68,
           "error creating VideoWorker: single_match_mode can't be enabled without matching");
  s.not_found_match_found_callback = flag(config, "not_found_match_found_callback");
  s.delayed_samples_in_tracking_callback = flag(config, "delayed_samples_in_tracking_callback");
  s.weak_tracks_in_tracking_callback = flag(config, "weak_tracks_in_tracking_callback");
  s.store_original_frame_in_raw_sample = flag(config, "store_original_frame_in_raw_sample");
  s.use_legacy_sti = flag(config, "use_legacy_sti");
  s.search_k = config.getInt("search_k");
  VW_CHECK(s.search_k > 0, "_matching_block.search_k > 0", 0x207a40f0, "error creating VideoWorker: wrong search_k");
  s.matching_queue_size_limit = config.getInt("matching_queue_size_limit");
  // Neither queue limit is range-checked here; the raw integers are stored as read.
  s.processing_queue_size_limit = config.getInt("processing_queue_size_limit");
  s.squeeze_match_found_callback_groups = flag(config, "squeeze_match_found_callback_groups");

  // 5. Debug log.
  s.debug_log_enabled = decideDebugLog(flag(config, "debug_log_enabled"));
  // The creation block is written here, before the later stages, but it reads its keys straight
  // from config, so it also shows keys those stages have not read yet.
  if (s.debug_log_enabled) writeCreationBlock(args, config, log);

  // 6. 2D liveness.
  s.enable_liveness_2d = flag(config, "enable_liveness_2d");
  if (s.enable_liveness_2d) {
    // 2D liveness needs a matching thread and a non-empty config name, and both are checked before
    // the step is called.
    VW_CHECK(s.matching_threads_count > 0, "_matching_threads_count > 0", 0x55b3aa22,
             "2d liveness work only with matching");
    s.liveness_2d_config = config.getString("liveness_2d_config");
    VW_CHECK(!s.liveness_2d_config.empty(), "!liveness_2d_config.empty()", 0xe383ce47,
             "error creating VideoWorker: liveness_2d config not specified");
    steps.liveness2d(engineEstimatorConfigPath(s.sdk_path, s.liveness_2d_config),
                     overridesFor(config, "liveness_2d."));
  }

  // 7. Face quality model.
  s.face_quality_model = config.getString("face_quality_model");
  // Unlike the estimator configs, the face quality model is always required, and its file must
  // open before the step receives the joined path.
  VW_CHECK(!s.face_quality_model.empty(), "!face_quality_model.empty()", 0x4af7f0bc,
           "error creating VideoWorker: face_quality_model not specified");
  const std::string face_quality_path = engineDataPath(s.sdk_path, s.face_quality_model);
  checkFaceQualityFile(s.face_quality_model, face_quality_path);
  steps.faceQualityModel(face_quality_path);

  // 8. Tracker.
  s.tracker_type = config.getString("tracker_type");
  // The tracker type must be exactly "facetracker" or "fdatracker"; any other text, including an
  // empty one, throws below.
  if (s.tracker_type == "facetracker") {
    s.esr_file = config.getString("esr_file");
    s.lbf_fitter_file = config.getString("lbf_fitter_file");
    s.fda_file = config.getString("fda_file");
    s.mesh_file = config.getString("mesh_file");
    // Exactly one of the four fitter files may be set: none set or two set (for example esr_file
    // and fda_file) gives a sum other than 1 and fails.
    VW_CHECK((s.mesh_file.empty() ? 0 : 1) + (s.fda_file.empty() ? 0 : 1) + (s.esr_file.empty() ? 0 : 1) +
                     (s.lbf_fitter_file.empty() ? 0 : 1) ==
                 1,
             "(mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) + "
             "(lbf_fitter_file.empty() ? 0 : 1) == 1",
             0x9d8f411f, "error creating VideoWorker: incorrect fitter file");
    // The mobile GPU flag is read only for the mesh fitter; with any other fitter the field keeps
    // its default.
    if (!s.mesh_file.empty()) s.fitter_use_mobile_gpu = flag(config, "fitter_use_mobile_gpu");
    // The fitter step is given the whole settings, with the four file names already filled in.
    steps.fitter(s);
    s.lbf_detector_file = config.getString("lbf_detector_file");
    VW_CHECK(!s.lbf_detector_file.empty(), "!lbf_detector_file.empty()", 0x72d7c990,
             "error creating VideoWorker: lbf_detector_file not specified");
    // The detector step receives the plain-concatenated data path, not the slash-joined estimator
    // path.
    steps.detector(engineDataPath(s.sdk_path, s.lbf_detector_file));
    s.min_size = config.getInt("min_size");
    s.max_size = config.getInt("max_size");
    s.min_neighbors = config.getInt("min_neighbors");
    // With need_stable_results set, this returns the override of 1.
    s.max_detection_period = config.getInt("max_detection_period");
    s.min_detection_period = real(config, "min_detection_period");
    s.move_detection_threshold = config.getInt("move_detection_threshold");
    s.max_processed_width = config.getInt("max_processed_width");
    s.max_processed_height = config.getInt("max_processed_height");
    s.max_occlusion_count_wait = config.getInt("max_occlusion_count_wait");
    s.max_occlusion_time_wait = real(config, "max_occlusion_time_wait");
    // All detector and tracking values are read first and checked afterwards, so a bad value is
    // reported only after every key in this group has been read.
    VW_CHECK_VALUE(s.min_neighbors > 0, "min_neighbors > 0", "min_neighbors", "greater than 0", 0x2210b775);
    VW_CHECK_VALUE(s.min_size > 0, "min_size > 0", "min_size", "greater than 0", 0x7aa64141);
    // max_size must be strictly greater: min_size 40 with max_size 40 fails.
    VW_CHECK_VALUE(s.max_size > s.min_size, "max_size > min_size", "max_size", "greater than min_size", 0xbd0ae5d1);
    VW_CHECK_VALUE(s.min_detection_period >= 0, "min_detection_period >= 0", "min_detection_period", "at least 0",
                   0x08b95463);
    // 0 passes both size checks, so a zero width or height is allowed here.
    VW_CHECK_VALUE(s.max_processed_width >= 0, "max_processed_size.width >= 0", "max_processed_width", "at least 0",
                   0xf2564e17);
    VW_CHECK_VALUE(s.max_processed_height >= 0, "max_processed_size.height >= 0", "max_processed_height",
                   "at least 0", 0x9dd9fcb9);
    VW_CHECK_VALUE(s.max_occlusion_time_wait >= 0, "max_occlusion_time_wait >= 0", "max_occlusion_time_wait",
                   "at least 0", 0xbd71bdf9);
    VW_CHECK_VALUE(s.max_occlusion_count_wait >= 0, "max_occlusion_count_wait >= 0", "max_occlusion_count_wait",
                   "at least 0", 0xc84448df);
    const double lbf_threshold = config.getDouble("lbf_threshold");
    // A threshold of 0 or below is ignored and the field keeps its prior value; the same holds
    // below for a scale factor of 1.0 or less (1.2 is taken) and for a non-positive original size.
    if (lbf_threshold > 0) s.lbf_threshold = static_cast<float>(lbf_threshold);
    const double scale_factor = config.getDouble("scale_factor");
    if (scale_factor > 1.0) s.scale_factor = static_cast<float>(scale_factor);
    const int lbf_original_size = config.getInt("lbf_original_size");
    if (lbf_original_size > 0) s.lbf_original_size = lbf_original_size;
    // The tracker step runs only after every facetracker key has passed, with the final settings.
    steps.korrinTrackers(s);
  } else if (s.tracker_type == "fdatracker") {
    // In fdatracker mode no tracker keys are read here and the step receives nothing from the
    // settings.
    steps.fdaTrackers();
  } else {
    throw NYX_ERROR("error creating VideoWorker: invalid tracker_type", 0x71777748);
  }

  // 9. Depth, infrared, active liveness.
  s.depth_data_flag = flag(config, "depth_data_flag");
  // With depth on, the config name is required and the depth-prefixed overrides go to the step
  // along with the joined path.
  if (s.depth_data_flag) {
    s.depth_liveness_config = config.getString("depth_liveness_config");
    VW_CHECK(!s.depth_liveness_config.empty(), "!depth_liveness_config.empty()", 0x6c2b8ae6,
             "error creating VideoWorker: depth_liveness_config not specified");
    steps.depthLiveness(engineEstimatorConfigPath(s.sdk_path, s.depth_liveness_config),
                        overridesFor(config, "depth_liveness."));
    // The IR branch below writes this same field again from the same key, so with both flags set
    // it is read twice.
    s.timestamp_distance_threshold_in_microsecs = config.getInt("timestamp_distance_threshold_in_microsecs");
    s.max_frames_number_to_synch_depth = config.getInt("max_frames_number_to_synch_depth");
  }
  s.ir_data_flag = flag(config, "ir_data_flag");
  if (s.ir_data_flag) {
    s.ir_liveness_config = config.getString("ir_liveness_config");
    VW_CHECK(!s.ir_liveness_config.empty(), "!ir_liveness_config.empty()", 0xa411e2e8,
             "error creating VideoWorker: IR_liveness_config not specified");
    steps.irLiveness(engineEstimatorConfigPath(s.sdk_path, s.ir_liveness_config),
                     overridesFor(config, "ir_liveness."));
    s.timestamp_distance_threshold_in_microsecs = config.getInt("timestamp_distance_threshold_in_microsecs");
    s.max_frames_number_to_synch_ir = config.getInt("max_frames_number_to_synch_ir");
  }
  s.enable_active_liveness = flag(config, "enable_active_liveness");
  // base_angle is read only with active liveness on and is stored before being passed to the step.
  if (s.enable_active_liveness) {
    s.active_liveness_estimator_config = config.getString("active_liveness_estimator_config");
    VW_CHECK(!s.active_liveness_estimator_config.empty(), "!active_liveness_estimator_config.empty()", 0xb20f3f99,
             "error creating VideoWorker: active_liveness_estimator_config not specified");
    s.base_angle = config.getInt("base_angle");
    steps.activeLiveness(engineEstimatorConfigPath(s.sdk_path, s.active_liveness_estimator_config),
                         overridesFor(config, "active_liveness."), s.base_angle);
  }
  // This check comes after both the depth and IR steps, so with both flags set both steps are
  // called before creation throws.
  VW_CHECK(!s.depth_data_flag || !s.ir_data_flag, "!_tracking_block.depth_data_flag || !_tracking_block.ir_data_flag",
           0x1cbfd720, "Simultaneous work with an IR and depth is not provided");
  // Read for every tracker type and with no range check.
  s.max_frames_queue_size = config.getInt("max_frames_queue_size");
  return s;
}

// Reads each listed key straight from config, with its table kind choosing getInt, getDouble or
// getString, so any override already added, such as those from need_stable_results, shows here.
void writeCreationBlock(const VideoWorker::EngineArgs& args, const nyx::utils::OverridableConfig& config,
                        std::ostream& log) {
  enum Kind { kInt, kDouble, kText };
  struct Key {
    const char* name;
    Kind kind;
  };
  // Table order is the order of the log lines, and keys of branches not taken are printed as well,
  // for example fda_file under facetracker.
  static const Key keys[] = {
      {"recognizer_processing_less_memory_consumption", kInt},
      {"report_all_search_results", kInt},
      {"consecutive_match_count_for_match_found_callback", kInt},
      {"downscale_rawsamples_to_preferred_size", kInt},
      {"recognition_yaw_min_threshold", kDouble},
      {"recognition_yaw_max_threshold", kDouble},
      {"recognition_pitch_min_threshold", kDouble},
      {"recognition_pitch_max_threshold", kDouble},
      {"min_template_generation_face_size", kDouble},
      {"min_tracking_face_size", kDouble},
      {"max_tracking_face_size", kDouble},
      {"consequent_detector_rejection_count_remove_limit", kInt},
      {"max_detector_confirm_wait_time", kDouble},
      {"tracking_offline_work_i_e_dont_use_time", kInt},
      {"max_frame_delay_store", kInt},
      {"good_light_dark_threshold", kInt},
      {"good_light_range_threshold", kInt},
      {"good_blur_threshold", kDouble},
      {"single_match_mode", kInt},
      {"not_found_match_found_callback", kInt},
      {"delayed_samples_in_tracking_callback", kInt},
      {"weak_tracks_in_tracking_callback", kInt},
      {"store_original_frame_in_raw_sample", kInt},
      {"search_k", kInt},
      {"matching_queue_size_limit", kInt},
      {"processing_queue_size_limit", kInt},
      {"squeeze_match_found_callback_groups", kInt},
      {"debug_log_enabled", kInt},
      {"face_quality_model", kText},
      {"esr_file", kText},
      {"fda_file", kText},
      {"lbf_fitter_file", kText},
      {"lbf_detector_file", kText},
      {"depth_data_flag", kInt},
      {"depth_liveness_config", kText},
      {"timestamp_distance_threshold_in_microsecs", kInt},
      {"max_frames_number_to_synch_depth", kInt},
      {"max_frames_queue_size", kInt},
      {"ir_data_flag", kInt},
      {"ir_liveness_config", kText},
      {"max_frames_number_to_synch_ir", kInt},
      {"min_size", kInt},
      {"max_size", kInt},
      {"min_neighbors", kInt},
      {"max_detection_period", kInt},
      {"min_detection_period", kDouble},
      {"move_detection_threshold", kInt},
      {"max_processed_width", kInt},
      {"max_processed_height", kInt},
      {"max_occlusion_count_wait", kInt},
      {"max_occlusion_time_wait", kDouble},
      {"lbf_threshold", kDouble},
      {"scale_factor", kDouble},
      {"lbf_original_size", kInt},
      {"tracker_type", kText},
      {"fda_max_bad_count_wait", kInt},
      {"fda_max_weak_count_wait", kInt},
      {"fda_good_threshold", kDouble},
      {"fda_continue_tracking_threshold", kDouble},
      {"base_angle", kInt},
      {"age_gender_estimator_config", kText},
      {"emotions_estimator_config", kText},
      {"enable_liveness_2d", kInt},
  };
  // Three spaces plus a name padded to 64 columns puts the colon at column 67.
  auto parameter = [](const char* name) {
    std::ostringstream label;
    label << "   " << std::left << std::setw(64) << name << ": ";
    return label.str();
  };
  // Lines are collected in the block and reach the log only through the final write.
  DebugBlock block("\n\n\n VideoWorker::VideoWorker created, debug log enabled --[[\n  - - - time: ");
  block.line(parameter("recognizer_ini_file"), args.recognizer_ini_file)
      .line(parameter("sdk_path"), args.sdk_path)
      .line(parameter("streams_count"), args.streams_count)
      .line(parameter("processing_threads_count"), args.processing_threads_count)
      .line(parameter("matching_threads_count"), args.matching_threads_count)
      .line(parameter("age_gender_threads_count"), args.age_gender_threads_count)
      .line(parameter("emotions_threads_count"), args.emotions_threads_count)
      .line(parameter("short_time_identification_enabled"), args.short_time_identification_enabled)
      .line(parameter("short_time_identification_distance_threshold"),
            static_cast<double>(args.short_time_identification_distance_threshold))
      .line(parameter("short_time_identification_outdate_time_seconds"),
            static_cast<double>(args.short_time_identification_outdate_time_seconds));
  // Only the first config line gets an extra "\n " ahead of it, which sets the config lines apart
  // from the argument lines.
  bool first = true;
  for (const Key& key : keys) {
    std::ostringstream label;
    if (first) label << "\n ";
    first = false;
    // "  config: " is 10 characters and the name is padded to 57, which again puts the colon at
    // column 67 to align with the argument lines.
    label << "\n  config: " << std::left << std::setw(57) << key.name << ": ";
    // The label's own leading line break stands in for the line's.
    std::string text = label.str().substr(1);
    switch (key.kind) {
      case kInt:
        block.line(text, config.getInt(key.name));
        break;
      case kDouble:
        block.line(text, config.getDouble(key.name));
        break;
      case kText:
        block.line(text, config.getString(key.name));
        break;
    }
  }
  // Nothing reaches log until every key has been read and formatted.
  block.write(log);
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
