#pragma once
// The multi-angle LBF detector as a face-and-landmarks front end: searches a
// possibly downscaled image, merges detections whose eyes coincide and fits
// landmarks on the full image from the two eye points.
#include <cstdint>
#include <string>
#include <vector>

#include "detectors/detected_face.hpp"
#include "detectors/face_and_landmarks_detector.hpp"
#include "detectors/lbf_detector.hpp"
#include "detectors/lbf_detector_params.hpp"
#include "fitters/fitter_chain.hpp"

namespace nyx {

class LBFFaceDetectorWithAngles : public FaceAndLandmarksDetector {
 public:
  // At least one fitter, none null (code 0); both processed-size limits at
  // least 1 (0xa3c1e27b: a limit of 0 would scale every image to nothing).
  LBFFaceDetectorWithAngles(std::int32_t points_source, const zorb::lumivex::FitterList& fitters,
                            const LbfDetectorParams& params, const std::string& lbf_detector_file,
                            int max_processed_width, int max_processed_height);

  std::vector<Face> detect(const imaget::ImagePtr& image) override;
  void reset() override {}
  void setMinNeighbors(int value) override { _params.min_neighbors = value; }
  void setMinSize(double value) override;
  void setMaxSize(int value) override { _params.max_size = cv::Size(value, value); }
  void setScaleFactor(double value) override { _params.scale_factor = static_cast<float>(value); }
  void setThreshold(double value) override { _params.lbf_threshold = static_cast<float>(value); }

  const LbfDetectorParams& params() const { return _params; }

 private:
  std::int32_t _points_source;
  utils::LbfDetectorLoader _lbf_detector;
  LbfDetectorParams _params;
  zorb::lumivex::FitterList _fitters;
  int _max_processed_width;
  int _max_processed_height;
};

// Merges detections whose first and second eyes both lie within 0.3 of the
// group's running eye distance of the group's running means; groups smaller
// than min_group are dropped. Fewer than two detections come back as given.
std::vector<detector::DetectedFace> groupByEyes(const std::vector<detector::DetectedFace>& objects, int min_group);

}  // namespace nyx
