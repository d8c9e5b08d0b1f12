#pragma once
// Depth liveness: judges a face sample against the matching depth map of a
// depth camera. estimateLiveness is the one public operation of every
// implementation: it refuses a second concurrent call (unless the estimator
// belongs to a video worker, which calls estimateLivenessImpl itself), wraps
// the caller's buffer as a DepthFrame and turns failures into exception
// objects (wrap code 0x92633481).
#include <atomic>
#include <cstdint>

#include "estimators/liveness_types.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

class DepthLivenessEstimatorImpl : public apiObject {};

class DepthLivenessEstimator : public DepthLivenessEstimatorImpl {
 public:
  // Builds the implementation named by depth_liveness_impl_name; never null.
  static DepthLivenessEstimator* create(const char* ini_file, std::int32_t overridden_count,
                                        const char* const* overridden_keys, const double* overridden_values,
                                        bool video_worker_owned);

  ~DepthLivenessEstimator() override;

  // A stride of 0 means packed rows; with one row the stride is not used.
  // Returns the verdict, or 0 with the failure in *out_exception.
  static constexpr std::uint32_t kEstimateLivenessWrapCode = 0x92633481;
  virtual std::int32_t estimateLiveness(const apiObject* sample, std::int32_t depth_map_rows,
                                        std::int32_t depth_map_cols, const std::uint16_t* depth_data,
                                        std::int32_t depth_data_stride_in_bytes,
                                        float depth_map_2_image_offset_x, float depth_map_2_image_offset_y,
                                        float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
                                        float horizontal_fov, float vertical_fov,
                                        float depth_unit_in_millimeters, apiException** out_exception);

  virtual std::int32_t estimateLivenessImpl(const apiObject* sample, const DepthFrame& frame) = 0;

  bool videoWorkerOwned() const { return _video_worker_owned; }

 protected:
  explicit DepthLivenessEstimator(bool video_worker_owned) : _video_worker_owned(video_worker_owned) {}

 private:
  std::atomic<bool> _busy{false};
  const bool _video_worker_owned;
};

}  // namespace lumivex
}  // namespace zorb
