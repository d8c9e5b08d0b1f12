#pragma once
// nyx::modules::ObjectViewTransform: maps reference points of the objects'
// boxes from camera image coordinates into another view of the scene through
// a plane homography fitted (least squares, all pairs) from the
// configuration's "calibration" {"camera_points", "view_points"}. Selected
// objects ("class" equal to "object_class" unless it is empty, "score" at
// least "confidence_threshold") get object["views"][view_name] = the
// transformed points x'0, y'0, x'1, y'1, ... Points by
// "bbox_recalc_method": "middle_of_the_bottom" ((x1 + x2) / 2, y2),
// "bottom" (x1, y2), (x2, y2), "" or "no" the bbox values as points.
// Errors: unequal point counts 0x13f82c5d, fewer than 4 pairs 0x61cc6341,
// points from which no homography can be fitted 0x2c7e91a1 (construction);
// an unknown method 0x08ba3362, an odd coordinate count 0x3a74eb6d, a bbox of
// fewer than 4 values under the two bottom methods 0x2c7e91a0 (first
// selected object). The unit factory does not build it.

#include <string>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

class ObjectViewTransform : public ProcessingBlock {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit ObjectViewTransform(const Context& config);
  void process(Context& data) override;
  virtual void transformObject(Context& object);

 private:
  std::string view_name;
  std::string object_class;
  double confidence_threshold = 0;
  std::string bbox_recalc_method;
  cv::Mat homography;
};

}  // namespace modules
}  // namespace nyx
