#pragma once
// What the liveness estimators share: the verdict values, the depth input of
// the depth estimators, the face sample behind a handle, and the busy flag
// that refuses a second concurrent call on one estimator.
#include <atomic>
#include <cstdint>

#include <opencv2/core.hpp>

#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

enum LivenessVerdict : std::int32_t {
  NOT_ENOUGH_DATA = 0,
  REAL = 1,
  FAKE = 2,
  NOT_COMPUTED = 3,
  FACE_NOT_FULLY_FRAMED = 4,
  MULTIPLE_FACE_FRAMED = 5,
  FACE_TURNED_RIGHT = 6,
  FACE_TURNED_LEFT = 7,
  FACE_TURNED_UP = 8,
  FACE_TURNED_DOWN = 9,
  BAD_IMAGE_LIGHTING = 10,
  BAD_IMAGE_NOISE = 11,
  BAD_IMAGE_BLUR = 12,
  BAD_IMAGE_FLARE = 13,
};

// The depth input: a map of unsigned 16-bit depths (0: no measurement) over
// the caller's buffer, where it lies in the colour image, the depth camera's
// fields of view (degrees) and its depth unit.
struct DepthFrame {
  cv::Mat depth;
  float depth_map_2_image_offset_x = 0;
  float depth_map_2_image_offset_y = 0;
  float depth_map_2_image_scale_x = 0;
  float depth_map_2_image_scale_y = 0;
  float horizontal_fov = 0;
  float vertical_fov = 0;
  float depth_unit_in_millimeters = 0;
};

// The face sample a handle stands for; a null handle or another kind of
// object fails with 0x6001ae69 ("wrong sample").
const RawSample& livenessSample(const apiObject* sample);

// Holds an estimator's busy flag for one call: the constructor sets it, or
// fails with `message` (plain form, `code`) when it is already set, leaving
// it set for the call in progress; the destructor clears it.
class BusyGuard {
 public:
  BusyGuard(std::atomic<bool>& flag, const char* message, std::uint32_t code);
  ~BusyGuard() { _flag.store(false, std::memory_order_release); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::atomic<bool>& _flag;
};

}  // namespace lumivex
}  // namespace zorb
