/*
 * Holds the shared entry point of the depth liveness implementations and their factory.
 * estimateLiveness wraps the caller's 16-bit buffer as a cv::Mat without copying, fills a
 * DepthFrame with the mapping and camera parameters, and hands it to the virtual
 * estimateLivenessImpl inside wrapApiCall, which turns any thrown error into *out_exception.
 * create reads the ini file, applies the overridden keys and lets makeDepthLivenessUnit pick the
 * implementation by name.
 */
#include "estimators/depth_liveness_estimator.hpp"

#include <memory>

#include "estimators/liveness_ini.hpp"
#include "estimators/liveness_units.hpp"
#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

namespace {

// The depth matrix over the caller's buffer (not copied).
cv::Mat depthMatrix(std::int32_t rows, std::int32_t cols, const std::uint16_t* data, std::int32_t stride) {
  // A stride of 0 asks OpenCV for packed rows, so 640 columns give 1280 bytes per row; a single
  // row has no next row, so its stride is ignored even when negative.
  const std::size_t step = (stride == 0 || rows == 1) ? static_cast<std::size_t>(cv::Mat::AUTO_STEP) : static_cast<std::size_t>(stride);
  if (stride < 0 && rows != 1) throw cv::Exception(cv::Error::BadStep, "Step must be positive", "depthMatrix", __FILE__, __LINE__);
  // The Mat points into the caller's buffer, so the frame stays usable only during the
  // estimateLiveness call that built it.
  return cv::Mat(rows, cols, CV_16UC1, const_cast<std::uint16_t*>(data), step);
}

}  // namespace

DepthLivenessEstimator::~DepthLivenessEstimator() = default;

std::int32_t DepthLivenessEstimator::estimateLiveness(
    const apiObject* sample, std::int32_t depth_map_rows, std::int32_t depth_map_cols,
    const std::uint16_t* depth_data, std::int32_t depth_data_stride_in_bytes, float depth_map_2_image_offset_x,
    float depth_map_2_image_offset_y, float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
    float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters, apiException** out_exception) {
  return wrapApiCall<std::int32_t>(out_exception, kEstimateLivenessWrapCode, [&]() -> std::int32_t {
    // The unique_ptr keeps the guard alive, and the busy flag set, until the lambda returns.
    std::unique_ptr<BusyGuard> guard;
    if (!_video_worker_owned)
      guard = std::make_unique<BusyGuard>(
          _busy, "Estimation can't be runned in two threads by the same DepthLivenessEstimator object in the same time.",
          0xff90fe57);
    DepthFrame frame;
    frame.depth = depthMatrix(depth_map_rows, depth_map_cols, depth_data, depth_data_stride_in_bytes);
    frame.depth_map_2_image_offset_x = depth_map_2_image_offset_x;
    frame.depth_map_2_image_offset_y = depth_map_2_image_offset_y;
    frame.depth_map_2_image_scale_x = depth_map_2_image_scale_x;
    frame.depth_map_2_image_scale_y = depth_map_2_image_scale_y;
    frame.horizontal_fov = horizontal_fov;
    frame.vertical_fov = vertical_fov;
    frame.depth_unit_in_millimeters = depth_unit_in_millimeters;
    return estimateLivenessImpl(sample, frame);
  });
}

DepthLivenessEstimator* DepthLivenessEstimator::create(const char* ini_file, std::int32_t overridden_count,
                                                       const char* const* overridden_keys,
                                                       const double* overridden_values, bool video_worker_owned) {
  LivenessIni ini = openLivenessIni(
      ini_file, {"DepthLivenessEstimator", "depth_liveness_impl_name", 0xe2e45994, 0x0b974f35, true});
  // Overridden keys take the place of ini values when the implementation constructor reads its
  // settings.
  const nyx::utils::OverridableConfig config(&ini.storage, overridden_count, overridden_keys, overridden_values);
  DepthLivenessEstimator* estimator = makeDepthLivenessUnit(ini.impl_name, config, ini.data_root, video_worker_owned);
  if (estimator == nullptr)
    throw NYX_ERROR("error creating DepthLivenessEstimator: wrong depth_liveness_impl_name", 0xbac9c89e);
  // The storage is released only after construction, because the constructor reads its keys
  // through config, which points at it.
  ini.storage.release();
  return estimator;
}

}  // namespace lumivex
}  // namespace zorb
