#pragma once
// nyx::faceattributes::FaceMask: a medical mask judged by a network on the
// 112 x 112 colour crop of the face aligned by its landmarks (any landmark
// source). Score: the first output, at most 1; verdict: threshold <= score.
// One call at a time (the buffer pool is not guarded).
#include <string>

#include "cnn/buffer_pool.hpp"
#include "estimators/face_attribute.hpp"

namespace nyx {
namespace faceattributes {

class FaceMask : public FaceAttribute {
 public:
  static constexpr int input_size = 112;

  // The file must open (0xc9c7df25); the network must take 3 x 112 x 112
  // inputs (0x6c01d3a5) and give an output (0x3e9b58d1).
  FaceMask(const std::string& model_path, const std::string& attribute_name,
           const nyx::utils::InferenceSettings& settings);
  ~FaceMask() override;

  // image: CV_8UC3 (0xe83b0012). An output that is not finite fails with
  // 0x7b2f4e90 and writes nothing.
  void estimate(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints, bool& verdict, float& score,
                float threshold) override;

 private:
  nyx::cnn::BufferPool _pool;
  cv::Ptr<nyx::cnn::Module> _network;
};

}  // namespace faceattributes
}  // namespace nyx
