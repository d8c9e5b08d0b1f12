#pragma once
// The lower detector interface: explicit search parameters in, detected
// faces out.
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/detected_face.hpp"
#include "detectors/lbf_detector_params.hpp"
#include "utils/image_t.hpp"

namespace nyx {
namespace detector {

class FaceDetector {
 public:
  virtual std::vector<DetectedFace> detect(const imaget::ImagePtr& image, const LbfDetectorParams& params,
                                           const cv::Mat& mask) = 0;
  // Whether a face stands at the given eyes; detectors that cannot tell throw.
  virtual bool checkFace(const imaget::ImagePtr& image, const cv::Point2f& first_eye,
                         const cv::Point2f& second_eye, const LbfDetectorParams& params);
  virtual ~FaceDetector();
};

}  // namespace detector
}  // namespace nyx
