#pragma once
// A face detector of the upper interface with a landmark-fitter chain and a
// guard that downscales large images before detection.
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/face_and_landmarks_detector.hpp"
#include "detectors/nyx_face_detector.hpp"
#include "fitters/fitter_chain.hpp"

namespace nyx {

class CombinedFaceAndLandmarksDetector : public FaceAndLandmarksDetector {
 public:
  // face_detector set and not empty; both sizes of max_image4detector_size
  // at least 0 (0 in either disables the downscale); more than one fitter
  // only when all are LBF fitters. Every failure has code 0.
  CombinedFaceAndLandmarksDetector(std::shared_ptr<NyxFaceDetector> face_detector, std::int32_t points_source,
                                   const zorb::lumivex::FitterList& fitters, cv::Size max_image4detector_size);

  std::vector<Face> detect(const imaget::ImagePtr& image) override;
  void reset() override { _face_detector->reset(); }
  void setMinNeighbors(int value) override { _face_detector->setMinNeighbors(value); }
  void setMinSize(double value) override { _face_detector->setMinSize(value); }
  void setMaxSize(int value) override { _face_detector->setMaxSize(value); }
  void setScaleFactor(double value) override { _face_detector->setScaleFactor(value); }
  void setThreshold(double value) override { _face_detector->setThreshold(value); }

 private:
  std::shared_ptr<NyxFaceDetector> _face_detector;
  std::int32_t _points_source;
  zorb::lumivex::FitterList _fitters;
  bool all_fitters_lbf = true;
  cv::Size _max_image4detector_size;
};

}  // namespace nyx
