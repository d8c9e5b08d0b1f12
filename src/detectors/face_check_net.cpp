/*
 * Runs a small network that scores a square grey crop as face or not, and returns facial points in
 * image coordinates. load reads the network and fixes the crop side. checkRect and
 * checkRotatedRect build an affine map with cropTransform, warp the image into the crop and call
 * run. They then carry the points back through the inverse map with mapBack. load must come before
 * any check, since net and input_size are set there.
 */
#include "detectors/face_check_net.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace detector {

namespace {

// Inverts the image-to-crop map and applies it to each point in place, so crop pixels become image
// pixels.
void mapBack(const cv::Matx23f& m, std::vector<cv::Point2f>& points) {
  cv::Matx23f inverse;
  cv::invertAffineTransform(m, inverse);
  for (cv::Point2f& p : points) {
    const float u = p.x, v = p.y;
    p = cv::Point2f(inverse(0, 0) * u + inverse(0, 1) * v + inverse(0, 2),
                    inverse(1, 0) * u + inverse(1, 1) * v + inverse(1, 2));
  }
}

}  // namespace

void FaceCheckNet::load(std::istream& stream) {
  const utils::InferenceSettings settings;
  net = cnn::loadNetwork(stream, settings);
  const cnn::Size size = net->input_size();
  NYX_ASSERT_T(size.rows == size.cols, "input_size.rows == input_size.cols", 0x00000000);
  // The crop has one channel.
  NYX_ASSERT_ANON_D(size.channels == 1 && size.rows <= 4096, 0x1d6b5a93,
                    "the face check network must take one channel of at most 4096 x 4096");
  // input_size sets the side of every crop the check methods warp.
  input_size = static_cast<std::int32_t>(size.rows);
}

// Scales the longer box side to the crop side s and rotates by theta about the box centre, which
// lands at (s/2, s/2); with s = 48 and a 96 x 64 box, g is 0.5, so at theta 0 a point 10 pixels
// right of the centre maps to x = 29.
cv::Matx23f FaceCheckNet::cropTransform(float cx, float cy, float w, float h, float theta) const {
  const float s = static_cast<float>(input_size);
  const float g = s / std::max(w, h);
  const float c = g * std::cos(theta);
  const float n = g * std::sin(theta);
  return cv::Matx23f(c, -n, s / 2.f - c * cx + n * cy, n, c, s / 2.f - n * cx - c * cy);
}

float FaceCheckNet::run(const cv::Mat& crop, std::vector<cv::Point2f>& points) const {
  cv::Mat values;
  crop.convertTo(values, CV_32F);
  const cnn::Size size = net->input_size();
  NYX_ASSERT_T(size.channels > 0, "size.channels > 0", 0x00000000);
  NYX_ASSERT_T(size.rows > 0, "size.rows > 0", 0x00000000);
  NYX_ASSERT_T(size.cols > 0, "size.cols > 0", 0x00000000);
  // The crop is copied into the tensor as one flat block, so it must be continuous and hold
  // exactly the network's input count.
  NYX_ASSERT_ANON_D(values.isContinuous() && values.total() == size.total() && values.channels() == 1, 0x1d6b5a93,
                    "the crop differs from the face check network input");
  cnn::Tensor input(size);
  std::memcpy(input.data(), values.ptr<float>(), size.total() * sizeof(float));
  cnn::Tensor output;
  net->forward(input, output, nullptr);
  const cnn::Size output_size = output.size();
  // Six channels give two score values and two points; twelve give two score values and five
  // points, following (channels - 2) / 2.
  NYX_ASSERT_T(output_size.channels == 6 || output_size.channels == 12,
               "output_size.channels == 6 || output_size.channels == 12", 0x00000000);
  const float* o = output.data();
  points.resize((output_size.channels - 2) / 2);
  for (std::size_t k = 0; k < points.size(); ++k) points[k] = cv::Point2f(o[2 + 2 * k], o[3 + 2 * k]);
  // A two-way softmax read as the face probability: outputs 2 and 0 give e^2 / (e^2 + 1), about
  // 0.88.
  const float e0 = std::exp(o[0]);
  const float e1 = std::exp(o[1]);
  return e0 / (e0 + e1);
}

float FaceCheckNet::checkRect(const cv::Mat& grey, const cv::Rect& box, std::vector<cv::Point2f>& points,
                              float angle) const {
  const float w = static_cast<float>(box.width);
  const float h = static_cast<float>(box.height);
  const cv::Matx23f m = cropTransform(static_cast<float>(box.x) + w / 2.f, static_cast<float>(box.y) + h / 2.f, w, h,
                                      angle);
  cv::Mat crop;
  // Crop pixels that fall outside the image are filled with zero.
  cv::warpAffine(grey, crop, m, cv::Size(input_size, input_size), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
  const float p = run(crop, points);
  mapBack(m, points);
  return p;
}

float FaceCheckNet::checkRotatedRect(const imaget::ImagePtr& image, const cv::RotatedRect& box,
                                     std::vector<cv::Point2f>& points) const {
  NYX_ASSERT_T(image, "img", 0x00000000);
  // The box angle is in degrees, and its sign is flipped before it goes to cropTransform.
  const float theta = static_cast<float>(-static_cast<double>(box.angle) * M_PI / 180.0);
  const cv::Matx23f m = cropTransform(box.center.x, box.center.y, box.size.width, box.size.height, theta);
  const imaget::ImagePtr warped =
      imaget::warpImage(true, image, cv::Mat(m), cv::Size(input_size, input_size), false, 0, 0, cv::Scalar(0));
  const cv::Mat rotated = warped->getGray();
  NYX_ASSERT(rotated.channels() == 1, 0x75b04143);
  const float p = run(rotated, points);
  mapBack(m, points);
  return p;
}

}  // namespace detector
}  // namespace nyx
