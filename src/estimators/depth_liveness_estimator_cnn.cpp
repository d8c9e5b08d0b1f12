/*
 * Loads the depth model and its crop geometry once, then judges each frame in three steps.
 * estimateLivenessImpl maps the two eye keypoints into depth-map coordinates. prepareDepthCrop
 * warps the map onto the model's target eye positions and refuses a crop whose elliptical face
 * region is too sparse or too near or far. normalizeDepthCrop recentres the accepted crop, and the
 * network's first two outputs then decide between FAKE and REAL.
 */
#include "estimators/depth_liveness_estimator_cnn.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "cnn/tensor.hpp"
#include "utils/binary_io.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"
#include "utils/overridable_config.hpp"
#include "utils/similarity_transform.hpp"

namespace zorb {
namespace lumivex {

namespace {

// Truncates toward zero like a cast, but maps NaN to 0 and clamps from 2147483520, the largest
// float below 2^31, so the cast never leaves the int range; 37.9 gives 37 and -0.5 gives 0.
int scanBound(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483520.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

double distance(float dx, float dy) {
  return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
}

// Fails construction with the given code and a message naming the offending config key.
#define DEPTH_CNN_KEY_CHECK(expr, key, code) \
  NYX_ASSERT_D(expr, code, "error creating DepthLivenessEstimator: wrong value for `" key "` parametr" << " ")

}  // namespace

DepthLivenessEstimatorCNN::DepthLivenessEstimatorCNN(const nyx::utils::OverridableConfig& config,
                                                     const std::string& data_root, bool video_worker_owned)
    : DepthLivenessEstimator(video_worker_owned) {
  namespace bio = nyx::utils::binaryio;
  const std::string path = data_root + "/" + config.getString("depth_liveness_cnn");
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  // errno is captured right after opening, before building the message can change it, and it is
  // reported only when the stream is not open and good.
  const int open_errno = errno;
  if (!(file.is_open() && file.good()))
    throw nyx::utils::rassert::Error(
        0x87d61107, "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                        path + ". System error description: " + nyx::utils::systemErrorText(open_errno) +
                        ". \"\") Error code: 0x87d61107.");
  bio::bifstream stream(file);
  // Magic markers are checked before the geometry, after it and after the network, so a misaligned
  // or truncated read fails with its own code.
  NYX_ASSERT_T(bio::loadIntBin(stream) == 0x520a6ac4, "nyx::utils::binaryio::loadIntBin(file) == 0x520a6ac4",
               0xc1d4ac46);
  _target_size.width = bio::loadIntBin(stream);
  _target_size.height = bio::loadIntBin(stream);
  _target_left_eye.x = bio::loadFloatBin(stream);
  _target_left_eye.y = bio::loadFloatBin(stream);
  _target_right_eye.x = bio::loadFloatBin(stream);
  _target_right_eye.y = bio::loadFloatBin(stream);
  _target_median_mm = bio::loadFloatBin(stream);
  _max_face_depth_range_mm = bio::loadFloatBin(stream);
  NYX_ASSERT_T(bio::loadIntBin(stream) == 0x3093d33f, "nyx::utils::binaryio::loadIntBin(file) == 0x3093d33f",
               0xc4d74703);
  _liveness_cnn = nyx::cnn::loadNetwork(stream, nyx::utils::InferenceSettings());
  NYX_ASSERT_T(bio::loadIntBin(stream) == static_cast<std::int32_t>(0x9582d4b2),
               "nyx::utils::binaryio::loadIntBin(file) == 0x9582d4b2", 0x84d39721);

  // The network must take one channel at exactly the target size; std::max turns a negative target
  // dimension into 0 rather than a huge unsigned value in the comparison.
  NYX_ASSERT(_liveness_cnn, 0x4edfc2a1);
  NYX_ASSERT_T(_liveness_cnn->input_size().rows == static_cast<std::uint64_t>(std::max(_target_size.height, 0)),
               "_liveness_cnn->input_size().rows == _target_size.height", 0x6dc714aa);
  NYX_ASSERT_T(_liveness_cnn->input_size().cols == static_cast<std::uint64_t>(std::max(_target_size.width, 0)),
               "_liveness_cnn->input_size().cols == _target_size.width", 0xbab90655);
  NYX_ASSERT(_liveness_cnn->input_size().channels == 1, 0x51234f43);
  // The target eyes must be level, with left before right and both strictly inside the crop; the
  // face ellipse in prepareDepthCrop is built from them.
  NYX_ASSERT(_target_left_eye.x < _target_right_eye.x, 0x93536645);
  NYX_ASSERT(_target_left_eye.x > 0, 0xe9e61220);
  NYX_ASSERT(_target_right_eye.x < _target_size.width, 0x4e5bb0cf);
  NYX_ASSERT(_target_left_eye.y == _target_right_eye.y, 0x1b314aea);
  NYX_ASSERT(_target_left_eye.y > 0, 0xa82b789d);
  NYX_ASSERT(_target_right_eye.y < _target_size.height, 0x53841877);

  _liveness_threshold = static_cast<float>(config.getDouble("liveness_threshold"));
  _min_valid_depth_proportion = static_cast<float>(config.getDouble("min_valid_depth_proportion"));
  _min_median_mm = static_cast<float>(config.getDouble("min_median_mm"));
  _max_median_mm = static_cast<float>(config.getDouble("max_median_mm"));
  DEPTH_CNN_KEY_CHECK(_liveness_threshold >= 0.f && _liveness_threshold <= 1.f, "liveness_threshold", 0x86df3f41);
  DEPTH_CNN_KEY_CHECK(_min_valid_depth_proportion > 0.4f, "min_valid_depth_proportion", 0x909fd7f9);
  DEPTH_CNN_KEY_CHECK(_min_median_mm > 0.f, "min_median_mm", 0x950b780f);
  DEPTH_CNN_KEY_CHECK(_max_median_mm > 0.f, "max_median_mm", 0x05faaec4);
  NYX_ASSERT_D(_min_median_mm < _max_median_mm, 0xc6805ef4,
               "error creating DepthLivenessEstimator: min_median_mm must be less than max_median_mm" << " ");
  NYX_ASSERT(_target_median_mm > 0.f, 0x0df25fee);
  NYX_ASSERT(_max_face_depth_range_mm > 0.f, 0x8abd79e1);
}

DepthLivenessEstimatorCNN::~DepthLivenessEstimatorCNN() { _liveness_cnn.release(); }

// nth_element runs in linear average time instead of a full sort; {5, 1, 3, 2} gives 3, the upper
// of the two middles. prepareDepthCrop calls it only after checking that values is not empty.
std::uint16_t DepthLivenessEstimatorCNN::upperMedian(std::vector<std::uint16_t>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

cv::Mat DepthLivenessEstimatorCNN::normalizeDepthCrop(const cv::Mat& crop, float median_mm,
                                                      float depth_unit_in_millimeters) const {
  // Depths (in mm) inside the inclusive band median ± range/2 are shifted so that the median lands
  // on the target median; everything else, including holes and the zero border of the warp,
  // becomes the target median itself. With median 600, range 200 and target 500, a depth of 650
  // gives 550, while 0 and 750 give 500.
  cv::Mat out(crop.rows, crop.cols, CV_32FC1);
  const float low = median_mm - _max_face_depth_range_mm / 2;
  const float high = median_mm + _max_face_depth_range_mm / 2;
  for (int i = 0; i < crop.rows; ++i) {
    const std::uint16_t* in = crop.ptr<std::uint16_t>(i);
    float* o = out.ptr<float>(i);
    for (int j = 0; j < crop.cols; ++j) {
      const float z = static_cast<float>(in[j]) * depth_unit_in_millimeters;
      o[j] = (low <= z && z <= high) ? z - median_mm + _target_median_mm : _target_median_mm;
    }
  }
  return out;
}

cv::Mat DepthLivenessEstimatorCNN::prepareDepthCrop(const cv::Mat& depth, const cv::Point2f& left_eye,
                                                    const cv::Point2f& right_eye,
                                                    float depth_unit_in_millimeters) const {
  // With WARP_INVERSE_MAP, T is applied as the map from crop pixels to depth-map pixels.
  // Nearest-neighbour sampling keeps raw depth codes unblended, and crop pixels falling outside
  // the map read 0, like a missing depth.
  const cv::Matx23f T = similarityTransformBy2Points(_target_left_eye, _target_right_eye, left_eye, right_eye);
  cv::Mat crop;
  cv::warpAffine(depth, crop, cv::Mat(T), _target_size, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar(0));

  // The face region is an ellipse in crop coordinates with foci P1 and P2 on the line through the
  // eye midpoint M along v. v is the eye vector turned by 90 degrees and keeps its length d. P1
  // lies 0.25 d before M and P2 1.05 d after it, and the major axis is b = 2.3 d.
  const cv::Point2f Lt = _target_left_eye, Rt = _target_right_eye;
  const cv::Point2f M((Lt.x + Rt.x) / 2.0f, (Lt.y + Rt.y) / 2.0f);
  const cv::Point2f v(Lt.y - Rt.y, Rt.x - Lt.x);
  const double d = distance(Lt.x - Rt.x, Lt.y - Rt.y);
  const cv::Point2f P1(M.x - 0.25f * v.x, M.y - 0.25f * v.y);
  const cv::Point2f P2(M.x + 1.05f * v.x, M.y + 1.05f * v.y);
  const float b = static_cast<float>(2.3 * d);
  const float a = b / 2.0f;
  const double c = distance(P1.x - P2.x, P1.y - P2.y);
  // a2 is the semi-minor axis, sqrt(a^2 - (c/2)^2). With d = 40: b = 92, a = 46, c = 52, a2 =
  // sqrt(2116 - 676) ≈ 37.9, and the centre C lies 16 pixels from M along v.
  const float a2 = std::sqrt(a * a - static_cast<float>((c / 2) * (c / 2)));
  const cv::Point2f C((P1.x + P2.x) / 2.0f, (P1.y + P2.y) / 2.0f);

  // Because the target eyes are level, v runs along the rows, so a box of ±a rows and ±a2 columns
  // around C, clipped to the crop, encloses the ellipse.
  const int row_begin = std::max(0, scanBound(C.y - a));
  const int row_end = std::min(_target_size.height, scanBound(C.y + a));
  const int col_begin = std::max(0, scanBound(C.x - a2));
  const int col_end = std::min(_target_size.width, scanBound(C.x + a2));
  long long n_region = 0;
  std::vector<std::uint16_t> values;
  for (int i = row_begin; i < row_end; ++i) {
    const std::uint16_t* row = crop.ptr<std::uint16_t>(i);
    for (int j = col_begin; j < col_end; ++j) {
      const float qx = static_cast<float>(j), qy = static_cast<float>(i);
      const double d1 = distance(qx - P1.x, qy - P1.y);
      // A pixel lies in the ellipse when its summed distance to both foci is at most b; the first
      // test alone skips far pixels before the second root is taken.
      if (static_cast<float>(d1) > b) continue;
      const double d2 = distance(qx - P2.x, qy - P2.y);
      if (static_cast<float>(d1 + d2) > b) continue;
      ++n_region;
      if (row[j] != 0) values.push_back(row[j]);
    }
  }
  // A refusal returns an empty Mat, which estimateLivenessImpl reports as NOT_ENOUGH_DATA: the
  // ellipse has no nonzero depth, or its median is outside [min_median_mm, max_median_mm].
  if (values.empty()) return cv::Mat();
  const float med = static_cast<float>(upperMedian(values)) * depth_unit_in_millimeters;
  if (med < _min_median_mm || med > _max_median_mm) return cv::Mat();
  const float low = med - _max_face_depth_range_mm / 2;
  const float high = med + _max_face_depth_range_mm / 2;
  // k counts the nonzero depths strictly inside the band around the median, and n_region counts
  // every ellipse pixel, holes included. With 1000 ellipse pixels and a proportion of 0.6, at
  // least 600 in-band depths are needed.
  long long k = 0;
  for (const std::uint16_t value : values) {
    const float z = static_cast<float>(value) * depth_unit_in_millimeters;
    if (low < z && z < high) ++k;
  }
  if (static_cast<float>(n_region) * _min_valid_depth_proportion > static_cast<float>(k)) return cv::Mat();
  return normalizeDepthCrop(crop, med, depth_unit_in_millimeters);
}

std::int32_t DepthLivenessEstimatorCNN::estimateLivenessImpl(const apiObject* sample, const DepthFrame& frame) {
  const float depth_unit_in_millimeters = frame.depth_unit_in_millimeters;
  const float depth_map_2_image_scale_x = frame.depth_map_2_image_scale_x;
  const float depth_map_2_image_scale_y = frame.depth_map_2_image_scale_y;
  NYX_ASSERT_T(!frame.depth.empty(), "!depth_frame.depth.empty()", 0xc92f8377);
  NYX_ASSERT_T(frame.depth.type() == CV_16UC1, "depth_frame.depth.type() == CV_16UC1", 0x9a953d65);
  NYX_ASSERT(depth_unit_in_millimeters > 0, 0x6467fd52);
  NYX_ASSERT(depth_map_2_image_scale_x > 0, 0xf19231bc);
  NYX_ASSERT(depth_map_2_image_scale_y > 0, 0xc65155cc);

  const nyx::fitter::NyxKeyPoints keypoints = livenessSample(sample).keypointsInFrame();
  NYX_ASSERT(keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE), 0xdcdb6ee8);
  NYX_ASSERT(keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE), 0x73559cab);
  // Image coordinates become depth-map coordinates by subtracting the offset and dividing by the
  // positive scale, computed in double; with offset 10 and scale 2, x = 210 becomes 100.
  const auto toDepth = [&](const cv::Point2d& p) {
    return cv::Point2f(static_cast<float>((p.x - frame.depth_map_2_image_offset_x) / depth_map_2_image_scale_x),
                       static_cast<float>((p.y - frame.depth_map_2_image_offset_y) / depth_map_2_image_scale_y));
  };
  const cv::Point2f left = toDepth(keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE));
  const cv::Point2f right = toDepth(keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE));

  const cv::Mat img = prepareDepthCrop(frame.depth, left, right, depth_unit_in_millimeters);
  if (img.empty()) return NOT_ENOUGH_DATA;
  const nyx::cnn::Module& cnn = *_liveness_cnn;
  // The network shape is checked again on each call: one channel at the crop size in, and six
  // one-pixel channels out, of which only the first two are read.
  NYX_ASSERT(cnn.input_size().channels == 1, 0x41d96427);
  NYX_ASSERT_T(cnn.input_size().rows == static_cast<std::uint64_t>(img.rows), "cnn.input_size().rows == img.rows", 0x19c2911e);
  NYX_ASSERT_T(cnn.input_size().cols == static_cast<std::uint64_t>(img.cols), "cnn.input_size().cols == img.cols", 0x988456e9);
  NYX_ASSERT(cnn.output_size().channels == 6, 0x1393e325);
  NYX_ASSERT(cnn.output_size().rows == 1, 0xc5dbc3b0);
  NYX_ASSERT(cnn.output_size().cols == 1, 0xfcde5a0e);
  NYX_ASSERT(img.type() == CV_32FC1, 0x6a27652d);

  // The crop is copied row by row, each row of img.cols floats placed right after the previous one
  // in the tensor.
  nyx::cnn::Tensor input(_liveness_cnn->input_size());
  for (int i = 0; i < img.rows; ++i)
    std::memcpy(input.data() + static_cast<std::size_t>(i) * img.cols, img.ptr<float>(i), img.cols * sizeof(float));
  nyx::cnn::Tensor output;
  _liveness_cnn->forward(input, output, nullptr);
  // p is the softmax share of the first output over the first two, e0 / (e0 + e1), so equal
  // outputs give 0.5. A p below liveness_threshold means FAKE, so a threshold of 0 makes every
  // frame with a numeric p REAL.
  const double e0 = std::exp(static_cast<double>(output.data()[0]));
  const double e1 = std::exp(static_cast<double>(output.data()[1]));
  const float p = static_cast<float>(e0 / (e0 + e1));
  // A probability that is not a number decides nothing.
  NYX_ASSERT_T(!std::isnan(p), "!std::isnan(p)", 0x6e5f0c21);
  return p < _liveness_threshold ? FAKE : REAL;
}

}  // namespace lumivex
}  // namespace zorb
