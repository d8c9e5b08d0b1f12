/*
 * Runs each fitter from the same eye points and joins their landmark sets in list order; the first
 * fitter also gives the base set and the pose angles.
 */
#include "fitters/fitter_chain.hpp"

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

using nyx::fitter::NyxKeyPoints;

FittedKeyPoints fitWithFitters(std::int32_t points_source, const FitterList& fitters,
                               const imaget::ImagePtr& image, std::int32_t focal, cv::Point2f left_eye,
                               cv::Point2f right_eye) {
  NYX_ASSERT(fitters.size() > 0, 0x00000000);
  FittedKeyPoints result;
  std::vector<NyxKeyPoints::Point> points;
  bool all_visible = true;
  for (std::size_t j = 0; j < fitters.size(); ++j) {
    NYX_ASSERT(fitters[j], 0x00000000);
    const cv::Ptr<nyx::fitter::IShape> shape =
        fitters[j]->fitByEyes(image, left_eye, right_eye, static_cast<float>(focal));
    const NyxKeyPoints this_keypoints = shape->getKeyPoints();
    if (j == 0) {
      result.keypoints = this_keypoints;
      const nyx::fitter::Pose pose = shape->getPose();
      result.roll = pose[3];
      result.yaw = pose[4];
      result.pitch = pose[5];
    }
    // Only a lone fitter must report the requested source itself; when there are several fitters,
    // the joined set is relabelled at the end.
    if (fitters.size() == 1) NYX_ASSERT(this_keypoints.points_source == points_source, 0xe9c6fa13);
    const std::vector<NyxKeyPoints::Point>& these = this_keypoints.points;
    NYX_ASSERT_T(these.size() > 0, "points.size() > 0", 0x00000000);
    for (NyxKeyPoints::Point p : these) {
      // Later fitters' points lose their features, so a lookup by feature finds only the first
      // fitter's points.
      if (j > 0) p.feature = -1;
      points.push_back(p);
    }
    // The visibility flag holds only if every fitter reported visibilities.
    all_visible = all_visible && this_keypoints.with_points_visibility;
  }
  result.keypoints.points_source = points_source;
  result.keypoints.with_points_visibility = all_visible;
  // The joined list replaces the first fitter's own points.
  result.keypoints.setPoints(points);
  result.keypoints.check();
  return result;
}

}  // namespace lumivex
}  // namespace zorb
