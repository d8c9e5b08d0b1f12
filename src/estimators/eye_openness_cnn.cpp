/*
 * Scores eye openness with a small network. Two eye points fix a similarity that warps the gray
 * face onto a 200 x 200 reference frame, with the eyes at (68, 29) and (131, 29). A fixed 53 x 53
 * patch around each eye is normalised to zero mean and unit spread, resized to 64 x 64 and passed
 * through the network. The first output then becomes the score. The network's tensors draw on the
 * object's buffer pool.
 */
#include "estimators/eye_openness_cnn.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "cnn/tensor.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {
namespace faceattributes {

namespace {

// These are the left then right eye centres in the 200 x 200 aligned frame.
const cv::Point2f kReference[2] = {{68.0f, 29.0f}, {131.0f, 29.0f}};

}  // namespace

EyeOpennessCNN::EyeOpennessCNN(const std::string& model_path, const std::string& attribute_name,
                               const nyx::utils::InferenceSettings& settings) {
  _network = loadAttributeNetwork(model_path, attribute_name, settings, 0xc9c7df23);
  // Checking the input size at load time lets eyeScore copy a 64 x 64 float patch straight into
  // the input.
  NYX_ASSERT_TD(_network->input_size() == nyx::cnn::Size(1, input_size, input_size),
                "network->input_size() == Size(1, input_size, input_size)", 0x1d7e4c90,
                "the eye-openness network of '" << model_path << "' must take 1 x 64 x 64 inputs ");
  NYX_ASSERT_TD(_network->output_size().total() >= 1, "network->output_size().total() >= 1", 0x64a2f1c8,
                "the eye-openness network of '" << model_path << "' must give an output ");
}

EyeOpennessCNN::~EyeOpennessCNN() = default;

cv::Matx23f EyeOpennessCNN::fitEyeSimilarity(const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
  const cv::Point2f u[2] = {left_eye, right_eye};
  const cv::Point2f* v = kReference;
  float w[2] = {1.0f, 1.0f};
  float a = 0, b = 0, tx = 0, ty = 0;
  // This is iteratively reweighted least squares: passes 0 to 9 solve and reweight, and pass 10
  // solves with the last weights and stops.
  for (int pass = 0; pass < 11; ++pass) {
    float sw = 0, svx = 0, svy = 0, sux = 0, suy = 0, s2 = 0, sxu = 0, syu = 0;
    for (int k = 0; k < 2; ++k) {
      sw += w[k];
      svx += w[k] * v[k].x;
      svy += w[k] * v[k].y;
      sux += w[k] * u[k].x;
      suy += w[k] * u[k].y;
      s2 += w[k] * (v[k].x * v[k].x + v[k].y * v[k].y);
      sxu += w[k] * (v[k].x * u[k].x + v[k].y * u[k].y);
      syu += w[k] * (v[k].y * u[k].x - v[k].x * u[k].y);
    }
    // These are the normal equations of the weighted squared error of a*vx + b*vy + tx - ux and
    // -b*vx + a*vy + ty - uy in (a, b, tx, ty).
    cv::Matx44f A(s2, 0, svx, svy,  //
                  0, s2, svy, -svx,  //
                  svx, svy, sw, 0,   //
                  svy, -svx, 0, sw);
    cv::Vec4f rhs(sxu, syu, sux, suy);
    float s[4];
    // Each row and column is scaled by 1 / sqrt(|diagonal|) so that the terms come to one size
    // before the SVD solve. With unit weights s2 = 2*29^2 + 68^2 + 131^2 = 23467, while sw is 2.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<float>(1.0 / std::sqrt(std::fabs(static_cast<double>(A(i, i))) + 1e-6));
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) A(i, j) *= s[i] * s[j];
      rhs[i] *= s[i];
    }
    cv::Mat solution;
    const bool solved = cv::solve(cv::Mat(A), cv::Mat(rhs), solution, cv::DECOMP_SVD);
    NYX_ASSERT_ANON(solved, 0xb412a730);
    // The solve found y for the scaled system, so multiplying by s undoes the scaling.
    a = solution.at<float>(0) * s[0];
    b = solution.at<float>(1) * s[1];
    tx = solution.at<float>(2) * s[2];
    ty = solution.at<float>(3) * s[3];
    if (pass == 10) break;
    float r[2];
    for (int k = 0; k < 2; ++k) {
      const float px = a * v[k].x + b * v[k].y + tx;
      const float py = -b * v[k].x + a * v[k].y + ty;
      const double dx = static_cast<double>(u[k].x) - px, dy = static_cast<double>(u[k].y) - py;
      r[k] = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    }
    const float larger = std::max(r[0], r[1]);
    // Each weight is 1 / (larger residual + own residual): residuals 2 and 0 give 0.25 and 0.5, so
    // the worse-fitting point counts less.
    for (int k = 0; k < 2; ++k) w[k] = 1.0f / (larger + r[k] + 1e-6f);
  }
  return cv::Matx23f(a, b, tx, -b, a, ty);
}

float EyeOpennessCNN::eyeScore(const cv::Mat& patch) {
  // This works on a copy, so the caller's aligned face stays unchanged.
  cv::Mat eye_crop_prepared = patch.clone();
  if (eye_crop_prepared.type() == CV_8UC3) cv::cvtColor(eye_crop_prepared, eye_crop_prepared, cv::COLOR_BGR2GRAY);
  NYX_ASSERT_T(eye_crop_prepared.type() == CV_8UC1, "eye_crop_prepared.type() == CV_8UC1", 0xe83b0011);
  eye_crop_prepared.convertTo(eye_crop_prepared, CV_32F, 1, 0);
  cv::resize(eye_crop_prepared, eye_crop_prepared, cv::Size(input_size, input_size), 0, 0, cv::INTER_LINEAR);
  NYX_ASSERT_T(eye_crop_prepared.size() == cv::Size(input_size, input_size),
               "eye_crop_prepared.size() == cv::Size(input_size, input_size)", 0xb4bb9cc1);
  cv::Scalar mean, stddev;
  cv::meanStdDev(eye_crop_prepared, mean, stddev);
  // Each patch is standardised on its own: subtract its mean, then divide by its standard
  // deviation.
  if (stddev[0] == 0) {
    // One brightness: nothing to normalise by.
    eye_crop_prepared.setTo(0);
  } else {
    const float m = static_cast<float>(mean[0]);
    const float inv = static_cast<float>(1.0 / stddev[0]);
    for (int r = 0; r < eye_crop_prepared.rows; ++r) {
      float* row = eye_crop_prepared.ptr<float>(r);
      for (int c = 0; c < eye_crop_prepared.cols; ++c) row[c] = (row[c] - m) * inv;
    }
  }
  const nyx::cnn::Size size = _network->input_size();
  NYX_ASSERT_T(size.channels > 0, "size.channels > 0", 0x00000000);
  NYX_ASSERT_T(size.rows > 0, "size.rows > 0", 0x00000000);
  NYX_ASSERT_T(size.cols > 0, "size.cols > 0", 0x00000000);
  nyx::cnn::Tensor input;
  // The input's storage comes from _pool, which forward also draws on.
  input.setStorage(nyx::cnn::BufferPool::getBuffer(_pool, size.total()));
  input.setSize(size);
  NYX_ASSERT_T(eye_crop_prepared.rows == input_size && eye_crop_prepared.cols == input_size,
               "eye_crop_prepared.rows == input_size && eye_crop_prepared.cols == input_size", 0xa1f68c41);
  NYX_ASSERT_T(eye_crop_prepared.type() == CV_32FC1, "eye_crop_prepared.type() == CV_32FC1", 0xab6e06c1);
  NYX_ASSERT_T(eye_crop_prepared.isContinuous(), "eye_crop_prepared.isContinuous()", 0x8ceebc21);
  // The load admits only 1 x 64 x 64 inputs: the patch's float count.
  NYX_ASSERT_T(size.total() == eye_crop_prepared.total(), "input_size.total() == eye_crop_prepared.total()",
               0x1d7e4c90);
  std::memcpy(input.data(), eye_crop_prepared.ptr<float>(), size.total() * sizeof(float));
  nyx::cnn::Tensor output;
  _network->forward(input, output, &_pool);
  const float o = output.data()[0];
  NYX_ASSERT_TD(std::isfinite(o), "std::isfinite(output)", 0x7b2f4e91, "eye-openness network output is not finite ");
  // For example, an output of 0.3 gives 0.7 and 1.2 gives 0. A negative output gives a score above
  // 1: -0.5 gives 1.5.
  return o < 1.0f ? 1.0f - o : 0.0f;
}

void EyeOpennessCNN::estimateEyes(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
                                  bool& left_verdict, bool& right_verdict, float& left_score, float& right_score,
                                  float threshold) {
  const cv::Point2d l = keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE);
  const cv::Point2d r = keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE);
  const cv::Matx23f m = fitEyeSimilarity(cv::Point2f(static_cast<float>(l.x), static_cast<float>(l.y)),
                                         cv::Point2f(static_cast<float>(r.x), static_cast<float>(r.y)));
  // This is read only to check that the image converts to 8-bit gray; the warp below uses the
  // image itself.
  const cv::Mat cv_image = image->getGray();
  NYX_ASSERT_T(cv_image.type() == CV_8UC1, "cv_image.type() == CV_8UC1", 0xe83b0011);
  // With WARP_INVERSE_MAP the matrix maps aligned coordinates into the source image, so pixel (68,
  // 29) of the result samples the left eye point.
  const imaget::ImagePtr aligned = imaget::warpAffineImage(true, image, m, cv::Size(200, 200), false,
                                                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                                           cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Mat face = aligned->getGray();
  // x 40..92 contains 68 and x 110..162 contains 131, while y 0..52 contains both eyes at 29.
  const cv::Mat left_patch = face(cv::Rect(40, 0, 53, 53));
  const cv::Mat right_patch = face(cv::Rect(110, 0, 53, 53));
  left_score = eyeScore(left_patch);
  right_score = eyeScore(right_patch);
  // The verdict needs a score strictly above the threshold, so a score equal to it gives false.
  left_verdict = left_score > threshold;
  right_verdict = right_score > threshold;
}

}  // namespace faceattributes
}  // namespace nyx
