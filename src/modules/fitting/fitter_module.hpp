#pragma once
// nyx::modules::FitterModule: the FACE_FITTER block. It gives every face of
// the request's "objects" keypoints and a head pose through one fitter stage
// chosen by "model_version" (any integer or floating-point kind, truncated;
// absent means 1): 1 the mesh stage, 2 the 3D morphable model stage (run once
// per face), 3 the FDA stage; other versions fail with "not supported
// version". The mesh and FDA stages send every face of the request to their
// server themselves and are run once per request.

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/estimation/base_estimation_module.hpp"

namespace nyx {
namespace modules {

class FitterModule : public BaseEstimationModule {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::fitter;

  explicit FitterModule(const nyx::data::context::v2::Context& config);
  ~FitterModule() override;

  // The model version the stage was chosen by.
  std::int32_t version() const { return modelVersion; }
};

}  // namespace modules
}  // namespace nyx
