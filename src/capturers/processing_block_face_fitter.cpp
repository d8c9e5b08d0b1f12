/*
 * Runs the "fda" FACE_FITTER processing block as a CNN landmark fitter. Each fit sends the grey
 * image together with one face object that carries the rotated rectangle. It then reads the single
 * answer object back and converts its pose to radians and its fractional keypoints to pixels. The
 * pose centre is taken as the points' mean, and everything is packed into a CNNFitterBase::Shape.
 */
#include "capturers/processing_block_face_fitter.hpp"

#include <vector>

#include "data/image_blob.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::data::context::v2::Context;

// Degrees to radians in single precision.
constexpr double kRadiansPerDegree = 0.01745329238474369;

}  // namespace

// The modification is fixed to "fda" whatever the configuration says.
Context makeFitterBlockConfig(const std::string& data_root, const nyx::utils::OverridableConfig& config) {
  Context c;
  c["unit_type"] = std::string("FACE_FITTER");
  c["@sdk_path"] = data_root;
  c["modification"] = std::string("fda");
  // When the configuration has no backend, the key is left out and the block uses its own choice.
  if (!config.isEmpty("backend")) c["backend"] = config.getString("backend");
  c["use_cuda"] = config.getInt("use_cuda") != 0;
  c["use_legacy"] = config.getInt("use_legacy") != 0;
  c["extra_output"] = true;
  return c;
}

ProcessingBlockFaceFitter::ProcessingBlockFaceFitter(const std::string& data_root,
                                                     const nyx::utils::OverridableConfig& config)
    : CNNFitterBase(nyx::fitter::FDA_FITTER_ID, false), block(makeFitterBlockConfig(data_root, config), data_root) {}

ProcessingBlockFaceFitter::~ProcessingBlockFaceFitter() = default;

cv::Ptr<nyx::fitter::IShape> ProcessingBlockFaceFitter::fitWithPrior(imaget::ImagePtr image, cv::RotatedRect rect,
                                                                     nyx::fitter::NyxKeyPoints,
                                                                     const nyx::fitter::Pose&) {
  // The fitter uses the grey image, while the detector uses the RGB one.
  const cv::Mat gray = image->getGray();
  Context request;
  nyx::data::cvMatToBsm(request["image"], gray, false);
  Context face;
  face["id"] = std::int64_t(0);
  face["name"] = std::string("face");
  // Only the rotated rectangle reaches the block; the key-point set and the previous pose passed
  // in are ignored.
  face["rrect"] = rect;
  request["objects"] = std::vector<Context>();
  request["objects"].push_back(std::move(face));
  block.process(request);

  // The answer is element 0, the one face object sent above.
  const Context& answer = static_cast<const Context&>(request)["objects"][0];
  const float visibility = static_cast<float>(answer["visibility_score"].get<double>());
  const Context& pose = answer["pose"];
  const float yaw = static_cast<float>(pose["yaw"].get<double>() * kRadiansPerDegree);
  const float pitch = static_cast<float>(pose["pitch"].get<double>() * kRadiansPerDegree);
  const float roll = static_cast<float>(pose["roll"].get<double>() * kRadiansPerDegree);

  // Keypoint projections are fractions of the image size. Example: proj (0.5, 0.25) on a 640x480
  // image becomes (320, 120).
  const double width = image->cols, height = image->rows;
  std::vector<cv::Point2f> points;
  const Context& listed = answer["keypoints"]["points"];
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Context& proj = listed[static_cast<std::int64_t>(i)]["proj"];
    const float x = static_cast<float>(proj[0].get<double>() * width);
    const float y = static_cast<float>(proj[1].get<double>() * height);
    points.emplace_back(x, y);
  }
  // The pose centre is the mean of the points; with no points it is (0, 0) rather than a division
  // by zero.
  float sum_x = 0, sum_y = 0;
  for (const cv::Point2f& p : points) {
    sum_x += p.x;
    sum_y += p.y;
  }
  const float n = static_cast<float>(points.size());
  const float mx = points.empty() ? 0.f : sum_x / n;
  const float my = points.empty() ? 0.f : sum_y / n;

  const cv::Point3f top = answer["top_direction_to_shape"].get<cv::Point3f>();
  const cv::Point3f front = answer["front_direction_to_shape"].get<cv::Point3f>();
  std::vector<float> visibilities;
  const Context& listed_visibility = answer["points_visibility"];
  // When "points_visibility" is not an array, the shape gets an empty visibility list.
  if (listed_visibility.isArray())
    for (const Context& v : listed_visibility) visibilities.push_back(v.get<float>());

  // The third pose value is always zero; the angles follow in the order roll, yaw, pitch, in
  // radians.
  const nyx::fitter::Pose shape_pose{mx, my, 0.f, roll, yaw, pitch};
  return cv::makePtr<CNNFitterBase::Shape>(rect, points, shape_pose, visibilities, cv::Vec3f(top.x, top.y, top.z),
                                           cv::Vec3f(front.x, front.y, front.z), fitterId(), visibility);
}

}  // namespace lumivex
}  // namespace zorb
