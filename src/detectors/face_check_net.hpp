#pragma once
// The small network that confirms an LBF detector candidate: a square grey
// crop around the candidate, turned upright, gives the probability of a face
// and two or five facial points.
#include <cstdint>
#include <istream>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/module.hpp"
#include "utils/image_t.hpp"

namespace nyx {
namespace detector {

class FaceCheckNet {
 public:
  // Reads one network from the stream; its input must be one channel of
  // s x s.
  void load(std::istream& stream);

  // The axis box of the grey image at the angle (radians); points in image
  // pixels.
  float checkRect(const cv::Mat& grey, const cv::Rect& box, std::vector<cv::Point2f>& points, float angle) const;
  // A rotated box (angle in degrees) of the image; points in image pixels.
  float checkRotatedRect(const imaget::ImagePtr& image, const cv::RotatedRect& box,
                         std::vector<cv::Point2f>& points) const;
  // An s x s grey crop; points in crop pixels.
  float run(const cv::Mat& crop, std::vector<cv::Point2f>& points) const;

  // The map from image to crop pixels of a box centre, size and angle.
  cv::Matx23f cropTransform(float cx, float cy, float w, float h, float theta) const;

  cv::Ptr<cnn::Module> net;
  std::int32_t input_size = 0;
};

}  // namespace detector
}  // namespace nyx
