#include "estimators/liveness_units.hpp"

#include "estimators/cascade_liveness_estimator.hpp"
#include "estimators/depth_liveness_estimator.hpp"
#include "estimators/ir_liveness_estimator.hpp"
#include "estimators/liveness_2d_estimator_v2.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

[[noreturn]] void notBuilt(const char* object, const char* key, const std::string& name) {
  throw NYX_ERROR("error creating " << object << ": " << key << " " << name << " is not available in this build",
                  0x6b1e0c57);
}

}  // namespace

DepthLivenessEstimator* makeDepthLivenessUnit(const std::string& name, const nyx::utils::OverridableConfig&,
                                              const std::string&, bool) {
  if (name == "the_one" || name == "cnn") notBuilt("DepthLivenessEstimator", "depth_liveness_impl_name", name);
  return nullptr;
}

IRLivenessEstimator* makeIRLivenessUnit(const std::string& name, const nyx::utils::OverridableConfig&,
                                        const std::string&, bool) {
  if (name == "cnn") notBuilt("IRLivenessEstimator", "ir_liveness_impl_name", name);
  return nullptr;
}

Liveness2DEstimatorImpl* makeLiveness2DUnit(const std::string& name, const nyx::utils::OverridableConfig& config,
                                            const std::string& data_root) {
  if (name == "the_two") return new Liveness2DEstimatorV2(config, data_root);
  if (name == "cascade") return new CascadeLivenessEstimator(config, data_root);
  return nullptr;
}

}  // namespace lumivex
}  // namespace zorb
