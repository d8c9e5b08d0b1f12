/*
 * Turns a sample's image and keypoints into one feature vector of channels. crop_by_eyes parts cut
 * a grey square on which the two eye points land on fixed targets. crop_by_fda parts first bring
 * the keypoints to the FDA point set, refitting inside fdaFaceBox when needed, and then warp a
 * crop placed by those points. Each part converts its 8-bit crop to floats in a pool tensor, runs
 * its loader's network and checks the output shape. TArray6 concatenates its parts' outputs in
 * list order.
 */
#include "recognition/part_runners.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "fitters/preprocessors/preprocessor_simple.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

using nyx::fitter::NyxKeyPoints;

namespace {

// Scales 8-bit pixels so that 255 maps to about 1.0 (255 * 0.003921569 ≈ 1.0000001).
constexpr float kPixelScale = 0.003921569f;

// Asserts the loader before dereferencing it, so an empty loader fails here rather than inside a
// network call.
nyx::cnn::Module& networkOf(const cv::Ptr<util::CNNLoader>& loader) {
  NYX_ASSERT_ANON(!loader.empty(), 0x2af73ec5);
  return loader->get_cnn();
}

}  // namespace

namespace crop_by_eyes {

// The asserts after the flip require a square single-channel crop of side input_size, because the
// copy loop writes exactly rows x cols floats into a (1, S, S) tensor.
void CnnPart::process(const imaget::ImagePtr& image, const NyxKeyPoints& keypoints, nyx::cnn::Tensor& output,
                      nyx::cnn::BufferPool& pool) const {
  const cv::Point2d pL = keypoints.getPoint(NyxKeyPoints::FF_LEFT_EYE);
  const cv::Point2d pR = keypoints.getPoint(NyxKeyPoints::FF_RIGHT_EYE);
  // Places the image so that the left and right eye points land on their targets in an S x S crop.
  cv::Mat temp = nyx::preprocessors::cropByTwoPoints(
      image, pL, pR, cv::Size(input_size, input_size), cv::Point2d(left_eye_target.x, left_eye_target.y),
      cv::Point2d(right_eye_target.x, right_eye_target.y), true, true);
  // flipCode 1 mirrors around the vertical axis, which swaps the side each eye ends on.
  if (flip) cv::flip(temp, temp, 1);
  NYX_ASSERT_T(temp.rows == input_size, "temp.rows == input_size", 0xa20b3c2f);
  NYX_ASSERT_T(temp.cols == temp.rows, "temp.cols == input_size", 0x40f87c1b);
  NYX_ASSERT(temp.type() == CV_8UC1, 0xb21c4f42);

  nyx::cnn::Tensor input;
  const std::uint64_t s = static_cast<std::uint64_t>(input_size);
  nyx::cnn::allocateAlignedFloats(input, nyx::cnn::Size(1, s, s), &pool);
  float* dst = input.data();
  for (int r = 0; r < temp.rows; ++r) {
    const std::uint8_t* row = temp.ptr<std::uint8_t>(r);
    for (int c = 0; c < temp.cols; ++c) *dst++ = static_cast<float>(row[c]) * kPixelScale;
  }
  // The output must be (output_size, 1, 1), and TArray6 advances its write offset by that channel
  // count.
  networkOf(loader).forward(input, output, &pool);
  NYX_ASSERT_T(output.size().channels == (size_t)output_size, "output.size().channels == (size_t) output_size",
               0xb48efe0a);
  NYX_ASSERT(output.size().rows == 1, 0x51ed55a0);
  NYX_ASSERT(output.size().cols == 1, 0xd087c3aa);
}

// Example: parts of sizes 256 and 128 give (384, 1, 1), and a list with no parts gives (0, 1, 1).
nyx::cnn::Size TArray6::output_size() const {
  std::uint64_t total = 0;
  for (const CnnPart& p : cnns) total += static_cast<std::uint64_t>(p.output_size);
  return nyx::cnn::Size(total, 1, 1);
}

// Output is allocated at the full summed size before any part runs. A single part writes straight
// into it. With several parts, each fills scratch, which is then copied at the running offset, so
// sizes 256 and 128 fill floats 0..255 and then 256..383.
void TArray6::process(const imaget::ImagePtr& image, const NyxKeyPoints& keypoints, nyx::cnn::Tensor& output,
                      nyx::cnn::BufferPool& pool) const {
  NYX_ASSERT(cnns.size() > 0, 0xed674866);
  nyx::cnn::allocateAlignedFloats(output, output_size(), &pool);
  if (cnns.size() == 1) {
    cnns[0].process(image, keypoints, output, pool);
    return;
  }
  nyx::cnn::Tensor scratch;
  std::int32_t offset = 0;
  for (const CnnPart& part : cnns) {
    part.process(image, keypoints, scratch, pool);
    const std::uint64_t n = scratch.size().channels;
    std::memcpy(output.data() + offset, scratch.data(), n * sizeof(float));
    offset += static_cast<std::int32_t>(n);
  }
}

}  // namespace crop_by_eyes

// Parts are copied, so each appended part shares its source's loader.
void copyPartList(crop_by_eyes::TArray6& list, const crop_by_eyes::TArray6& a) {
  NYX_ASSERT(a.cnns.size() > 0, 0x191e446e);
  list.cnns.insert(list.cnns.end(), a.cnns.begin(), a.cnns.end());
}

// Swapping with a temporary frees the vector's storage as well, unlike clear, which keeps the
// capacity.
void releasePartVector(crop_by_eyes::TArray6& list) noexcept {
  std::vector<crop_by_eyes::CnnPart>().swap(list.cnns);
}

// The point count picks the rule, and each rule asserts its points_source. Every rule yields a
// centre c and a half-side vector v, and the box is a square of side 2|v| oriented by v.
cv::RotatedRect fdaFaceBox(const NyxKeyPoints& keypoints) {
  const std::vector<cv::Point2d> p = keypoints.getPoints2D();
  const std::size_t n = p.size();
  cv::Point2d sum(0, 0);
  for (const cv::Point2d& q : p) {
    sum.x += q.x;
    sum.y += q.y;
  }
  const double inv = 1.0 / static_cast<double>(n);
  const cv::Point2d m(sum.x * inv, sum.y * inv);
  // These are single-precision factors widened to double, so 1.1f becomes 1.100000023841858 rather
  // than 1.1.
  const double f11 = static_cast<double>(1.1f), f08 = static_cast<double>(0.8f), f085 = static_cast<double>(0.85f);
  cv::Point2d v, c;
  auto fma2 = [](const cv::Point2d& a, double k, const cv::Point2d& b) {
    return cv::Point2d(std::fma(a.x, k, b.x), std::fma(a.y, k, b.y));
  };
  switch (n) {
    case 2: {
      NYX_ASSERT_T(keypoints.points_source == NyxKeyPoints::PS_UNDEFINED,
                   "keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_UNDEFINED", 0x749f4782);
      const cv::Point2d l = keypoints.getPoint(NyxKeyPoints::FF_LEFT_EYE);
      const cv::Point2d r = keypoints.getPoint(NyxKeyPoints::FF_RIGHT_EYE);
      // With only two eyes, v is r - l turned a quarter turn and scaled by 1.1. c is the mean
      // moved by half of that turned vector, without the scale: l = (0, 0) and r = (10, 0) give m
      // = (5, 0), v = (0, 11) and c = (5, 5).
      v = cv::Point2d((l.y - r.y) * f11, (r.x - l.x) * f11);
      c = cv::Point2d(std::fma(l.y - r.y, 0.5, m.x), std::fma(r.x - l.x, 0.5, m.y));
      break;
    }
    case 21: {
      NYX_ASSERT_T(keypoints.points_source == NyxKeyPoints::PS_FDA,
                   "keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_FDA", 0x842398cb);
      // Five point differences are summed, averaged by 0.2 and scaled by 0.8. The centre weighs
      // the mean twice against p[12] and p[16]: c = (2m + p[12] + p[16]) / 4.
      const cv::Point2d D = p[17] - p[6] + p[20] - p[8] + p[20] - p[14] + p[20] - p[9] + p[19] - p[11];
      v = D * 0.2 * f08;
      c = (fma2(m, 2.0, p[12]) + p[16]) * 0.25;
      break;
    }
    case 31: {
      NYX_ASSERT_T(keypoints.points_source == NyxKeyPoints::PS_LBF29,
                   "keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_LBF29", 0x245149a8);
      // Here 1.1 is a double literal, and c moves from the mean by a tenth of the average u.
      const cv::Point2d D = p[23] - p[11] + p[23] - p[14] + p[26] - p[6] + p[25] - p[17] + p[25] - p[20];
      const cv::Point2d u = D * 0.2;
      v = u * 1.1;
      c = fma2(u, 0.1, m);
      break;
    }
    case 47: {
      NYX_ASSERT_T(keypoints.points_source == NyxKeyPoints::PS_ESR,
                   "keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_ESR", 0xa59c699d);
      const cv::Point2d D = p[22] - p[8] + p[37] - p[10] + p[38] - p[21] + p[39] - p[11] + p[23] - p[9];
      v = D * 0.2 * f085;
      c = m;
      break;
    }
    case 70:
    case 101: {
      if (n == 70)
        NYX_ASSERT_T(keypoints.points_source == NyxKeyPoints::PS_LBF68,
                     "keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_LBF68", 0xdf94eef1);
      else
        NYX_ASSERT_T(keypoints.points_source == NyxKeyPoints::PS_LBF68_29,
                     "keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_LBF68_29", 0x6f1c444d);
      const cv::Point2d D = p[48] - p[36] + p[7] - p[39] + p[9] - p[42] + p[54] - p[45] + p[8] - p[27];
      v = D * 0.2 * f08;
      c = m;
      break;
    }
    case 470: {
      NYX_ASSERT_T(keypoints.points_source == NyxKeyPoints::PS_MESH,
                   "keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_MESH", 0x91e3434a);
      // A single pair sets the box: v runs from p[5] to p[175], and the box is centred on p[5].
      v = p[175] - p[5];
      c = p[5];
      break;
    }
    default:
      // Any other point count fails here, before side and angle are computed.
      NYX_ASSERT(false, 0xd3e8afbf);
  }
  // The angle turns atan2's radians into the degrees RotatedRect takes. v = (0, 11) gives side 22
  // and angle 0, and v = (11, 0) gives angle -90.
  const double side = 2.0 * std::sqrt(v.x * v.x + v.y * v.y);
  const double angle = std::atan2(-v.x, v.y) * 57.29577951308232;
  return cv::RotatedRect(cv::Point2f(static_cast<float>(c.x), static_cast<float>(c.y)),
                         cv::Size2f(static_cast<float>(side), static_cast<float>(side)), static_cast<float>(angle));
}

NyxKeyPoints toFdaKeypoints(const crop_by_fda::CnnT& part, const imaget::ImagePtr& image,
                            const NyxKeyPoints& keypoints) {
  NYX_ASSERT_T(!part.empty(), "!empty()", 0x6f944fbd);
  NYX_ASSERT(!keypoints.empty(), 0x0fd4f1d5);
  keypoints.check();
  // Keypoints that are already FDA with directions and visibility come back unchanged, and no
  // fitter runs.
  if (keypoints.points_source == NyxKeyPoints::PS_FDA && keypoints.with_directions &&
      keypoints.with_points_visibility)
    return keypoints;
  const cv::RotatedRect box = fdaFaceBox(keypoints);
  // Otherwise the part's fitter fits inside the box, and the fitted keypoints must carry all three
  // properties.
  const cv::Ptr<nyx::fitter::IShape> shape = part.fda_fitter->fit(image, box, 0.f);
  NYX_ASSERT_ANON_D(!shape.empty(), 0x2315aa2c, "the fitter gave no shape");
  NyxKeyPoints result = shape->getKeyPoints();
  NYX_ASSERT(result.points_source == nyx::fitter::NyxKeyPoints::PS_FDA, 0x2315aa2c);
  NYX_ASSERT(result.with_directions, 0xf4d94e4a);
  NYX_ASSERT(result.with_points_visibility, 0x85582bcc);
  return result;
}

namespace crop_by_fda {

nyx::cnn::Size CnnT::output_size() const {
  NYX_ASSERT_T(!empty(), "!empty()", 0x588e44e1);
  return networkOf(loader).output_size();
}

void CnnT::process(const imaget::ImagePtr& image, const NyxKeyPoints& keypoints_in, nyx::cnn::Tensor& output,
                   nyx::cnn::BufferPool& pool) const {
  NYX_ASSERT_T(!empty(), "!empty()", 0xe6900fa6);
  const NyxKeyPoints keypoints = toFdaKeypoints(*this, image, keypoints_in);
  NYX_ASSERT(keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_FDA, 0xbb897187);
  NYX_ASSERT(keypoints.with_directions, 0x9a764c30);
  NYX_ASSERT(keypoints.with_points_visibility, 0xb93f558a);

  std::vector<cv::Point2f> points;
  std::vector<float> visibility;
  points.reserve(keypoints.points.size());
  visibility.reserve(keypoints.points.size());
  for (const NyxKeyPoints::Point& q : keypoints.points) {
    points.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y));
    visibility.push_back(q.visibility_score);
  }
  const cv::Vec3f& top = keypoints.top_direction;
  const cv::Vec3f& front = keypoints.front_direction;
  // base is the larger input side. The direction vectors are passed with their components
  // reordered to (x, z, -y).
  const std::int32_t base = static_cast<std::int32_t>(std::max(input_size.rows, input_size.cols));
  const cv::Matx23f transform = nyx::crop_by_fda::crop(points, visibility, cv::Vec3f(top[0], top[2], -top[1]),
                                                       cv::Vec3f(front[0], front[2], -front[1]), base, 0,
                                                       crop_type, false);
  const int rows = static_cast<int>(input_size.rows), cols = static_cast<int>(input_size.cols);
  // With WARP_INVERSE_MAP, transform maps crop pixels to image pixels, and pixels falling outside
  // the image become 0.
  const imaget::ImagePtr warped =
      imaget::warpAffineImage(!color_input, image, transform, cv::Size(cols, rows), true,
                              cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));

  nyx::cnn::Tensor input;
  nyx::cnn::allocateAlignedFloats(input, input_size, &pool);
  const float s = normalize_input ? kPixelScale : 1.0f;
  float* dst = input.data();
  if (!color_input) {
    const cv::Mat cv_input = warped->getGray();
    NYX_ASSERT(cv_input.type() == CV_8UC1, 0x9104db6d);
    // The warp gives exactly rows x cols; a smaller image is never read past.
    NYX_ASSERT_ANON_D(cv_input.rows >= rows && cv_input.cols >= cols, 0x9104db6d, "grey crop smaller than the input");
    for (int r = 0; r < rows; ++r) {
      const std::uint8_t* row = cv_input.ptr<std::uint8_t>(r);
      for (int c = 0; c < cols; ++c) dst[std::size_t(r) * cols + c] = static_cast<float>(row[c]) * s;
    }
  } else {
    const cv::Mat cv_input = warped->getBgr();
    NYX_ASSERT_T(cv_input.rows == rows, "cv_input.rows == input_size.rows", 0x6e8f1e99);
    NYX_ASSERT_T(cv_input.cols == cols, "cv_input.cols == input_size.cols", 0xf058aa03);
    NYX_ASSERT(cv_input.isContinuous(), 0xdf07e417);
    // The colour path writes three floats per pixel, so the input tensor must hold at least 3 *
    // rows * cols floats. Continuity lets one pointer walk every pixel.
    const std::size_t total = std::size_t(rows) * std::size_t(cols);
    std::size_t counter = 0;
    NYX_ASSERT_ANON_D(input_size.total() >= total * 3, 0x7a9eefe4, "input smaller than three colour planes");
    if (cv_input.channels() > 1) {
      NYX_ASSERT(cv_input.type() == CV_8UC3, 0x731ffbba);
      const std::uint8_t* px = cv_input.ptr<std::uint8_t>(0);
      // Each pixel is written as px[2], px[1], px[0], reversing the BGR order. Pixel (10, 20, 30)
      // becomes 30s, 20s, 10s, interleaved pixel by pixel.
      for (std::size_t i = 0; i < total; ++i, px += 3) {
        dst[counter++] = static_cast<float>(px[2]) * s;
        dst[counter++] = static_cast<float>(px[1]) * s;
        dst[counter++] = static_cast<float>(px[0]) * s;
      }
    } else {
      NYX_ASSERT_T(cv_input.type() == CV_8UC1, "cv_input.type() == CV_8UC1", 0x59904079);
      const std::uint8_t* px = cv_input.ptr<std::uint8_t>(0);
      // A single channel is repeated into all three slots of each pixel.
      for (std::size_t i = 0; i < total; ++i) {
        const float v = static_cast<float>(px[i]) * s;
        dst[counter++] = v;
        dst[counter++] = v;
        dst[counter++] = v;
      }
    }
    NYX_ASSERT(counter == total * 3, 0x7a9eefe4);
  }
  networkOf(loader).forward(input, output, &pool);
  NYX_ASSERT(output.size() == output_size(), 0xb772b728);
}

}  // namespace crop_by_fda
}  // namespace cnnrimpl
}  // namespace lumivex
}  // namespace zorb
