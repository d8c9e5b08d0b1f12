/*
 * Entry points of the infrared liveness estimators. estimateLiveness runs under wrapApiCall, which
 * reports failures through out_exception. It takes the busy guard unless a video worker owns the
 * object, reduces the NV21 frame to its gray plane and passes that to the implementation's
 * estimateLivenessImpl. create builds the implementation from the ini file with the caller's
 * overridden keys applied.
 */
#include "estimators/ir_liveness_estimator.hpp"

#include <memory>

#include "estimators/liveness_ini.hpp"
#include "estimators/liveness_units.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

IRLivenessEstimator::~IRLivenessEstimator() = default;

std::int32_t IRLivenessEstimator::estimateLiveness(const apiObject* sample, std::int32_t ir_frame_rows,
                                                   std::int32_t ir_frame_cols, const unsigned char* ir_frame_data,
                                                   std::int32_t, apiException** out_exception) {
  return wrapApiCall<std::int32_t>(out_exception, kEstimateLivenessWrapCode, [&]() -> std::int32_t {
    // The guard lives until the lambda returns, so it covers estimateLivenessImpl as well as the
    // image conversion.
    std::unique_ptr<BusyGuard> guard;
    if (!_video_worker_owned)
      guard = std::make_unique<BusyGuard>(
          _busy, "Estimation can't be runned in two threads by the same IRLivenessEstimator object in the same time.",
          0x083b8a4f);
    // The image object only checks the NV21 sizes and views the buffer; its
    // gray form is a copy of the first ir_frame_rows lines.
    const imaget::ImagePtr image = imaget::makeImageFromRawImage(
        ir_frame_data, ir_frame_cols, ir_frame_rows, irawimage::FORMAT_YUV_NV21, true,
        "IRLivenessEstimator::estimateLiveness");
    const cv::Mat gray = image->getGray();
    return estimateLivenessImpl(sample, gray);
  });
}

IRLivenessEstimator* IRLivenessEstimator::create(const char* ini_file, std::int32_t overridden_count,
                                                 const char* const* overridden_keys, const double* overridden_values,
                                                 bool video_worker_owned) {
  LivenessIni ini =
      openLivenessIni(ini_file, {"IRLivenessEstimator", "ir_liveness_impl_name", 0xbee0ee40, 0x5c76ed07, true});
  const nyx::utils::OverridableConfig config(&ini.storage, overridden_count, overridden_keys, overridden_values);
  // A null result means no implementation matched the name read from the ini file.
  IRLivenessEstimator* estimator = makeIRLivenessUnit(ini.impl_name, config, ini.data_root, video_worker_owned);
  if (estimator == nullptr)
    throw NYX_ERROR("error creating IRLivenessEstimator: wrong ir_liveness_impl_name", 0xe9d5151a);
  // The config holds a pointer to ini.storage, so the storage is released only once the estimator
  // has been built from it.
  ini.storage.release();
  return estimator;
}

}  // namespace lumivex
}  // namespace zorb
