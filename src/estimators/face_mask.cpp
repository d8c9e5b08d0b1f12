/*
 * Judges a face mask with one loaded network. The constructor loads the network and checks its
 * input and output shapes once. Each estimate aligns the face by its landmarks into a 112 x 112
 * colour crop, passes the crop's float pixels through the network and turns the first output into
 * a score and a verdict. The input tensor's storage is drawn from the member buffer pool, and
 * forward receives the same pool.
 */
#include "estimators/face_mask.hpp"

#include <cmath>
#include <cstring>

#include "cnn/tensor.hpp"
#include "utils/crop_by_fda.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace faceattributes {

FaceMask::FaceMask(const std::string& model_path, const std::string& attribute_name,
                   const nyx::utils::InferenceSettings& settings) {
  _network = loadAttributeNetwork(model_path, attribute_name, settings, 0xc9c7df25);
  NYX_ASSERT_TD(_network->input_size() == nyx::cnn::Size(3, input_size, input_size),
                "network->input_size() == Size(3, input_size, input_size)", 0x6c01d3a5,
                "the face-mask network of '" << model_path << "' must take 3 x 112 x 112 inputs ");
  NYX_ASSERT_TD(_network->output_size().total() >= 1, "network->output_size().total() >= 1", 0x3e9b58d1,
                "the face-mask network of '" << model_path << "' must give an output ");
}

FaceMask::~FaceMask() = default;

void FaceMask::estimate(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints, bool& verdict, float& score,
                        float threshold) {
  NYX_ASSERT_T(image.type() == CV_8UC3, "image.type() == CV_8UC3", 0xe83b0012);
  cv::Mat transform;
  const cv::Mat crop8 = nyx::crop_by_fda::cropFromKeyPoints(image, keypoints, input_size,
                                                            nyx::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true, 1);
  cv::Mat crop;
  // Scale 1 and offset 0: the network gets the raw 0 to 255 pixel values as floats.
  crop8.convertTo(crop, CV_32FC3, 1, 0);
  NYX_ASSERT_T(crop.size() == cv::Size(input_size, input_size), "crop.size() == cv::Size(input_size, input_size)",
               0xb4bb9cc0);
  const nyx::cnn::Size size = _network->input_size();
  nyx::cnn::Tensor input;
  // The input buffer comes from _pool, the same pool handed to forward below.
  input.setStorage(nyx::cnn::BufferPool::getBuffer(_pool, size.total()));
  input.setSize(size);
  NYX_ASSERT_T(crop.rows == input_size && crop.cols == input_size, "crop.rows == input_size && crop.cols == input_size",
               0xa1f68c4d);
  NYX_ASSERT_T(crop.type() == CV_32FC3, "crop.type() == CV_32FC3", 0xab6e06cf);
  NYX_ASSERT_T(crop.isContinuous(), "crop.isContinuous()", 0x8ceebc2e);
  // The load admits only 3 x 112 x 112 inputs: the crop's float count.
  NYX_ASSERT_T(size.total() == crop.total() * 3, "input_size.total() == crop.total() * 3", 0x6c01d3a5);
  // One block copy in the crop's own memory order; its length, 112 * 112 * 3 = 37632 floats, was
  // checked just above.
  std::memcpy(input.data(), crop.ptr<float>(), size.total() * sizeof(float));
  nyx::cnn::Tensor output;
  _network->forward(input, output, &_pool);
  const float o = output.data()[0];
  NYX_ASSERT_TD(std::isfinite(o), "std::isfinite(output)", 0x7b2f4e90, "face-mask network output is not finite ");
  // Capped from above only: an output of 1.7 gives a score of 1 and, with threshold 0.5, a true
  // verdict, while -0.2 stays -0.2 and gives false.
  score = o < 1.0f ? o : 1.0f;
  verdict = threshold <= score;
}

}  // namespace faceattributes
}  // namespace nyx
