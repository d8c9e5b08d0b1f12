#pragma once
// How capturers build their landmark fitters from a model path (one maker per
// fitter kind) and the front end that joins a face detector with a fitter
// list. Tests replace a maker for the lifetime of a ScopedFitterMakers (an
// empty member keeps the maker in use).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <vector>

#include <opencv2/core.hpp>

#include "detectors/face_and_landmarks_detector.hpp"
#include "detectors/nyx_face_detector.hpp"
#include "fitters/i_fitter.hpp"
#include "utils/inference_settings.hpp"

namespace zorb {
namespace lumivex {

struct FitterMakers {
  // CNN fitter of the given fitter id (FDA 0, mesh 1), its two flags.
  std::function<std::shared_ptr<nyx::fitter::IFitter>(std::int32_t fitter_id, const std::string& path,
                                                      bool smooth_crop, bool use_mobile_gpu)>
      cnn;
  std::function<std::shared_ptr<nyx::fitter::IFitter>(const std::string& path)> lbf;
  std::function<std::shared_ptr<nyx::fitter::IFitter>(const std::string& path)> esr;
  // The iris fitter (fitter id 2, no crop smoothing).
  std::function<std::shared_ptr<nyx::fitter::IFitter>(const std::string& path,
                                                      const nyx::utils::InferenceSettings& settings)>
      iris;
  // The face detector with the fitter chain labelled points_source, on images
  // of at most max_processed_size (0: no limit).
  std::function<std::shared_ptr<nyx::FaceAndLandmarksDetector>(
      std::shared_ptr<nyx::NyxFaceDetector> face_detector, std::int32_t points_source,
      const std::vector<std::shared_ptr<nyx::fitter::IFitter>>& fitters, cv::Size max_processed_size)>
      combined;
};

// The makers in use (a copy, safe from any thread).
FitterMakers fitterMakers();

// Installs `makers` for its lifetime; the previous ones come back after.
class ScopedFitterMakers {
 public:
  explicit ScopedFitterMakers(FitterMakers makers);
  ~ScopedFitterMakers();
  ScopedFitterMakers(const ScopedFitterMakers&) = delete;
  ScopedFitterMakers& operator=(const ScopedFitterMakers&) = delete;

 private:
  FitterMakers replaced;
};

}  // namespace lumivex
}  // namespace zorb
