/*
 * Loads a BLF face detector from a keyed binary model file, which holds a header of options and
 * anchors followed by a CNN, and runs it. detect scales an image to the header's input size, runs
 * the network and locates the score and regressor blocks. Each anchor is decoded into a normalised
 * box, six points and a sigmoid score, overlaps are optionally suppressed, and the survivors are
 * mapped back to image pixels as face rectangles. detect holds a mutex, so runs on one detector,
 * which share its buffer pool, never overlap.
 */
#include "detectors/blf_cnn_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "inference/model_keys.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace detector {

namespace {

constexpr std::int32_t kBeginLabel = static_cast<std::int32_t>(0xe8bc3484u);
constexpr std::int32_t kAnchorLabel = static_cast<std::int32_t>(0x6836c7c4u);
constexpr std::int32_t kEndLabel = static_cast<std::int32_t>(0xa5de8ca0u);

float clamp01(float v) { return std::min(std::max(v, 0.f), 1.f); }

// A float block count truncated to an integer; NaN, negative and huge counts
// give -1.
std::int64_t blockCount(float value) {
  // The negated comparison also catches NaN. A -1 can never match an anchor count, so the caller's
  // count assertion fails. For example, 896.7 gives 896.
  if (!(value >= 0.f) || value > 1e15f) return -1;
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Only the two ids shown map to key bytes; any other id fails with 0xc2d6d83f.
BlfKey blfModelKey(const std::string& key_id) {
  if (key_id == "blf-front")
    return BlfKey{inference::kModelKeyLength, inference::modelKey(inference::ModelKeyId::BLF_DETECTOR_FRONT)};
  if (key_id == "blf-back")
    return BlfKey{inference::kModelKeyLength, inference::modelKey(inference::ModelKeyId::BLF_DETECTOR_BACK)};
  throw utils::rassert::Error(0xc2d6d83fu, "Assertion failed, error code: 0xc2d6d83f.");
}

cv::Ptr<BlfCNNDetector> loadBlfDetector(const CnnModelKey& key) {
  // The model file name is the key's path followed by the settings' suffix.
  const std::string file_name = key.path + key.settings.model_path_suffix;
  std::ifstream file(file_name, std::ios::binary);
  if (!(file.is_open() && file.good())) failModelOpen(file_name, 0xf48969e0u, "0xf48969e0");
  const BlfKey model_key = blfModelKey(key.key_id);
  // The binary stream reads the file through the key bytes chosen by key_id.
  auto stream = std::make_shared<utils::binaryio::bifstream>(file, model_key.length, model_key.bytes);
  utils::InferenceSettings settings = key.settings;
  return cv::Ptr<BlfCNNDetector>(new BlfCNNDetector(*stream, settings));
}

// Fields are read in this fixed order: begin label, options, anchor label, anchor count, four
// floats per anchor, then end label. Any change to the order misreads everything after it.
void readBlfOptions(BlfCNNDetector& detector, utils::binaryio::bifstream& stream) {
  using utils::binaryio::loadFloatBin;
  using utils::binaryio::loadIntBin;
  NYX_ASSERT_TD(kBeginLabel == loadIntBin(stream), "0xe8bc3484 == loadIntBin(stream)", 0x0616033c,
                "blf file is broken Try to re-download or reinstall Osprane.");
  BlfOptions& o = detector.options;
  o.unused_float_1 = loadFloatBin(stream);
  o.unused_float_2 = loadFloatBin(stream);
  o.input_size_height = loadIntBin(stream);
  o.input_size_width = loadIntBin(stream);
  o.unused_float_3 = loadFloatBin(stream);
  o.unused_float_4 = loadFloatBin(stream);
  for (std::int32_t& v : o.unused_ints) v = loadIntBin(stream);
  o.unused_float_5 = loadFloatBin(stream);
  o.unused_flag_1 = loadIntBin(stream) != 0;
  o.unused_float_6 = loadFloatBin(stream);
  o.unused_flag_2 = loadIntBin(stream) != 0;
  o.scores_first = loadIntBin(stream) != 0;
  NYX_ASSERT_ANON(kAnchorLabel == loadIntBin(stream), 0xad586be7);
  // The count is not bounded: zero or a negative count gives no anchors.
  const std::int32_t n = loadIntBin(stream);
  // Cleared first, so reading a header again replaces the anchors rather than appending to them.
  detector.anchors.clear();
  for (std::int32_t i = 0; i < n; ++i) {
    BlfAnchor a;
    a.x_center = loadFloatBin(stream);
    a.y_center = loadFloatBin(stream);
    a.w = loadFloatBin(stream);
    a.h = loadFloatBin(stream);
    detector.anchors.push_back(a);
  }
  NYX_ASSERT_ANON(kEndLabel == loadIntBin(stream), 0x5afc0284);
}

// Builds a detector with options and anchors but no network, which is enough for decode and
// faceFromCandidate.
BlfCNNDetector BlfCNNDetector::withoutNetwork(const BlfOptions& options, std::vector<BlfAnchor> anchors) {
  BlfCNNDetector detector;
  detector.options = options;
  detector.anchors = std::move(anchors);
  detector.buffer_pool.reset(new cnn::BufferPool());
  return detector;
}

BlfCNNDetector::BlfCNNDetector(utils::binaryio::bifstream& stream, utils::InferenceSettings settings)
    : buffer_pool(new cnn::BufferPool()) {
  readBlfOptions(*this, stream);
  // A 256-row input switches the backend to "cl" before the network is loaded.
  if (options.input_size_height == 256) settings.backend = "cl";
  // force_scores_first overrides the header's block order.
  if (settings.force_scores_first) options.scores_first = true;
  network = cnn::loadNetwork(stream, settings);
  // The network must take three channels: detect fills them from a colour
  // image of the header's size.
  NYX_ASSERT_ANON_D(network && network->input_size().channels == 3, 0x3b1f7a42,
                    "the blf network must take a three-channel input");
  std::vector<std::vector<std::int32_t>> scratch;
  // Prepares the network once for its own input size with the shared pool; the scratch output is
  // not kept.
  network->resize_input(network->input_size(), scratch, buffer_pool.get());
  // Two counts, then one score and sixteen regressors per anchor.
  const std::uint64_t expected = 2 + 17 * static_cast<std::uint64_t>(anchors.size());
  NYX_ASSERT_ANON_D(network->output_size().total() == expected, 0x5e0c91d7,
                    "the blf network output does not hold one score and sixteen regressors per anchor");
}

std::vector<BlfFace> BlfCNNDetector::detect(const imaget::ImagePtr& image, float score_threshold,
                                            float iou_threshold) {
  // Held for the whole run because the network and buffer pool are shared by every call on this
  // detector.
  std::lock_guard<std::mutex> lock(*detect_mutex);
  NYX_ASSERT_ANON(image, 0x78447771);
  cv::Mat work;
  if (image->colored) {
    // A copy, so the caller's image is not changed by the conversions below.
    image->getBgr().copyTo(work);
  } else {
    cv::cvtColor(image->getGray(), work, cv::COLOR_GRAY2BGR);
  }
  NYX_ASSERT_ANON(work.type() == CV_8UC3, 0xa19772f5);
  // The scale factors are per axis: a 640 by 480 image going to 128 by 128 gives fx = 0.2 and fy
  // of about 0.267.
  const float fx = static_cast<float>(static_cast<double>(options.input_size_width) / work.cols);
  const float fy = static_cast<float>(static_cast<double>(options.input_size_height) / work.rows);
  cv::Mat cur_image;
  cv::resize(work, cur_image, cv::Size(), fx, fy, cv::INTER_AREA);
  // resize rounds each side, so this checks that the factors landed on the header's size exactly.
  NYX_ASSERT(cur_image.rows == options.input_size_height && cur_image.cols == options.input_size_width,
             0xbe2486cc);
  // The network is fed RGB, while OpenCV works in BGR.
  cv::cvtColor(cur_image, cur_image, cv::COLOR_BGR2RGB);
  cv::Mat as_float;
  // The scale 2/255 and offset -1 map pixel values 0..255 to -1..1, so 0 gives -1 and 255 gives 1.
  cur_image.convertTo(as_float, CV_32FC3, 0.00784313725490196, -1.0);

  const cnn::Size size = network->input_size();
  NYX_ASSERT_T(size.channels > 0, "size.channels > 0", 0x00000000);
  NYX_ASSERT_T(size.rows > 0, "size.rows > 0", 0x00000000);
  NYX_ASSERT_T(size.cols > 0, "size.cols > 0", 0x00000000);
  NYX_ASSERT_ANON_D(size.total() == as_float.total() * 3, 0x3b1f7a42,
                    "the blf network input differs from the model's input size");
  cnn::Tensor input;
  input.setStorage(cnn::BufferPool::getBuffer(*buffer_pool, size.total()));
  input.setSize(size);
  // The floats are copied as is, in cv::Mat row-major interleaved order; as_float is continuous
  // because convertTo allocated it.
  std::memcpy(input.data(), as_float.ptr<float>(), size.total() * sizeof(float));
  cnn::Tensor output;
  network->forward(input, output, buffer_pool.get());

  // Counts first: the sizes of the two blocks, then the blocks.
  const std::uint64_t total = output.size().total();
  const float* o = output.data();
  const std::int64_t n = static_cast<std::int64_t>(anchors.size());
  NYX_ASSERT_ANON_D(total >= 2, 0x5e0c91d7, "the blf network output is too short");
  // The first two output floats give the lengths of the two blocks that follow.
  const std::int64_t first = blockCount(o[0]);
  const std::int64_t second = blockCount(o[1]);
  const std::int64_t scores_count = options.scores_first ? first : second;
  const std::int64_t regressors_count = options.scores_first ? second : first;
  // With 10 anchors this needs 10 scores, 160 regressors and at least 172 output values.
  NYX_ASSERT_ANON_D(scores_count == n && regressors_count == 16 * n &&
                        static_cast<std::uint64_t>(2 + 17 * n) <= total,
                    0x5e0c91d7, "the blf network output does not hold one score and sixteen regressors per anchor");
  const float* block1 = o + 2;
  // The second block starts right after the first, whichever of the two blocks comes first.
  const float* block2 = block1 + first;
  const float* scores = options.scores_first ? block1 : block2;
  const float* regressors = options.scores_first ? block2 : block1;
  const std::vector<BlfCandidate> candidates = decode(scores, regressors, score_threshold, iou_threshold);
  std::vector<BlfFace> faces;
  faces.reserve(candidates.size());
  for (const BlfCandidate& c : candidates) faces.push_back(faceFromCandidate(c, fx, fy));
  return faces;
}

std::vector<BlfCandidate> BlfCNNDetector::decode(const float* scores, const float* regressors,
                                                 float score_threshold, float iou_threshold) const {
  std::vector<BlfCandidate> kept;
  const float W = static_cast<float>(options.input_size_width);
  const float H = static_cast<float>(options.input_size_height);
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const BlfAnchor& a = anchors[i];
    const float* r = regressors + 16 * i;
    // Regressors are in input pixels, so they are divided by the input size and scaled by the
    // anchor size. For example, x_center 0.5, r[0] = 12.8, W = 128 and w = 1 give cx = 0.6.
    const float cx = a.x_center + r[0] / W * a.w;
    const float cy = a.y_center + r[1] / H * a.h;
    const float half_w = r[2] / W * a.w * 0.5f;
    const float half_h = r[3] / H * a.h * 0.5f;
    BlfCandidate c;
    c.x1 = clamp01(cx - half_w);
    c.y1 = clamp01(cy - half_h);
    c.x2 = clamp01(cx + half_w);
    c.y2 = clamp01(cy + half_h);
    // Boxes that collapse after clamping are dropped, such as a box lying wholly outside the
    // image.
    if (c.x2 < c.x1 || c.y2 < c.y1 || (c.x2 - c.x1) * (c.y2 - c.y1) == 0.f) continue;
    // NaN logits and boxes are left out rather than compared.
    if (std::isnan(scores[i])) continue;
    // Clipping to plus or minus score_clip keeps exp finite; the sigmoid is taken in double, so z
    // = 0 gives 0.5.
    const float z = std::min(std::max(scores[i], -score_clip), score_clip);
    c.score = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(z))));
    for (int k = 0; k < 6; ++k) {
      // The sixteen regressors per anchor are four for the box and twelve for six points, and each
      // point is offset from the anchor centre like the box.
      c.points[2 * k] = a.x_center + r[4 + 2 * k] / W * a.w;
      c.points[2 * k + 1] = a.y_center + r[5 + 2 * k] / H * a.h;
    }
    // A score equal to the threshold is dropped.
    if (!(c.score > score_threshold)) continue;
    // A negative IoU threshold turns suppression off, and every passing candidate is kept in
    // anchor order.
    if (iou_threshold < 0.f) {
      kept.push_back(c);
    } else {
      insertWithSuppression(c, kept, iou_threshold);
    }
  }
  return kept;
}

namespace {
// Truncation toward zero, saturating; NaN gives 0.
std::int32_t truncateToInt32(double v) {
  // Saturates at the int32 bounds, so huge or NaN geometry never reaches an out-of-range cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
float length(const cv::Point2f& a, const cv::Point2f& b) {
  const double dx = static_cast<double>(a.x) - b.x;
  const double dy = static_cast<double>(a.y) - b.y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}
}  // namespace

BlfFace BlfCNNDetector::faceFromCandidate(const BlfCandidate& candidate, float fx, float fy) const {
  // sx undoes the input scaling: with W = 128 and fx = 0.2, sx = 640, the original image width, so
  // normalised points become image pixels.
  const float sx = static_cast<float>(options.input_size_width) / fx;
  const float sy = static_cast<float>(options.input_size_height) / fy;
  BlfFace face;
  face.score = candidate.score;
  cv::Point2f* p = face.points;
  for (int k = 0; k < 6; ++k) p[k] = cv::Point2f(candidate.points[2 * k] * sx, candidate.points[2 * k + 1] * sy);
  // The box is built from three distances: g between points 5 and 4, k between points 5 and 2, and
  // m from the midpoint of points 0 and 1 to point 3.
  const float g = length(p[5], p[4]);
  const float k = length(p[5], p[2]);
  const cv::Point2f eyes_mid((p[0].x + p[1].x) / 2.f, (p[0].y + p[1].y) / 2.f);
  const float m = length(eyes_mid, p[3]);
  // Left is the smaller of point 0 shifted left by g/4 and point 5's x.
  const float left = static_cast<float>(static_cast<double>(p[0].x) - 0.25 * g);
  face.x = truncateToInt32(std::min(left, p[5].x));
  // Top lies 0.75 m above point 0 and the height is 2.15 m, so m = 40 puts the top 30 pixels up
  // and gives a height of 86.
  face.y = truncateToInt32(static_cast<double>(p[0].y) - 0.75 * m);
  face.width = truncateToInt32(std::max(g, k));
  face.height = truncateToInt32(2.15 * m);
  return face;
}

}  // namespace detector
}  // namespace nyx
