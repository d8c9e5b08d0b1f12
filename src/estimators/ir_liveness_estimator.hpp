#pragma once
// Infrared liveness: judges a face sample against the matching frame of an
// infrared camera. estimateLiveness takes the frame as NV21 bytes and hands
// its luminance plane (rows x cols bytes; the chroma rows are never read) to
// estimateLivenessImpl, under the same guard and wrapping (0x92633481) as the
// depth estimators.
#include <atomic>
#include <cstdint>

#include <opencv2/core.hpp>

#include "estimators/liveness_types.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

class IRLivenessEstimatorImpl : public apiObject {};

class IRLivenessEstimator : public IRLivenessEstimatorImpl {
 public:
  // Builds the implementation named by ir_liveness_impl_name; never null.
  static IRLivenessEstimator* create(const char* ini_file, std::int32_t overridden_count,
                                     const char* const* overridden_keys, const double* overridden_values,
                                     bool video_worker_owned);

  ~IRLivenessEstimator() override;

  // ir_data_stride_in_bytes is not read. The wrap code is the depth
  // estimator's.
  static constexpr std::uint32_t kEstimateLivenessWrapCode = 0x92633481;
  virtual std::int32_t estimateLiveness(const apiObject* sample, std::int32_t ir_frame_rows,
                                        std::int32_t ir_frame_cols, const unsigned char* ir_frame_data,
                                        std::int32_t ir_data_stride_in_bytes, apiException** out_exception);

  virtual std::int32_t estimateLivenessImpl(const apiObject* sample, const cv::Mat& ir_image) = 0;

  bool videoWorkerOwned() const { return _video_worker_owned; }

 protected:
  explicit IRLivenessEstimator(bool video_worker_owned) : _video_worker_owned(video_worker_owned) {}

 private:
  std::atomic<bool> _busy{false};
  const bool _video_worker_owned;
};

}  // namespace lumivex
}  // namespace zorb
