/*
 * Implements the "cnn" infrared liveness check. readKeys validates the thresholds and loads the
 * model and the FDA path from the config; each constructor then supplies the landmark fitter, its
 * own or the caller's. estimateLivenessImpl fits 21 landmarks on the infrared frame inside the
 * colour sample's face rectangle enlarged by 10%. It compares the two centred landmark clouds
 * point by point in units of the rectangle's width. It always prepares the model's input, but lets
 * the model decide only when both the mean and the largest distance are within their thresholds.
 */
#include "estimators/ir_liveness_estimator_cnn.hpp"

#include <cmath>

#include "fitters/cnn_fitter.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "utils/inference_settings.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

namespace {

#define IR_KEY_CHECK(expr, code, details) \
  NYX_ASSERT_D(expr, code, "error creating IRLivenessEstimator: " details << " ")

}  // namespace

void IRLivenessEstimatorCNN::readKeys(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const std::string model_path = config.getString("model_path");
  const std::string ir_liveness_impl = config.getString("ir_liveness_impl");
  const std::string fda_file = config.getString("fda_file");
  const float avg_kps_dist_threshold = static_cast<float>(config.getDouble("avg_kps_dist_threshold"));
  const float max_kps_dist_threshold = static_cast<float>(config.getDouble("max_kps_dist_threshold"));
  const float class_threshold = static_cast<float>(config.getDouble("class_threshold"));
  // ir_liveness_impl is not checked here; the model resolves it as its key name.
  IR_KEY_CHECK(!model_path.empty(), 0x8c4f2a29, "model_path not specified");
  IR_KEY_CHECK(!fda_file.empty(), 0xd1e3f635, "fda_file is empty");
  // Both distance thresholds fail with the same code.
  IR_KEY_CHECK(avg_kps_dist_threshold > 0, 0x54f3adb9, "avg_kps_dist_threshold must be a greater then 0");
  IR_KEY_CHECK(max_kps_dist_threshold > 0, 0x54f3adb9, "max_kps_dist_threshold must be a greater then 0");
  IR_KEY_CHECK(class_threshold > 0, 0x9a81c350, "class_threshold must be a greater then 0");
  _avg_kps_dist_threshold = avg_kps_dist_threshold;
  _max_kps_dist_threshold = max_kps_dist_threshold;
  const nyx::utils::InferenceSettings settings = nyx::utils::readInferenceSettings(config);
  // Paths are joined as data_root + name with no separator added.
  _model = std::make_shared<nyx::IRLivenessModel>(data_root + model_path, ir_liveness_impl, settings, class_threshold);
  _fda_path = data_root + fda_file;
}

IRLivenessEstimatorCNN::IRLivenessEstimatorCNN(const nyx::utils::OverridableConfig& config,
                                               const std::string& data_root, bool video_worker_owned)
    : IRLivenessEstimator(video_worker_owned) {
  readKeys(config, data_root);
  // The FDA fitter is built only after readKeys, which sets _fda_path.
  _fitter = cv::makePtr<nyx::fitter::CNNFitter>(0, _fda_path, false, false);
}

IRLivenessEstimatorCNN::IRLivenessEstimatorCNN(const nyx::utils::OverridableConfig& config,
                                               const std::string& data_root, bool video_worker_owned,
                                               cv::Ptr<nyx::fitter::IFitter> fitter)
    : IRLivenessEstimator(video_worker_owned) {
  readKeys(config, data_root);
  // _fda_path is still read and stored here, though this constructor builds no fitter from it.
  NYX_ASSERT(fitter, 0x2e8d93f0);
  _fitter = fitter;
}

IRLivenessEstimatorCNN::~IRLivenessEstimatorCNN() {
  _fitter.release();
  _model.reset();
}

// An empty vector gives 0 / 0, so NaN coordinates; the estimator only calls this with 21 points.
cv::Point2d IRLivenessEstimatorCNN::keypointCentroid(const std::vector<cv::Point2d>& points) {
  double sx = 0, sy = 0;
  for (const cv::Point2d& p : points) {
    sx += p.x;
    sy += p.y;
  }
  const double n = static_cast<double>(points.size());
  return {sx / n, sy / n};
}

// Removes translation only. Scale and rotation of the cloud are kept, so they count in the later
// distances.
std::vector<cv::Point2d> IRLivenessEstimatorCNN::centerKeypoints(const std::vector<cv::Point2d>& points,
                                                                 const cv::Point2d& centre) {
  std::vector<cv::Point2d> out;
  out.reserve(points.size());
  for (const cv::Point2d& p : points) out.push_back(p - centre);
  return out;
}

std::int32_t IRLivenessEstimatorCNN::estimateLivenessImpl(const apiObject* sample, const cv::Mat& ir_image) {
  const RawSample& raw = livenessSample(sample);
  const cv::Mat color = raw.image()->getOriginal();
  cv::RotatedRect rect = raw.rotatedRect();
  // Enlarges the face rectangle by 10% in each direction about its centre. W then normalises the
  // distances: a 200-pixel-wide rectangle becomes 220, and an 11-pixel mismatch gives 0.05.
  rect.size.width *= 1.1f;
  rect.size.height *= 1.1f;
  const float W = rect.size.width;

  const nyx::fitter::NyxKeyPoints rgb_keypoints = raw.keypoints();
  // A colour landmark count other than 21 throws, whereas the IR fit's count is checked below and
  // only yields NOT_ENOUGH_DATA.
  NYX_ASSERT_TD(rgb_keypoints.getPoints().size() == 21, "rgb_keypoints.size() == 21", 0x405f8249,
                "IRLivenessEstimator only supports fda fitter" << " ");

  cv::Mat ir8;
  // Scale 1 and offset 0 only change the depth to 8 bits with saturation and keep the channel
  // count; the model requires a single channel.
  ir_image.convertTo(ir8, CV_MAKETYPE(CV_8U, ir_image.channels()), 1, 0);
  const imaget::ImagePtr ir_object = imaget::makeImageFromMat(ir8, false, false);
  // The fit searches within the colour sample's enlarged rectangle and starts from no initial
  // landmarks.
  const cv::Ptr<nyx::fitter::IShape> shape = _fitter->fitWithParams(ir_object, rect, nyx::fitter::NyxKeyPoints(), 0);
  NYX_ASSERT(shape, 0x5d1e7c88);
  const nyx::fitter::NyxKeyPoints ir_keypoints = shape->getKeyPoints();

  const std::vector<cv::Point2d> A = rgb_keypoints.getPoints2D();
  const std::vector<cv::Point2d> B = ir_keypoints.getPoints2D();
  if (A.size() != 21 || B.size() != 21) return NOT_ENOUGH_DATA;
  const std::vector<cv::Point2d> a = centerKeypoints(A, keypointCentroid(A));
  const std::vector<cv::Point2d> b = centerKeypoints(B, keypointCentroid(B));
  float sum = 0, max_e = 0;
  for (std::size_t i = 0; i < 21; ++i) {
    const float dx = static_cast<float>(a[i].x) - static_cast<float>(b[i].x);
    const float dy = static_cast<float>(a[i].y) - static_cast<float>(b[i].y);
    const float e = std::sqrt(dx * dx + dy * dy) / W;
    sum += e;
    // The first point seeds the maximum.
    if (i == 0 || e > max_e) max_e = e;
  }
  const float mean = static_cast<float>(static_cast<double>(sum) / 21.0);

  // The input is prepared before the threshold checks, so the model's crops are refreshed even
  // when the verdict is NOT_ENOUGH_DATA.
  _model->prepareInput(ir8, ir_keypoints, color, rgb_keypoints);
  // Distances that are not numbers (a face rectangle of width 0) never agree.
  if (!(mean <= _avg_kps_dist_threshold)) return NOT_ENOUGH_DATA;
  if (!(max_e <= _max_kps_dist_threshold)) return NOT_ENOUGH_DATA;
  return _model->estimate();
}

}  // namespace lumivex
}  // namespace zorb
