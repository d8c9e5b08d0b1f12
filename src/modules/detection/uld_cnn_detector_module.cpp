/*
 * Builds the face detector block from one to three ULD stages and runs them in order over one
 * context, each stage appending candidates to "objects@data". process pools those candidates and
 * applies hard suppression. It keeps the leaders scoring at least the threshold, writes them to
 * "objects" with consecutive ids and erases the pooled list. The whole step runs under
 * runRestoringOnFailure.
 */
#include "modules/detection/uld_cnn_detector_module.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "modules/context_restore.hpp"
#include "modules/detection/nms.hpp"
#include "modules/unit_factory.hpp"
#include "modules/unit_registries.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getRetypedContextValue;

namespace {

// Registers the block under its class name so the unit factory can create it from a configuration.
const ScopedBlockMaker registration("nyx::modules::UldCNNDetectorModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new UldCNNDetectorModule(config));
});

}  // namespace

UldCNNDetectorModule::UldCNNDetectorModule(Context& config)
    : confidenceThreshold(getRetypedContextValue<float>(config, "confidence_threshold", 0.7f)),
      iouThreshold(getRetypedContextValue<float>(config, "iou_threshold", 0.2f)) {
  // Part count: 0 or 1 gives 1, 2 gives 2, and any value of 3 or more gives 3.
  const std::int64_t precision = getRetypedContextValue<std::int64_t>(config, "precision_level", 1);
  const int parts = precision <= 1 ? 1 : (precision == 2 ? 2 : 3);
  for (int part = 1; part <= parts; ++part) {
    const std::string path = config["model_path_part_" + std::to_string(part)].get<std::string>();
    // Each stage's constructor reads "model_path" from this same configuration, so it is
    // overwritten before each one. Afterwards the caller's config holds the last part's path.
    config["model_path"] = path;
    stages.push_back(std::unique_ptr<UldCNNDetectorInference>(new UldCNNDetectorInference(config)));
  }
}

UldCNNDetectorModule::~UldCNNDetectorModule() = default;

void UldCNNDetectorModule::process(Context& context) {
  runRestoringOnFailure(context, [&] {
    // Only "objects" is reset here; candidates already present in "objects@data" are not cleared
    // and are pooled with the new ones.
    context["objects"] = Context();
    for (const std::unique_ptr<UldCNNDetectorInference>& stage : stages) stage->process(context);

    std::vector<ScoredBox> candidates;
    const Context& data = context["objects@data"];
    if (!data.isEmpty()) {
      for (std::size_t i = 0; i < data.size(); ++i) {
        const Context& entry = data[static_cast<std::int64_t>(i)];
        const Context& bbox = entry.at("bbox");
        float v[4];
        for (int k = 0; k < 4; ++k) v[k] = static_cast<float>(bbox[k].retype_as<double>());
        ScoredBox box = makeBox(v[0], v[1], v[2], v[3]);
        box.score = static_cast<float>(entry.at("confidence").retype_as<double>());
        candidates.push_back(box);
      }
    }
    std::vector<ScoredBox> survivors;
    // Mode 1 is the final hard suppression over the pooled candidates of all stages.
    nms(candidates, survivors, 1, iouThreshold);

    Context objects;
    objects = std::vector<Context>();
    objects.reserve(survivors.size());
    std::int64_t nextId = 0;
    for (const ScoredBox& b : survivors) {
      // Negated so that not-a-number scores are dropped; ids count only kept faces, so they run 0,
      // 1, 2 without gaps.
      if (!(b.score >= confidenceThreshold)) continue;
      Context face;
      Context& bbox = face["bbox"];
      bbox.reserve(4);
      for (float v : {b.x1, b.y1, b.x2, b.y2}) bbox.push_back(static_cast<double>(v));
      face["id"] = nextId++;
      face["class"] = std::string(detectorClassName<UldCNNDetectorModule>);
      face["confidence"] = static_cast<double>(b.score);
      objects.push_back(std::move(face));
    }
    context["objects"] = std::move(objects);
    // Removing the pooled list means the next call starts with no leftover candidates.
    context.erase("objects@data");
  });
}

}  // namespace modules
}  // namespace nyx
