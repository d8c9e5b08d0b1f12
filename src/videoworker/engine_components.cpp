/*
 * Builds the engine's models and helpers through an EngineComponents interface.
 * RealEngineComponents implements it by calling the library factories and wrapping their raw
 * results in shared pointers. makeEngineComponents returns that implementation.
 * createEngineRecognizers uses any implementation to build the recognizer set and checks that
 * every recognizer shares one method name. keepLiveness2DEstimator narrows a created 2D liveness
 * object to the single-estimator type or throws.
 */
#include "videoworker/engine_components.hpp"

#include <fstream>

#include "capturers/fitter_makers.hpp"
#include "detectors/lbf_detector.hpp"
#include "estimators/active_liveness_config.hpp"
#include "recognition/cnn_recognizer.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// Empty override lists are passed on as null pointers rather than as the data() of an empty
// vector.
const char* const* keysOf(const PrefixedOverrides& o) { return o.keys.empty() ? nullptr : o.keys.data(); }
const double* valuesOf(const PrefixedOverrides& o) { return o.values.empty() ? nullptr : o.values.data(); }

class RealEngineComponents : public EngineComponents {
 public:
  std::shared_ptr<AgeGenderEstimator> createAgeGenderEstimator(const std::string& ini_file) override {
    return std::shared_ptr<AgeGenderEstimator>(AgeGenderEstimator::create(ini_file.c_str()));
  }
  std::shared_ptr<EmotionsEstimator> createEmotionsEstimator(const std::string& ini_file) override {
    return std::shared_ptr<EmotionsEstimator>(EmotionsEstimator::create(ini_file.c_str()));
  }
  std::shared_ptr<Recognizer> createRecognizer(const std::string& ini_file, const ConfigOverrides& overrides,
                                               bool less_memory) override {
    return std::shared_ptr<Recognizer>(zorb::lumivex::createRecognizer(
        ini_file.c_str(), overrides.count, overrides.keys, overrides.values, less_memory));
  }
  std::shared_ptr<Liveness2DEstimator> createLiveness2DEstimator(const std::string& ini_file,
                                                                 const PrefixedOverrides& overrides) override {
    // The result goes through keepLiveness2DEstimator, so a configuration that creates an object
    // other than a Liveness2DEstimator ends in an error instead of an estimator.
    return keepLiveness2DEstimator(
        Liveness2DEstimator::create(ini_file.c_str(), overrides.count(), keysOf(overrides), valuesOf(overrides)));
  }
  std::shared_ptr<DepthLivenessEstimator> createDepthLivenessEstimator(const std::string& ini_file,
                                                                       const PrefixedOverrides& overrides) override {
    return std::shared_ptr<DepthLivenessEstimator>(DepthLivenessEstimator::create(
        ini_file.c_str(), overrides.count(), keysOf(overrides), valuesOf(overrides), true));
  }
  std::shared_ptr<IRLivenessEstimator> createIRLivenessEstimator(const std::string& ini_file,
                                                                 const PrefixedOverrides& overrides) override {
    return std::shared_ptr<IRLivenessEstimator>(IRLivenessEstimator::create(
        ini_file.c_str(), overrides.count(), keysOf(overrides), valuesOf(overrides), true));
  }
  nyx::data::context::v2::Context readActiveLivenessConfig(const std::string& ini_file,
                                                           const PrefixedOverrides& overrides) override {
    return zorb::lumivex::readActiveLivenessConfig(ini_file, overrides.count(), keysOf(overrides),
                                                   valuesOf(overrides));
  }
  std::shared_ptr<nyx::fdatracker::FDATrackerWithState> createFDATracker(const nyx::utils::OverridableConfig& config,
                                                                         const std::string& sdk_path) override {
    return zorb::lumivex::createFDATracker(config, sdk_path, false);
  }
  void loadFaceQualityModel(const std::string& path, FaceQualityModel& model) override {
    // The model reads from a binary stream opened on the given path.
    std::ifstream file(path, std::ios::binary);
    model.load(file);
  }
  cv::Ptr<nyx::fitter::IFitter> createFitter(const EngineSettings& s) override {
    const FitterMakers makers = fitterMakers();
    std::shared_ptr<nyx::fitter::IFitter> made;
    // The first non-empty file name wins, in the order esr, lbf, fda, mesh. If all four are empty,
    // the returned Ptr is null.
    if (!s.esr_file.empty()) {
      made = makers.esr(engineDataPath(s.sdk_path, s.esr_file));
    } else if (!s.lbf_fitter_file.empty()) {
      made = makers.lbf(engineDataPath(s.sdk_path, s.lbf_fitter_file));
    } else if (!s.fda_file.empty()) {
      // The fda and mesh models both go through the cnn maker, with 0 and 1 respectively. Only the
      // mesh model passes the fitter_use_mobile_gpu setting.
      made = makers.cnn(0, engineDataPath(s.sdk_path, s.fda_file), false, false);
    } else if (!s.mesh_file.empty()) {
      made = makers.cnn(1, engineDataPath(s.sdk_path, s.mesh_file), s.fitter_use_mobile_gpu, false);
    }
    return cv::Ptr<nyx::fitter::IFitter>(made);
  }
  CachedDetector loadDetector(const std::string& lbf_detector_path) override {
    // The detector is taken from the loader before the loader is moved into d.cache. Keeping the
    // loader in the returned value ties its lifetime to the CachedDetector.
    auto cache = std::make_shared<nyx::utils::LbfDetectorLoader>(lbf_detector_path);
    CachedDetector d;
    d.detector = cache->get();
    d.cache = std::move(cache);
    return d;
  }
  std::shared_ptr<nyx::FaceTrackerAndSeparateLandmarksDetection> createKorrinTracker(
      const cv::Ptr<nyx::fitter::IFitter>& fitter, const nyx::FaceTrackerParams& params, cv::Size max_processed_size,
      std::int32_t max_frame_delay_store) override {
    return std::make_shared<nyx::FaceTrackerAndSeparateLandmarksDetection>(fitter, params, max_processed_size,
                                                                          max_frame_delay_store);
  }
};

}  // namespace

std::unique_ptr<EngineComponents> makeEngineComponents() { return std::make_unique<RealEngineComponents>(); }

// Recognizers are built in a fixed order: one free recognizer, one per processing thread, then the
// matching one. Only the processing recognizers receive less_memory. With zero or negative threads
// the processing list stays empty.
EngineRecognizers createEngineRecognizers(EngineComponents& components, const std::string& recognizer_ini_file,
                                          const ConfigOverrides& overrides, std::int32_t processing_threads_count,
                                          bool less_memory) {
  EngineRecognizers r;
  r.free_recognizer = components.createRecognizer(recognizer_ini_file, overrides, false);
  for (std::int32_t i = 0; i < processing_threads_count; ++i)
    r.processing.push_back(components.createRecognizer(recognizer_ini_file, overrides, less_memory));
  r.matching = components.createRecognizer(recognizer_ini_file, overrides, false);
  // All recognizers must report the same method name as the free recognizer, otherwise an
  // assertion fires. The processing recognizers are compared one by one.
  NYX_ASSERT_T(r.free_recognizer->methodName() == r.matching->methodName(),
               "_free_recognizer->getMethodName() == _matching_block.recognizer4matching->getMethodName()",
               0xa59a6150);
  for (const std::shared_ptr<Recognizer>& processing : r.processing)
    NYX_ASSERT_T(r.free_recognizer->methodName() == processing->methodName(),
                 "_free_recognizer->getMethodName() == _processing_block.recognizers4processing[i]->getMethodName()",
                 0x5dce475f);
  return r;
}

std::shared_ptr<Liveness2DEstimator> keepLiveness2DEstimator(Liveness2DEstimatorImpl* made) {
  // Ownership is taken at once, so the throw path deletes the created object. A null pointer fails
  // the cast as well and also throws.
  std::unique_ptr<Liveness2DEstimatorImpl> owned(made);
  auto* single = dynamic_cast<Liveness2DEstimator*>(owned.get());
  if (!single)
    throw NYX_ERROR("error creating VideoWorker: liveness_2d_config names an estimator of another kind", 0x5b2e9c31);
  // On success the unique_ptr gives up ownership and the shared_ptr takes it through the derived
  // pointer, so the object is deleted exactly once.
  owned.release();
  return std::shared_ptr<Liveness2DEstimator>(single);
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
