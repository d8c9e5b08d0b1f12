#pragma once
// A chain of landmark fitters run from two eye points (fitWithFitters): the
// first fitter gives the set and the head angles, the others add their points
// with no named feature. Shared by the manual capturer and the face detectors
// that fit landmarks from eye points.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "fitters/i_fitter.hpp"
#include "utils/image_t.hpp"

namespace zorb {
namespace lumivex {

using FitterList = std::vector<std::shared_ptr<nyx::fitter::IFitter>>;

// The set fitted by the chain and the first fitter's angles in radians.
struct FittedKeyPoints {
  nyx::fitter::NyxKeyPoints keypoints;
  float roll = 0;
  float yaw = 0;
  float pitch = 0;
};

// Runs every fitter of the list from the two eyes and joins their points in
// order (only the first fitter's points keep their features). The result
// takes points_source; directions and face visibility come from the first
// fitter. One fitter must give points_source itself (0xe9c6fa13).
FittedKeyPoints fitWithFitters(std::int32_t points_source, const FitterList& fitters,
                               const imaget::ImagePtr& image, std::int32_t focal, cv::Point2f left_eye,
                               cv::Point2f right_eye);

}  // namespace lumivex
}  // namespace zorb
