/*
 * Turns the face model network's raw parameter vector into 68 posed face points and head angles.
 * readTddfaModelData pulls the mean shape, the bases and the per-parameter scales and offsets out
 * of length-prefixed blocks, and checkOutput checks each run's output shape against them. decode
 * then rescales the raw values, splits them with parseTddfaParameters, rebuilds and poses the
 * vertices, and writes them into the working Context's face. makeInputBlob is the input side: it
 * turns a crop into the planar float tensor the network reads.
 */
#include "modules/fitting/tddfa_fitter_inference.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "modules/fitting/keypoint_tables.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

// Layout sizes: 204 rows are 68 points times interleaved x, y, z, and the 62 parameters are 12
// pose values, 40 shape and 10 expression coefficients.
constexpr int kVertexRows = 204;
constexpr int kShapeColumns = 40;
constexpr int kExpressionColumns = 10;
constexpr std::int64_t kParameters = 62;
constexpr int kPoints = 68;

// Reads the blocks one after the other, each checked against what is left.
class BlockReader {
 public:
  // A null pointer is treated as zero bytes, so the first next() fails its length check instead of
  // reading through null.
  BlockReader(const char* data, std::size_t size) : data(data), size(data ? size : 0) {}

  // The next block's bytes; `name` for the message.
  std::pair<const char*, std::size_t> next(const char* name) {
    // offset never exceeds size, so size - offset cannot wrap here.
    NYX_ASSERT_ANON_D(size - offset >= 4, 0x6d3a0f15,
                      "the face model data ends before the length of the " << name);
    std::int32_t length = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data + offset);
    // The length is built byte by byte as little-endian, whatever the host byte order; for example
    // the bytes 30 03 00 00 (hex) give 816, the 204 floats of the mean shape.
    length = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                       (static_cast<std::uint32_t>(p[2]) << 16) |
                                       (static_cast<std::uint32_t>(p[3]) << 24));
    offset += 4;
    // A negative length, a length past the remaining bytes, or one that is not a whole number of
    // floats is refused; offset moves only after this check passes.
    NYX_ASSERT_ANON_D(length >= 0 && static_cast<std::size_t>(length) <= size - offset && length % 4 == 0,
                      0x6d3a0f15,
                      "the " << name << " of the face model data claims " << length << " bytes, " << size - offset
                             << " are left");
    const char* start = data + offset;
    offset += static_cast<std::size_t>(length);
    return {start, static_cast<std::size_t>(length)};
  }

 private:
  const char* data;
  std::size_t size;
  std::size_t offset = 0;
};

// The block must hold exactly rows x cols floats, which are copied row-major into a new matrix so
// the result does not point into the reader's buffer.
cv::Mat matrixBlock(BlockReader& reader, const char* name, int rows, int cols) {
  const auto block = reader.next(name);
  const std::size_t expected = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(float);
  NYX_ASSERT_ANON_D(block.second == expected, 0x6d3a0f15,
                    "the " << name << " of the face model data holds " << block.second << " bytes, " << expected
                           << " are needed");
  cv::Mat m(rows, cols, CV_32F);
  std::memcpy(m.data, block.first, expected);
  return m;
}

// Any whole number of floats is accepted here; readTddfaModelData and checkOutput check the
// counts, and the guard skips memcpy for an empty block.
std::vector<float> vectorBlock(BlockReader& reader, const char* name) {
  const auto block = reader.next(name);
  std::vector<float> v(block.second / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), block.first, v.size() * sizeof(float));
  return v;
}

// Copies params[first] through params[first + count - 1] into a count x 1 column; callers keep
// that range inside the vector.
cv::Mat column(const std::vector<float>& params, int first, int count) {
  cv::Mat m(count, 1, CV_32F);
  for (int i = 0; i < count; ++i) m.at<float>(i) = params[static_cast<std::size_t>(first + i)];
  return m;
}

}  // namespace

TddfaModelData readTddfaModelData(const char* data, std::size_t size) {
  BlockReader reader(data, size);
  TddfaModelData d;
  d.meanVertices = matrixBlock(reader, "mean shape", kVertexRows, 1);
  d.shapeBasis = matrixBlock(reader, "shape basis", kVertexRows, kShapeColumns);
  d.expressionBasis = matrixBlock(reader, "expression basis", kVertexRows, kExpressionColumns);
  d.paramScale = vectorBlock(reader, "parameter scale");
  d.paramOffset = vectorBlock(reader, "parameter offset");
  NYX_ASSERT_ANON_D(static_cast<std::int64_t>(d.paramScale.size()) >= kParameters &&
                        static_cast<std::int64_t>(d.paramOffset.size()) >= kParameters,
                    0x6d3a0f15,
                    "the face model data holds " << d.paramScale.size() << " scales and " << d.paramOffset.size()
                                                 << " offsets, " << kParameters << " are needed");
  return d;
}

TddfaParameters parseTddfaParameters(const std::vector<float>& params) {
  NYX_ASSERT_ANON_D(static_cast<std::int64_t>(params.size()) >= kParameters, 0x6d3a0f16,
                    "the face model needs " << kParameters << " parameters, " << params.size() << " were given");
  TddfaParameters p;
  p.R.create(3, 3, CV_32F);
  p.t.create(3, 1, CV_32F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) p.R.at<float>(r, c) = params[static_cast<std::size_t>(4 * r + c)];
    p.t.at<float>(r) = params[static_cast<std::size_t>(4 * r + 3)];
  }
  p.shape = column(params, 12, kShapeColumns);
  p.expression = column(params, 52, kExpressionColumns);
  return p;
}

// r3 = r1 x r2 is perpendicular to both rows, but r1 and r2 themselves are not made orthogonal to
// each other.
cv::Mat rotationFromPoseRows(cv::Mat& R) {
  cv::Mat r1 = R.row(0), r2 = R.row(1);
  cv::normalize(r1, r1, 1.0, 0.0, cv::NORM_L2);
  cv::normalize(r2, r2, 1.0, 0.0, cv::NORM_L2);
  const cv::Mat r3 = r1.cross(r2);
  cv::Mat out;
  cv::vconcat(std::vector<cv::Mat>{r1, r2, r3}, out);
  return out;
}

PoseAngles poseAnglesFromRotation(const cv::Mat& Q) {
  // The factor is 180 / pi, converting radians to degrees.
  constexpr double kDegrees = 57.2957795;
  const auto q = [&](int r, int c) { return Q.at<float>(r, c); };
  PoseAngles a;
  a.yaw = static_cast<float>(std::atan2(q(0, 2), q(0, 0)) * kDegrees);
  a.pitch = static_cast<float>(-std::atan2(q(2, 1), q(1, 1)) * kDegrees);
  a.roll = static_cast<float>(std::asin(q(0, 1)) * kDegrees);
  return a;
}

namespace tddfa {

// Only the first output is inspected. P may exceed 62: decode rescales the extra values, but
// parseTddfaParameters reads only the first 62.
std::int64_t checkOutput(const std::vector<std::vector<std::int64_t>>& shapes, const std::vector<std::int32_t>& types,
                         const TddfaModelData& data) {
  NYX_ASSERT_ANON_D(!shapes.empty() && shapes[0].size() == 2 && !types.empty() && types[0] == 1, 0x6d3a0f16,
                    "the face model network must give [N, P] floats first");
  NYX_ASSERT_ANON_D(shapes[0][0] == 1, 0xcb64809c, "batch output not supported yet");
  const std::int64_t P = shapes[0][1];
  NYX_ASSERT_ANON_D(P >= kParameters, 0x6d3a0f16,
                    "the face model network gives " << P << " parameters, " << kParameters << " are needed");
  NYX_ASSERT_ANON_D(static_cast<std::int64_t>(data.paramScale.size()) >= P &&
                        static_cast<std::int64_t>(data.paramOffset.size()) >= P,
                    0x6d3a0f15,
                    "the face model data holds " << data.paramScale.size() << " scales and " << data.paramOffset.size()
                                                 << " offsets for " << P << " parameters");
  return P;
}

cv::Mat makeInputBlob(cv::Mat& crop, int channels, bool bgrToRgb) {
  // crop is converted in place, so the caller's Mat ends up three-channel float.
  if (crop.channels() == 1) cv::cvtColor(crop, crop, cv::COLOR_GRAY2BGR);
  if (!bgrToRgb) cv::cvtColor(crop, crop, cv::COLOR_BGR2RGB);
  // 0.0078125 is 1/128 and -0.99609375 is -127.5/128, so 0 maps to about -0.996 and 255 to 0.996.
  if (crop.depth() == CV_8U) crop.convertTo(crop, CV_32F, 0.0078125, -0.99609375);
  NYX_ASSERT_ANON_D(crop.depth() == CV_32F && crop.channels() >= channels, 0x11561384,
                    "Need 1 or 3 channels image (Gray or RGB)");
  const int sizes[3] = {channels, crop.rows, crop.cols};
  cv::Mat blob(3, sizes, CV_32F);
  std::vector<cv::Mat> planes;
  std::vector<int> pairs;
  // Each plane is a Mat header over channel c of blob, so mixChannels writes straight into the
  // blob; when fewer channels are requested than the crop has, only the first ones are copied.
  for (int c = 0; c < channels; ++c) {
    planes.emplace_back(crop.rows, crop.cols, CV_32F, blob.ptr<float>(c));
    pairs.push_back(c);
    pairs.push_back(c);
  }
  cv::mixChannels(&crop, 1, planes.data(), planes.size(), pairs.data(), static_cast<std::size_t>(channels));
  return blob;
}

void decode(const float* raw, std::int64_t P, const TddfaModelData& data, int side, Context& working) {
  NYX_ASSERT_ANON_D(raw != nullptr, 0x6d3a0f16, "the face model network gave no output");
  std::vector<float> params(static_cast<std::size_t>(P));
  // Each raw value is de-normalised as scale * raw + offset; checkOutput has ensured that both
  // vectors hold at least P entries.
  for (std::size_t i = 0; i < params.size(); ++i) params[i] = std::fmaf(data.paramScale[i], raw[i], data.paramOffset[i]);
  TddfaParameters p = parseTddfaParameters(params);

  // Linear model: a 204 x 1 mean, plus the 204 x 40 basis times 40 shape coefficients, plus the
  // 204 x 10 basis times 10 expression coefficients.
  const cv::Mat v = data.meanVertices + data.shapeBasis * p.shape + data.expressionBasis * p.expression;
  cv::Mat V(3, kPoints, CV_32F);
  // Vertex k sits at rows 3k, 3k + 1 and 3k + 2 of v and becomes column k of V.
  for (int k = 0; k < kPoints; ++k)
    for (int r = 0; r < 3; ++r) V.at<float>(r, k) = v.at<float>(3 * k + r);
  // The unnormalised R is used here, so any scale it carries also scales the points.
  cv::Mat posed = p.R * V;
  const float S = static_cast<float>(side);
  for (int k = 0; k < kPoints; ++k) {
    posed.at<float>(0, k) = posed.at<float>(0, k) + p.t.at<float>(0) - 1.f;
    // y is flipped to image orientation: with S = 120 and y + t1 = 30 the point lands at 90.
    posed.at<float>(1, k) = S - (posed.at<float>(1, k) + p.t.at<float>(1));
    posed.at<float>(2, k) = posed.at<float>(2, k) + p.t.at<float>(2);
  }
  // The clone keeps p.R unchanged, because rotationFromPoseRows normalises rows of its argument in
  // place.
  cv::Mat R = p.R.clone();
  const cv::Mat Rn = rotationFromPoseRows(R);
  const PoseAngles angles = poseAnglesFromRotation(Rn);

  // working must be a map or empty before operator[] creates "objects" in it.
  if (!working.isEmpty() && !working.isMap())
    throw std::runtime_error("contains() is not applicable for the called Context");
  Context& objects = working["objects"];
  // With no objects the points go into a fresh face, which has no roi_bbox and so maps onto the
  // whole image.
  const bool newFace = objects.isEmpty() || objects.size() == 0;
  Context created;
  Context* face = &created;
  if (newFace) {
    created["id"] = static_cast<std::int64_t>(0);
    created["class"] = std::string("face");
  } else {
    // Otherwise the face is the element of objects indexed by working's "objects@current_id".
    face = &objects[working.at("objects@current_id").retype_as<std::int64_t>()];
  }

  // The defaults give the unit box; roi_bbox is read as [x0, y0, x1, y1].
  double x0 = 0, y0 = 0, w = 1, h = 1;
  if (face->isMap() && face->contains("roi_bbox")) {
    const Context& roi = face->at("roi_bbox");
    x0 = roi[0].get<double>();
    y0 = roi[1].get<double>();
    w = roi[2].get<double>() - x0;
    h = roi[3].get<double>() - y0;
  }
  const float c = S;
  // Input pixels are scaled into the box: with S = 120, x0 = 0.2 and width 0.4, a point at x = 60
  // lands at 0.2 + 0.4 * 60 / 120 = 0.4.
  const float sx = static_cast<float>(w / c), sy = static_cast<float>(h / c);
  std::vector<Context> points;
  points.reserve(kPoints);
  for (int k = 0; k < kPoints; ++k) {
    Context point;
    point["proj"].push_back(x0 + static_cast<double>(sx * posed.at<float>(0, k)));
    point["proj"].push_back(y0 + static_cast<double>(sy * posed.at<float>(1, k)));
    // Depth is divided by S and negated, and the box does not shift it.
    point["z"] = static_cast<double>(-(posed.at<float>(2, k) / c));
    points.push_back(std::move(point));
  }
  Context& keypoints = (*face)["keypoints"];
  keypoints["points"] = std::move(points);
  keypoints["fitter_type"] = std::string("tddfa");
  constructFdaPoints2Context(keypoints);
  Context& pose = (*face)["pose"];
  pose["yaw"] = static_cast<double>(angles.yaw);
  pose["pitch"] = static_cast<double>(angles.pitch);
  pose["roll"] = static_cast<double>(angles.roll);
  // The new face is stored only after all writes to it, and objects becomes a one-element array.
  if (newFace) {
    objects = std::vector<Context>();
    objects.push_back(std::move(created));
  }
}

}  // namespace tddfa
}  // namespace modules
}  // namespace nyx
