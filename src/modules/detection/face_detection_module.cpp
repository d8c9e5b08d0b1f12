/*
 * Registers the SSYV face detector under "nyx::modules::FaceDetectionModule". After the base is
 * built, it sets the base's channel swap from "need_bgr".
 */
#include "modules/detection/face_detection_module.hpp"

#include "modules/unit_factory.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

bool readNeedBgr(const Context& config) {
  // A config that is not a map, or that has no "need_bgr", gives false.
  if (!config.isMap() || !config.contains("need_bgr")) return false;
  const Context& value = config.at("need_bgr");
  if (value.is<bool>()) return value.get<bool>();
  // Any numeric value counts as true unless it equals zero; for example, 0.5 gives true.
  return value.retype_as<double>() != 0;
}

const ScopedBlockMaker registration("nyx::modules::FaceDetectionModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new FaceDetectionModule(config, nullptr));
});

}  // namespace

FaceDetectionModule::FaceDetectionModule(const Context& config,
                                         const std::shared_ptr<nyx::inference::ProcessingServer>& server)
    : BaseDetection::BaseDetectionModule<FaceDetectionModule>(config, server) {
  settings.swapChannels = readNeedBgr(config);
}

}  // namespace modules
}  // namespace nyx
