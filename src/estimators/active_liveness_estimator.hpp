#pragma once
// Active (challenge-response) liveness over the frames of one tracked face: a
// processing block that judges every frame against the current request of a
// sequence of checks (Context "raw_sample", "happy" for a smile) and writes an
// ActiveLivenessResult under "active_liveness_result". Its result is held by
// value in a Context; two results in Contexts never compare equal.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "data/context.hpp"
#include "data/context_type_traits.hpp"
#include "estimators/blink_counter.hpp"
#include "estimators/head_rotation.hpp"
#include "estimators/threshold_tracker.hpp"
#include "modules/processing_block.hpp"

namespace zorb {
namespace lumivex {

class FaceAttributesEstimator;
class RawSample;

enum ActiveLivenessVerdict : std::int32_t {
  PASSED_ALL = 0,
  PASSED_CHECK = 1,
  FAILED = 2,
  AWAITING_ALIGNMENT = 3,
  IN_PROGRESS = 4,
};

class ActiveLivenessEstimator : public nyx::modules::ProcessingBlock {
 public:
  struct ActiveLivenessResult {
    std::int32_t verdict = 0;     // ActiveLivenessVerdict
    std::int32_t check_type = 0;  // check the verdict refers to, 0 where none
    float progress = 0.0f;        // fraction of the current check done, 0 to 1
  };

  // From the settings Context of readActiveLivenessConfig (with "sdk_path"
  // and "base_angle" added by the caller).
  explicit ActiveLivenessEstimator(const nyx::data::context::v2::Context& settings);
  ~ActiveLivenessEstimator() override;

  void process(nyx::data::context::v2::Context& frame) override;
  bool is_check_enabled(std::int32_t check_type) const;

  // Fixes the seed of the random check sequence (otherwise the monotonic
  // clock).
  void setSequenceSeed(std::uint32_t seed) { _seed = seed; }

  const std::vector<std::int32_t>& checksForUsing() const { return checks_for_using; }
  const std::vector<std::int32_t>& sequence() const { return _sequence; }
  // The angles in degrees as the checks see them: yaw mirrored by flip, roll
  // turned by the base angle.
  void normalizeAngles(double& yaw, double& pitch, double& roll) const;

 private:
  static std::unique_ptr<FaceAttributesEstimator> makeEyeOpennessEstimator(
      const nyx::data::context::v2::Context& settings);
  std::vector<std::int32_t> buildCheckSequence() const;
  void startCheck(const RawSample& sample);
  bool misaligned(const RawSample& sample) const;

  RotationChecker _rotation_checker;
  ThresholdTracker _threshold_tracker;
  std::unique_ptr<FaceAttributesEstimator> _eye_openness;
  BlinkCounter _blink_counter;
  bool _custom_order_flag = false;
  std::int32_t _max_frames = 0;
  std::vector<std::int32_t> _custom_order;
  std::vector<std::int32_t> checks_for_using;
  std::int32_t _check_count = 0;
  std::int32_t _yaw_threshold = 0;
  std::int32_t _pitch_threshold = 0;
  std::int32_t _align_angle = 0;
  float _blink_threshold = 0.0f;
  std::int32_t _blink_number = 0;
  float _perspective_threshold = 0.0f;
  float _smile_threshold = 0.0f;
  std::int32_t _base_angle = 0;
  bool _flip = false;
  bool _passed_all = false;
  bool _failed = false;
  bool _started = false;
  std::int32_t _sample_id = -1;
  std::int32_t _check_index = 0;
  std::int32_t _passed_count = 0;
  bool _awaiting_alignment = false;
  std::int32_t _frame_count = 0;
  std::vector<std::int32_t> _sequence;
  std::optional<std::uint32_t> _seed;
};

}  // namespace lumivex
}  // namespace zorb

template <>
struct nyx::data::context::v2::ContextValueComparable<
    zorb::lumivex::ActiveLivenessEstimator::ActiveLivenessResult> : std::false_type {};
