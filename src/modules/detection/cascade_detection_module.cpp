/*
 * Builds the detectors listed under "face_detectors" at construction and runs them as a fallback
 * chain. Each call clears "objects", then runs the detectors in list order. It stops at the first
 * detector that leaves a non-empty array or map there. If every detector comes up empty, "objects"
 * stays as the last one wrote it.
 */
#include "modules/detection/cascade_detection_module.hpp"

#include <stdexcept>
#include <string>

#include "modules/context_restore.hpp"
#include "modules/detection/blf_detection_module.hpp"
#include "modules/detection/face_detection_module.hpp"
#include "modules/detection/uld_cnn_detector_module.hpp"
#include "modules/unit_factory.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

const ScopedBlockMaker registration("nyx::modules::CascadeDetectionModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new CascadeDetectionModule(config));
});

// Matches substrings in a fixed order. A modification containing both "blf" and "uld" gets the BLF
// block. A missing "modification" throws from at().
std::unique_ptr<ProcessingBlock> makeDetector(const Context& entry) {
  const std::string modification = entry.at("modification").get<std::string>();
  if (modification.find("blf") != std::string::npos)
    return std::unique_ptr<ProcessingBlock>(new BLFDetectionModule(entry));
  if (modification.find("uld") != std::string::npos) {
    // The ULD block is given a copy of the entry, so nothing it does to its config reaches the
    // listed entry.
    Context copy(entry);
    return std::unique_ptr<ProcessingBlock>(new UldCNNDetectorModule(copy));
  }
  return std::unique_ptr<ProcessingBlock>(new FaceDetectionModule(entry, nullptr));
}

}  // namespace

CascadeDetectionModule::CascadeDetectionModule(const Context& config) {
  // at() throws when "face_detectors" is absent. Each element becomes one detector, in list order.
  const Context& list = config.at("face_detectors");
  detectors.reserve(list.size());
  for (const Context& entry : list) detectors.push_back(makeDetector(entry));
}

CascadeDetectionModule::~CascadeDetectionModule() = default;

void CascadeDetectionModule::process(Context& context) {
  // This check comes before runRestoringOnFailure, so a non-map request fails without running any
  // detector.
  if (!context.isEmpty() && !context.isMap())
    throw std::runtime_error("contains() is not applicable for the called Context");
  runRestoringOnFailure(context, [&] {
    // Only an existing "objects" is reset, so a detector never starts from the caller's objects.
    if (context.isMap() && context.contains("objects")) context["objects"] = Context();
    for (const std::unique_ptr<ProcessingBlock>& detector : detectors) {
      detector->process(context);
      const Context& objects = context["objects"];
      if (objects.isInline()) throw std::runtime_error("size() is not applicable for the scalar Context");
      // Returning from the lambda ends the chain; later detectors do not run.
      if ((objects.isArray() || objects.isMap()) && objects.size() > 0) return;
    }
  });
}

}  // namespace modules
}  // namespace nyx
