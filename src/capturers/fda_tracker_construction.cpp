/*
 * Builds and configures an FDATrackerWithState from a capturer config. createFDATracker runs its
 * steps in a fixed order: landmark fitter, tracker, optional iris fitter, thresholds, then either
 * fake detections or a real face detector, and finally base angle, detection periods and
 * single-face rerun. Each step reads and checks its keys before writing tracker fields, so a
 * failed check throws, and the partly configured tracker is dropped with the shared pointer. The
 * helpers in the anonymous namespace each handle one step.
 */
#include "capturers/fda_tracker_construction.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "capturers/cnn_detector_builders.hpp"
#include "capturers/fitter_makers.hpp"
#include "capturers/processing_block_face_detector.hpp"
#include "capturers/processing_block_face_fitter.hpp"
#include "detectors/lbf_detector.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::utils::OverridableConfig;

std::shared_ptr<nyx::fitter::IFitter> makeLandmarkFitter(const OverridableConfig& config,
                                                         const std::string& data_root) {
  // An absent fitter_type means "fda"; any kind other than fda, mesh or pb_ff reaches the throw at
  // the end.
  const std::string kind = config.isEmpty("fitter_type") ? std::string("fda") : config.getString("fitter_type");
  if (kind == "fda") {
    NYX_ASSERT_TD(!config.isEmpty("fda_file"), "!config.isEmpty(\"fda_file\")", 0xdeeb387a,
                  "error creating FDATracker: fda_file not set. Check config ");
    // The FDA fitter uses fitter id 0 and no crop smoothing; the mobile-GPU flag comes from the
    // config.
    return fitterMakers().cnn(0, data_root + config.getString("fda_file"), false,
                              config.getInt("fitter_use_mobile_gpu") != 0);
  }
  if (kind == "mesh") {
    NYX_ASSERT_TD(!config.isEmpty("mesh_file"), "!config.isEmpty(\"mesh_file\")", 0x0a0ce386,
                  "error creating FDATracker: mesh_file not set. Check config ");
    return fitterMakers().cnn(1, data_root + config.getString("mesh_file"), false,
                              config.getInt("fitter_use_mobile_gpu") != 0);
  }
  // The processing-block fitter takes the whole config and reads its own keys.
  if (kind == "pb_ff") return std::make_shared<ProcessingBlockFaceFitter>(data_root, config);
  throw nyx::utils::rassert::Error(0x1409a9f4, "Assertion 'false' failed, error code: 0x1409a9f4.");
}

void readThresholds(const OverridableConfig& config, nyx::fdatracker::FDATrackerWithState& tracker) {
  const int fda_max_weak_count_wait = config.getInt("fda_max_weak_count_wait");
  const int fda_max_bad_count_wait = config.getInt("fda_max_bad_count_wait");
  const double fda_good_threshold = config.getDouble("fda_good_threshold");
  const double fda_continue_tracking_threshold = config.getDouble("fda_continue_tracking_threshold");
  const double fda_bad_visibility_threshold = config.getDouble("fda_bad_visibility_threshold");
  // The checks require 0 <= bad wait <= weak wait and 0 <= bad_visibility < continue < good < 1.
  // Example: good 0.6, continue 0.4 and visibility 0.2 pass, while continue 0.6 fails.
  NYX_ASSERT_D(fda_max_bad_count_wait >= 0, 0x8ae37ffa, "error creating FDATracker: wrong fda_max_bad_count_wait ");
  NYX_ASSERT_D(fda_max_weak_count_wait >= fda_max_bad_count_wait, 0xa6ba4141,
               "error creating FDATracker: wrong fda_max_weak_count_wait ");
  NYX_ASSERT_D(fda_good_threshold > 0 && fda_good_threshold < 1, 0xc6e869ad,
               "error creating FDATracker: wrong fda_good_threshold ");
  NYX_ASSERT_D(fda_continue_tracking_threshold > 0 && fda_continue_tracking_threshold < fda_good_threshold,
               0xd7e449a8, "error creating FDATracker: wrong fda_continue_tracking_threshold ");
  NYX_ASSERT_D(fda_bad_visibility_threshold >= 0 && fda_bad_visibility_threshold < fda_continue_tracking_threshold,
               0x7ad5bac8, "error creating FDATracker: wrong bad_visibility_threshold ");
  // Fields are written only after all five checks pass, so a failure leaves params untouched.
  tracker.params.max_weak_count_wait = fda_max_weak_count_wait;
  tracker.params.max_bad_count_wait = fda_max_bad_count_wait;
  tracker.params.good_threshold = static_cast<float>(fda_good_threshold);
  tracker.params.continue_tracking_threshold = static_cast<float>(fda_continue_tracking_threshold);
  tracker.params.bad_visibility_threshold = static_cast<float>(fda_bad_visibility_threshold);
}

void useLbfDetector(const OverridableConfig& config, const std::string& data_root,
                    nyx::fdatracker::FDATrackerWithState& tracker) {
  NYX_ASSERT_TD(!config.isEmpty("lbf_detector_file"), "!config.isEmpty(\"lbf_detector_file\")", 0xcebd3514,
                "error creating FDATracker: lbf_detector_file not set ");
  // tracker.detector is taken from the loader, so the loader itself is kept in detector_keeper.
  // The cv::Ptr<void> shares ownership with the shared_ptr and keeps the loaded detector alive as
  // long as the tracker.
  const auto handle = std::make_shared<nyx::utils::LbfDetectorLoader>(data_root + config.getString("lbf_detector_file"));
  NYX_ASSERT_ANON(!handle->empty(), 0xe95140f2);
  tracker.detector_keeper = cv::Ptr<void>(std::shared_ptr<void>(handle));
  tracker.detector = handle->get();

  const int min_size = config.getInt("min_size");
  const int max_size = config.getInt("max_size");
  const int min_neighbors = config.getInt("min_neighbors");
  const cv::Size max_processed_size(config.getInt("max_processed_width"), config.getInt("max_processed_height"));
  NYX_ASSERT_D(max_processed_size.width >= 0, 0xa79b97f4, "error creating FDATracker: wrong max_processed_width ");
  NYX_ASSERT_D(max_processed_size.height >= 0, 0xa5dc72ad, "error creating FDATracker: wrong max_processed_height ");
  NYX_ASSERT_D(min_neighbors > 0, 0x5de4bbbb, "error creating FDATracker: wrong min_neighbors ");
  NYX_ASSERT_D(min_size > 0, 0x21c94b53, "error creating FDATracker: wrong min_size ");
  NYX_ASSERT_D(max_size > min_size, 0xa743a535, "error creating FDATracker: wrong max_size ");

  nyx::LbfDetectorParams& p = tracker.detection_params;
  p.min_size = cv::Size(min_size, min_size);
  p.max_size = cv::Size(max_size, max_size);
  p.min_neighbors = min_neighbors;
  // The 0.7 default is set first. A non-positive lbf_threshold, a scale_factor of 1 or less, or a
  // non-positive lbf_original_size keeps the value already in params.
  p.lbf_threshold = 0.7f;
  tracker.max_processed_width = max_processed_size.width;
  tracker.max_processed_height = max_processed_size.height;
  const double lbf_threshold = config.getDouble("lbf_threshold");
  if (lbf_threshold > 0) p.lbf_threshold = static_cast<float>(lbf_threshold);
  const double scale_factor = config.getDouble("scale_factor");
  if (scale_factor > 1) p.scale_factor = static_cast<float>(scale_factor);
  const int lbf_original_size = config.getInt("lbf_original_size");
  if (lbf_original_size > 0) p.lbf_original_size = cv::Size(lbf_original_size, lbf_original_size);
}

}  // namespace

std::shared_ptr<nyx::fdatracker::FDATrackerWithState> createFDATracker(const OverridableConfig& config,
                                                                       const std::string& data_root,
                                                                       bool single_face_rerun_allowed) {
  const std::shared_ptr<nyx::fitter::IFitter> fitter = makeLandmarkFitter(config, data_root);
  const bool use_legacy_tracker = config.getInt("use_legacy_tracker") != 0;
  // The tracker shares ownership of the fitter through cv::Ptr, which OpenCV builds on
  // std::shared_ptr.
  auto tracker = std::make_shared<nyx::fdatracker::FDATrackerWithState>(cv::Ptr<nyx::fitter::IFitter>(fitter),
                                                                        use_legacy_tracker);

  // With iris_enabled non-zero, an iris fitter is loaded and handed to the tracker; the hex
  // argument is the error code used if loading fails.
  if (config.getInt("iris_enabled") != 0)
    tracker->setFitter(cv::Ptr<nyx::fitter::IFitter>(loadIrisFitter(config, data_root, 0x9525532c)));

  readThresholds(config, *tracker);

  // Only a value of exactly 1 disables phase 1, though the single-face rerun below can also turn
  // it on.
  if (config.getInt("fda_disable_tracking_phase1") == 1) tracker->params.disable_tracking_phase1 = true;
  const int fake_detections_cnt = config.getInt("fake_detections_cnt");
  const std::string detector_sub_type = config.getString("detector_sub_type");

  // Fake detections replace the detector entirely and no detector is built. Keys carry the index
  // as a suffix, so a count of 2 reads fake_rect_center_x0 and fake_rect_center_x1; each face is a
  // square of the given size.
  if (fake_detections_cnt > 0) {
    for (int i = 0; i < fake_detections_cnt; ++i) {
      const std::string n = std::to_string(i);
      const float x = static_cast<float>(config.getDouble("fake_rect_center_x" + n));
      const float y = static_cast<float>(config.getDouble("fake_rect_center_y" + n));
      const float angle = static_cast<float>(config.getDouble("fake_rect_angle" + n));
      const float size = static_cast<float>(config.getDouble("fake_rect_size" + n));
      nyx::detector::DetectedFace face;
      face.rotated_rect = cv::RotatedRect(cv::Point2f(x, y), cv::Size2f(size, size), angle);
      face.rotated_rect_flag = true;
      tracker->fake_detections.push_back(face);
    }
    // The period is read only in this branch, and the single-face rerun below forces it to 1.
    tracker->fake_detections_period = config.getInt("fake_detections_period");
  } else {
    std::shared_ptr<nyx::detector::FaceDetector> detector;
    // An unrecognised sub type, including an empty one, leaves detector null, and the LBF detector
    // is used.
    if (detector_sub_type == "blf")
      detector = makeBlfAdapter(config, data_root);
    else if (detector_sub_type == "refa")
      detector = makeRefaAdapter(config, data_root);
    else if (detector_sub_type == "uld")
      detector = makeUldAdapter(config, data_root);
    else if (detector_sub_type == "pb_fd")
      detector = std::make_shared<ProcessingBlockFaceDetector>(data_root, config);
    if (detector)
      tracker->detector = cv::Ptr<nyx::detector::FaceDetector>(detector);
    else
      useLbfDetector(config, data_root, *tracker);
  }

  const int base_angle = config.getInt("base_angle");
  // Any base_angle outside 1..3 becomes 0; for example 4 gives 0 and 2 stays 2.
  tracker->detection_params.base_angle = base_angle >= 1 && base_angle <= 3 ? base_angle : 0;

  const int max_detection_period = config.getInt("max_detection_period");
  const double min_detection_period = config.getDouble("min_detection_period");
  const int move_detection_threshold = config.getInt("move_detection_threshold");
  NYX_ASSERT_D(min_detection_period >= 0, 0x57f3827c, "error creating FDATracker: wrong min_detection_period ");
  tracker->max_detection_period = max_detection_period;
  tracker->min_detection_period = static_cast<float>(min_detection_period);
  tracker->move_detection_threshold = move_detection_threshold;

  // These defaults are set first, so every path without a rerun ends with single-face mode off and
  // rerun_count at -1.
  tracker->single_face_mode = false;
  tracker->rerun_count = -1;
  const int rerun = config.getInt("fakedetector_singleface_rerun_fitter_count");
  if (rerun > 0 && single_face_rerun_allowed) {
    tracker->fake_detections_period = 1;
    tracker->single_face_mode = true;
    tracker->rerun_count = rerun;
    // The count is limited to the int range: the waits saturate there.
    const std::int32_t wait = rerun > INT32_MAX - 100 ? INT32_MAX : rerun + 100;
    tracker->params.max_weak_count_wait = wait;
    tracker->params.max_bad_count_wait = wait;
    tracker->params.disable_tracking_phase1 = true;
  } else if (rerun != 0) {
    NYX_ASSERT_T(false, "fakedetector_singleface_rerun_fitter_count == 0", 0x8ea3477c);
  }
  return tracker;
}

}  // namespace lumivex
}  // namespace zorb
