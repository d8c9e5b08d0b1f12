#pragma once
// Face-crop preprocessors: an internal image and facial landmarks in, the
// matrix a later stage consumes out (an aligned face patch or a descriptor).
#include <fstream>

#include <opencv2/core.hpp>

#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {
namespace preprocessors {

// The common interface. Operations a preprocessor does not provide throw
// std::runtime_error ("... not implemented.").
class IPreprocessor {
 public:
  virtual cv::Mat preprocess(const imaget::ImagePtr& image, const cv::Point2d& point1,
                             const cv::Point2d& point2) const;
  virtual cv::Mat preprocess(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& key_points) const;
  virtual ~IPreprocessor();
  virtual void save(std::ofstream& file) const;
  virtual void load(std::ifstream& file);
};

}  // namespace preprocessors
}  // namespace nyx
