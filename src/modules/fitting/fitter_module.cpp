/*
 * Registers the FACE_FITTER block with the block factory and builds its inner fitter stage from
 * "model_version". The chosen stage is kept in innerBlock. Whether that stage is an inference
 * Client decides if the block runs once per request or once per object.
 */
#include "modules/fitting/fitter_module.hpp"

#include <stdexcept>

#include "inference/processing_server.hpp"
#include "modules/fitting/fda_fitter_module.hpp"
#include "modules/fitting/mesh_fitter_module.hpp"
#include "modules/fitting/tddfa_fitter_inference.hpp"
#include "modules/unit_factory.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

// Factory key; every block built from the factory goes through the config constructor below.
const ScopedBlockMaker registration("nyx::modules::FitterModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new FitterModule(config));
});

}  // namespace

FitterModule::FitterModule(const Context& config) {
  const std::int64_t version =
      nyx::data::context::v2::getRetypedContextValue<std::int64_t>(config, "model_version", 1);
  // Narrowed to 32 bits only for version(); the version checks below still compare the full 64-bit
  // value.
  modelVersion = static_cast<std::int32_t>(version);
  // The mesh and FDA stages are given no server or statistics here (nullptr). The 3D morphable
  // model stage is typed with FitterModule and an enlarged square crop.
  if (version == 1)
    innerBlock = std::make_unique<MeshFitterModule>(config, nullptr, nullptr);
  else if (version == 2)
    innerBlock = std::make_unique<TDDFAFitterInference<FitterModule, TypeCrop::EnlargedSquare>>(config);
  else if (version == 3)
    innerBlock = std::make_unique<FdaFitterModule>(config, nullptr, nullptr);
  else
    throw std::runtime_error("not supported version");
  // A stage that is an inference Client sends every face of the request itself, so the block must
  // not run per object.
  if (dynamic_cast<nyx::inference::Client*>(innerBlock.get()) != nullptr) perObject = false;
}

FitterModule::~FitterModule() = default;

}  // namespace modules
}  // namespace nyx
