/*
 * Maps an implementation name to a new depth, IR or 2D liveness estimator; a name it does not know
 * yields nullptr, which is left for the caller to handle.
 */
#include "estimators/liveness_units.hpp"

#include "estimators/cascade_liveness_estimator.hpp"
#include "estimators/depth_liveness_estimator_cnn.hpp"
#include "estimators/depth_liveness_estimator_simple.hpp"
#include "estimators/ir_liveness_estimator_cnn.hpp"
#include "estimators/liveness_2d_estimator_v2.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

DepthLivenessEstimator* makeDepthLivenessUnit(const std::string& name, const nyx::utils::OverridableConfig& config,
                                              const std::string& data_root, bool video_worker_owned) {
  // Names must match exactly. The object is allocated with new and returned as a raw pointer, so
  // the caller owns it.
  if (name == "the_one") return new DepthLivenessEstimatorSimple(config, data_root, video_worker_owned);
  if (name == "cnn") return new DepthLivenessEstimatorCNN(config, data_root, video_worker_owned);
  return nullptr;
}

IRLivenessEstimator* makeIRLivenessUnit(const std::string& name, const nyx::utils::OverridableConfig& config,
                                        const std::string& data_root, bool video_worker_owned) {
  // The IR kind knows only "cnn".
  if (name == "cnn") return new IRLivenessEstimatorCNN(config, data_root, video_worker_owned);
  return nullptr;
}

Liveness2DEstimatorImpl* makeLiveness2DUnit(const std::string& name, const nyx::utils::OverridableConfig& config,
                                            const std::string& data_root) {
  // Unlike the other two kinds, the 2D estimators take no video_worker_owned flag.
  if (name == "the_two") return new Liveness2DEstimatorV2(config, data_root);
  if (name == "cascade") return new CascadeLivenessEstimator(config, data_root);
  return nullptr;
}

}  // namespace lumivex
}  // namespace zorb
