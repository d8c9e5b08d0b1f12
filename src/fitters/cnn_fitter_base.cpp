/*
 * Implements the shape that network fitters return and the entry points shared by those fitters.
 * Shape stores its points in 3D, padding 2D points with z 0. Each construction checks the point
 * and visibility counts against the fitter id's parameters. getKeyPoints converts the points by
 * fitter id. fit, fitWithParams and fitByEyes all end in the subclass's fitWithPrior with a
 * default pose, and none uses focal.
 */
#include "fitters/cnn_fitter_base.hpp"

#include "utils/error.hpp"

namespace nyx {
namespace fitter {

using data::context::v2::Context;

namespace {

std::vector<cv::Point3f> withZeroDepth(const std::vector<cv::Point2f>& points) {
  std::vector<cv::Point3f> result;
  result.reserve(points.size());
  for (const auto& p : points) result.emplace_back(p.x, p.y, 0.f);
  return result;
}

}  // namespace

CNNFitterBase::Shape::Shape(const cv::RotatedRect& rect_, const std::vector<cv::Point2f>& points_,
                            const Pose& pose_, const std::vector<float>& points_visibility_,
                            const cv::Vec3f& top_direction_, const cv::Vec3f& front_direction_,
                            std::int32_t fitter_id_, float face_visibility_)
    : Shape(rect_, withZeroDepth(points_), pose_, points_visibility_, top_direction_, front_direction_,
            fitter_id_, face_visibility_) {}

CNNFitterBase::Shape::Shape(const cv::RotatedRect& rect_, const std::vector<cv::Point3f>& points_,
                            const Pose& pose_, const std::vector<float>& points_visibility_,
                            const cv::Vec3f& top_direction_, const cv::Vec3f& front_direction_,
                            std::int32_t fitter_id_, float face_visibility_)
    : rect(rect_),
      points(points_),
      pose(pose_),
      points_visibility(points_visibility_),
      face_visibility(face_visibility_),
      top_direction(top_direction_),
      front_direction(front_direction_),
      fitter_id(fitter_id_) {
  checkCounts();
}

void CNNFitterBase::Shape::checkCounts() const {
  // Parameters are fetched again for the shape's own fitter id.
  const CNNFitterParams fitter_params = getFitterParams(fitter_id);
  NYX_ASSERT_T(points.size() == static_cast<std::size_t>(fitter_params.points_count),
               "points.size() == fitter_params.points_count", 0x732db8d7);
  NYX_ASSERT_T(points_visibility.size() == static_cast<std::size_t>(fitter_params.points_count),
               "points_visibility.size() == fitter_params.points_count", 0x1b789e5a);
}

NyxKeyPoints CNNFitterBase::Shape::getKeyPoints() const {
  if (fitter_id == 0) {
    // Id 0 converts the 2D points and marks directions, face visibility and point visibility as
    // present.
    NyxKeyPoints result = keyPointsFromFda21(getPoints(), points_visibility);
    result.with_directions = true;
    result.with_face_visibility = true;
    result.with_points_visibility = true;
    result.top_direction = top_direction;
    result.front_direction = front_direction;
    result.face_visibility_score = face_visibility;
    return result;
  }
  if (fitter_id == 1) {
    // Id 1 converts the 3D points; it marks no directions, since the mesh decoder leaves them
    // zero.
    NyxKeyPoints result = keyPointsFromMesh470(points, points_visibility);
    result.with_directions = false;
    result.with_face_visibility = true;
    result.with_points_visibility = true;
    result.face_visibility_score = face_visibility;
    return result;
  }
  // Any other fitter id fails here.
  NYX_ASSERT(false, 0x23d8355d);
  return {};
}

std::vector<cv::Point3f> CNNFitterBase::Shape::getPoints3D() const { return points; }

std::vector<cv::Point2f> CNNFitterBase::Shape::getPoints() const {
  std::vector<cv::Point2f> result;
  result.reserve(points.size());
  for (const auto& p : points) result.emplace_back(p.x, p.y);
  return result;
}

void CNNFitterBase::Shape::getEyes(cv::Point2f& first, cv::Point2f& second) const {
  // Only id 0 has eyes here: first is point 7, second is point 10.
  NYX_ASSERT_T(fitter_id == 0, "false", 0xaf0b8339);
  first = cv::Point2f(points[7].x, points[7].y);
  second = cv::Point2f(points[10].x, points[10].y);
}

CNNFitterBase::CNNFitterBase(std::int32_t fitter_id_, bool smooth_crop_)
    : fitter_id(fitter_id_), smooth_crop(smooth_crop_), fitter_params(getFitterParams(fitter_id_)) {}

cv::Ptr<IShape> CNNFitterBase::fit(imaget::ImagePtr image, cv::RotatedRect rect, float /*focal*/) {
  // No prior and a default pose; for a CNNFitter with id 1, this takes the cropTransform branch
  // without eyes.
  return fitWithPrior(std::move(image), rect, NyxKeyPoints(), Pose{});
}

cv::Ptr<IShape> CNNFitterBase::fitWithParams(imaget::ImagePtr image, cv::RotatedRect rect,
                                             NyxKeyPoints key_points, float /*focal*/) {
  return fitWithPrior(std::move(image), rect, std::move(key_points), Pose{});
}

cv::Ptr<IShape> CNNFitterBase::fitByEyes(imaget::ImagePtr image, cv::Point2f first_eye,
                                         cv::Point2f second_eye, float focal) {
  // focal is passed on to fit, which ignores it.
  return fit(std::move(image), rectFromEyes(first_eye, second_eye), focal);
}

cv::Ptr<IShape> CNNFitterBase::meanShape() const {
  // The rect is centred on the network input: cnn_input_size 64 gives c = 31.5, with side
  // input_rr_size and angle 0.
  const float c = (static_cast<float>(fitter_params.cnn_input_size) - 1.f) / 2.f;
  const cv::RotatedRect rect(cv::Point2f(c, c),
                             cv::Size2f(fitter_params.input_rr_size, fitter_params.input_rr_size), 0.f);
  std::vector<cv::Point3f> points;
  if (fitter_id == 0) {
    const Context& mean_points = fitter_params.params.at("mean_points");
    for (std::int32_t i = 0; i < fitter_params.points_count; ++i) {
      // Each point uses the first entry of its mean_points element.
      const cv::Point2f p = mean_points[i][0].get<cv::Point2f>();
      points.emplace_back(p.x, p.y, 0.f);
    }
  } else if (fitter_id == 1) {
    points.assign(static_cast<std::size_t>(fitter_params.points_count), cv::Point3f(0.f, 0.f, 0.f));
  } else {
    NYX_ASSERT(false, 0x94ad455c);
  }
  const std::vector<float> visibility(points.size(), 1.f);
  // Every visibility is 1, the top direction is (0, -1, 0), the front direction is (0, 0, -1), and
  // the face visibility is 1.
  return cv::makePtr<Shape>(rect, points, Pose{}, visibility, cv::Vec3f(0.f, -1.f, 0.f),
                            cv::Vec3f(0.f, 0.f, -1.f), fitter_id, 1.f);
}

}  // namespace fitter
}  // namespace nyx
