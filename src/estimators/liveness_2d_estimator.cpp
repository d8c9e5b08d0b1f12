/*
 * Implements the guarded entry of 2D liveness estimation and the factory that builds a named 2D
 * estimator from an ini file with key overrides.
 */
#include "estimators/liveness_2d_estimator.hpp"

#include "estimators/liveness_ini.hpp"
#include "estimators/liveness_units.hpp"
#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

Liveness2DEstimator::~Liveness2DEstimator() = default;

void checkLiveness2DOutputs(const std::int32_t* verdict, const float* score) {
  NYX_ASSERT(verdict, 0x7a31c0d5);
  NYX_ASSERT(score, 0x1e64b2f8);
}

void Liveness2DEstimator::estimateLiveness(const apiObject* sample, std::int32_t* verdict, float* score,
                                           apiException** out_exception) {
  // The verdict is preset before the wrapped call, so a throw from any later step leaves
  // NOT_ENOUGH_DATA in it.
  if (verdict != nullptr) *verdict = NOT_ENOUGH_DATA;
  wrapApiCall<void>(out_exception, kEstimateLivenessWrapCode, [&] {
    checkLiveness2DOutputs(verdict, score);
    // The guard fails with this message when another thread is already estimating on the same
    // object.
    const BusyGuard guard(
        _busy, "Estimation can't be runned in two threads by the same Liveness2DEstimator object in the same time.",
        0xdd858aff);
    // Outputs are written only once the implementation returns, so on failure the score is
    // untouched.
    const std::pair<std::int32_t, float> result = estimateLivenessImpl(sample);
    *verdict = result.first;
    *score = result.second;
  });
}

Liveness2DEstimatorImpl* Liveness2DEstimator::create(const char* ini_file, std::int32_t overridden_count,
                                                     const char* const* overridden_keys,
                                                     const double* overridden_values) {
  LivenessIni ini =
      openLivenessIni(ini_file, {"Liveness2DEstimator", "liveness_2d_impl_name", 0xb47faae6, 0x5c76ed07, false});
  // The overrides apply on top of the ini storage, which config reads while the unit is built.
  const nyx::utils::OverridableConfig config(&ini.storage, overridden_count, overridden_keys, overridden_values);
  Liveness2DEstimatorImpl* estimator = makeLiveness2DUnit(ini.impl_name, config, ini.data_root);
  if (estimator == nullptr)
    throw NYX_ERROR("error creating Liveness2DEstimator: wrong liveness2d_impl_name", 0x10a0ad8b);
  ini.storage.release();
  return estimator;
}

}  // namespace lumivex
}  // namespace zorb
