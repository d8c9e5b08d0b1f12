/*
 * Registers the BLF face detector under "nyx::modules::BLFDetectionModule" and builds it on
 * BLFDetectionInference, then replaces the base's default thresholds with "confidence_threshold"
 * and "iou_threshold". These are read as strict doubles and narrowed to float.
 */
#include "modules/detection/blf_detection_module.hpp"

#include <limits>
#include <memory>

#include "modules/unit_factory.hpp"


namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

// Narrows to single precision; values beyond its range become infinities.
float narrow(double v) {
  if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

const ScopedBlockMaker registration("nyx::modules::BLFDetectionModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new BLFDetectionModule(config));
});

}  // namespace

BLFDetectionModule::BLFDetectionModule(const Context& config)
    : BLFDetection::BLFDetectionInference<BLFDetectionModule>(config) {
  // These run after the base constructor, so they overwrite the member defaults.
  confidenceThreshold = narrow(getContextValue<double>(config, "confidence_threshold", 0.67));
  iouThreshold = narrow(getContextValue<double>(config, "iou_threshold", 0.5));
}

}  // namespace modules
}  // namespace nyx
