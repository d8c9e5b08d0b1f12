#pragma once
// The components the video worker engine builds at construction, reached
// through one provider so that the engine can be built over stand-ins. The
// production provider calls the real factories.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capturers/fda_tracker_construction.hpp"
#include "data/context.hpp"
#include "detectors/face_detector.hpp"
#include "estimators/age_gender_estimator.hpp"
#include "estimators/depth_liveness_estimator.hpp"
#include "estimators/emotions_estimator.hpp"
#include "estimators/face_quality_model.hpp"
#include "estimators/ir_liveness_estimator.hpp"
#include "estimators/liveness_2d_estimator.hpp"
#include "fitters/i_fitter.hpp"
#include "recognition/recognizer.hpp"
#include "trackers/face_tracker_and_landmarks_detector.hpp"
#include "trackers/face_tracker_params.hpp"
#include "utils/overridable_config.hpp"
#include "videoworker/engine_settings.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// A loaded face detector with the cache handle that keeps it.
struct CachedDetector {
  std::shared_ptr<void> cache;
  cv::Ptr<nyx::detector::FaceDetector> detector;
};

class EngineComponents {
 public:
  virtual ~EngineComponents() = default;

  virtual std::shared_ptr<AgeGenderEstimator> createAgeGenderEstimator(const std::string& ini_file) = 0;
  virtual std::shared_ptr<EmotionsEstimator> createEmotionsEstimator(const std::string& ini_file) = 0;
  // overrides: the application's, passed to every recognizer unchanged.
  virtual std::shared_ptr<Recognizer> createRecognizer(const std::string& ini_file, const ConfigOverrides& overrides,
                                                       bool less_memory) = 0;
  // The liveness estimators get their prefixed overrides without the prefix.
  virtual std::shared_ptr<Liveness2DEstimator> createLiveness2DEstimator(const std::string& ini_file,
                                                                         const PrefixedOverrides& overrides) = 0;
  virtual std::shared_ptr<DepthLivenessEstimator> createDepthLivenessEstimator(
      const std::string& ini_file, const PrefixedOverrides& overrides) = 0;
  virtual std::shared_ptr<IRLivenessEstimator> createIRLivenessEstimator(const std::string& ini_file,
                                                                         const PrefixedOverrides& overrides) = 0;
  virtual nyx::data::context::v2::Context readActiveLivenessConfig(const std::string& ini_file,
                                                                   const PrefixedOverrides& overrides) = 0;
  virtual std::shared_ptr<nyx::fdatracker::FDATrackerWithState> createFDATracker(
      const nyx::utils::OverridableConfig& config, const std::string& sdk_path) = 0;
  // Opens the file as binary and loads the model from it.
  virtual void loadFaceQualityModel(const std::string& path, FaceQualityModel& model) = 0;
  // "facetracker": the landmark fitter of the one fitter file that is set
  // (paths relative to settings.sdk_path); empty when none was made.
  virtual cv::Ptr<nyx::fitter::IFitter> createFitter(const EngineSettings& settings) = 0;
  // The process-wide cached LBF face detector of the file (the detector is
  // empty when the cache holds none).
  virtual CachedDetector loadDetector(const std::string& lbf_detector_path) = 0;
  virtual std::shared_ptr<nyx::FaceTrackerAndSeparateLandmarksDetection> createKorrinTracker(
      const cv::Ptr<nyx::fitter::IFitter>& fitter, const nyx::FaceTrackerParams& params,
      cv::Size max_processed_size, std::int32_t max_frame_delay_store) = 0;
};

// The recognizers of an engine with template processing: the reference
// recognizer, one per processing thread in thread order, and the matching
// recognizer (made even with matching off), all from one file with the
// application's overrides; only the processing ones get the low-memory flag.
// Then the method names are compared: the matching recognizer's (0xa59a6150),
// then each processing recognizer's in order (0x5dce475f).
struct EngineRecognizers {
  std::shared_ptr<Recognizer> free_recognizer;
  std::vector<std::shared_ptr<Recognizer>> processing;
  std::shared_ptr<Recognizer> matching;
};
EngineRecognizers createEngineRecognizers(EngineComponents& components, const std::string& recognizer_ini_file,
                                          const ConfigOverrides& overrides, std::int32_t processing_threads_count,
                                          bool less_memory);

// The real factories.
std::unique_ptr<EngineComponents> makeEngineComponents();

// What the 2D liveness factory made, kept only when it is a single-frame 2D
// liveness estimator; another kind is released and creation fails naming
// the key (0x5b2e9c31).
std::shared_ptr<Liveness2DEstimator> keepLiveness2DEstimator(Liveness2DEstimatorImpl* made);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
