#pragma once
// The implementation tables of the three liveness factories: the estimator
// built for an implementation name, or null for a name the table lacks.
#include <cstdint>
#include <string>

namespace nyx {
namespace utils {
class OverridableConfig;
}  // namespace utils
}  // namespace nyx

namespace zorb {
namespace lumivex {

class DepthLivenessEstimator;
class IRLivenessEstimator;
class Liveness2DEstimatorImpl;

// depth_liveness_impl_name: "the_one", "cnn".
DepthLivenessEstimator* makeDepthLivenessUnit(const std::string& name, const nyx::utils::OverridableConfig& config,
                                              const std::string& data_root, bool video_worker_owned);
// ir_liveness_impl_name: "cnn".
IRLivenessEstimator* makeIRLivenessUnit(const std::string& name, const nyx::utils::OverridableConfig& config,
                                        const std::string& data_root, bool video_worker_owned);
// liveness_2d_impl_name: "the_two", "cascade".
Liveness2DEstimatorImpl* makeLiveness2DUnit(const std::string& name, const nyx::utils::OverridableConfig& config,
                                            const std::string& data_root);

}  // namespace lumivex
}  // namespace zorb
