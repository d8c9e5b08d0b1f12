/*
 * Five-point face alignment. alignmentReference scales the fixed 112-pixel layout to the crop
 * edge. getFaceAlignTransform fits a similarity from that layout onto the detected points with 10
 * reweighting iterations. warpFaceCrop then samples the image through the resulting crop-to-image
 * matrix.
 */
#include "utils/face_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/similarity_fit.hpp"

namespace nyx {
namespace modules {

// Built once, on the first call, and returned by reference; alignmentReference copies it before
// scaling.
const std::vector<cv::Point2f>& alignmentReference112() {
  static const std::vector<cv::Point2f> ref{
      {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
  return ref;
}

std::vector<cv::Point2f> alignmentReference(int cropSize) {
  // k is cropSize / 112 (the constant is 1/112). For a 224 crop, k = 2, so the left eye {38.3,
  // 51.7} becomes {76.6, 103.4}.
  const float k = static_cast<float>(static_cast<double>(cropSize) * 0.008928571428571428);
  std::vector<cv::Point2f> pts = alignmentReference112();
  for (auto& p : pts) {
    p.x *= k;
    p.y *= k;
  }
  return pts;
}

cv::Matx23f estimateSimilarityTransform(const std::vector<cv::Point2f>& from,
                                        const std::vector<cv::Point2f>& to, int iterations) {
  NYX_ASSERT_D(!from.empty() && to.size() >= from.size(), 0x7c1d3a52,
               "point lists of " << from.size() << " and " << to.size() << " points");
  return nyx::utils::fitSimilarityIrls(from, to, iterations);
}

cv::Matx23f getFaceAlignTransform(const std::vector<cv::Point2f>& detected5, int cropSize) {
  NYX_ASSERT_D(detected5.size() == 5, 0x5b0e6c31, "got " << detected5.size() << " points");
  // The reference is the source and the detections are the target, so the matrix maps crop
  // coordinates to image coordinates, the direction warpFaceCrop expects.
  return estimateSimilarityTransform(alignmentReference(cropSize), detected5, 10);
}

void warpFaceCrop(const cv::Mat& src, cv::Mat& dst, const cv::Matx23f& m, cv::Size size) {
  // WARP_INVERSE_MAP makes the warp read m as destination-to-source, that is crop to image;
  // samples outside the image become 0.
  imaget::warpAffineAntialiased(src, dst, m, size, true, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

}  // namespace modules
}  // namespace nyx
