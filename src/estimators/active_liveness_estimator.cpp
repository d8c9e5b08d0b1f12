/*
 * Runs an active (challenge-response) liveness test over the frames of one face. The constructor
 * reads the settings and builds the eye-openness estimator. On the first frame, or on a new sample
 * id, process builds the check sequence and starts the check at the current index. Every frame
 * then has to pass four stages in order: the latched pass or fail states, the frame budget, the
 * wait for a straight face, and the tracker of the current check. The tracker's state then moves
 * _check_index and _passed_count on or rewinds them, and every exit writes one result into the
 * frame.
 */
#include "estimators/active_liveness_estimator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "estimators/active_liveness_config.hpp"
#include "estimators/face_attributes_estimator.hpp"
#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"
#include "utils/coded_assertion.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using nyx::data::context::v2::getRetypedContextValue;

namespace {

// Re-throws the block's pending error as a new apiException with the same code and message. When
// no error is pending, it does nothing.
void throwLastError(const nyx::OSPKProcessingBlock& block) {
  if (const apiException* error = block.peekLastError()) throw apiException(error->code, error->message);
}

// Each exit of process ends here, so the frame always carries exactly one result. A later call
// overwrites the value stored under the key.
void writeResult(Context& frame, std::int32_t verdict, std::int32_t check_type, float progress) {
  ActiveLivenessEstimator::ActiveLivenessResult result;
  result.verdict = verdict;
  result.check_type = check_type;
  result.progress = progress;
  frame["active_liveness_result"] = result;
}

}  // namespace

// _eye_openness is built in the initializer list. Because of that, a missing estimator config
// throws before any other setting is read.
ActiveLivenessEstimator::ActiveLivenessEstimator(const Context& settings)
    : _rotation_checker(getRetypedContextValue<double>(settings, "reject_allowed_angle", 0.0),
                        getRetypedContextValue<double>(settings, "rotation_allowed_angle", 0.0)),
      _eye_openness(makeEyeOpennessEstimator(settings)) {
  _threshold_tracker.reset();
  _blink_counter.reset();
  _base_angle = getContextValue<std::int32_t>(settings, "base_angle", 0);
  _custom_order_flag = getContextValue<bool>(settings, "custom_order", false);
  // Unlike the other settings, "max_frames_wait" has no default.
  _max_frames = settings.at("max_frames_wait").get<std::int32_t>();
  // A custom order is used exactly as given, repeats included, and the check count is its length.
  // The entries are not checked against the known check types.
  if (_custom_order_flag) {
    if (!settings.contains("liveness_order"))
      throw nyx::utils::rassert::Error(0x87d5441c, "Assertion failed (), error code: 0x87d5441c.");
    for (std::int32_t type : settings.at("liveness_order").get<std::vector<std::int32_t>>())
      _custom_order.push_back(type);
    checks_for_using = _custom_order;
    _check_count = static_cast<std::int32_t>(_custom_order.size());
  } else {
    // Each enabled flag appends its type in table order. For example, check_blink and
    // check_turn_left give {BLINK, TURN_LEFT}.
    static const struct {
      const char* key;
      std::int32_t type;
    } keys[] = {{"check_smile", SMILE},         {"check_blink", BLINK},          {"check_turn_up", TURN_UP},
                {"check_turn_down", TURN_DOWN}, {"check_turn_right", TURN_RIGHT}, {"check_turn_left", TURN_LEFT},
                {"check_perspective", PERSPECTIVE}};
    for (const auto& k : keys)
      if (getContextValue<bool>(settings, k.key, false)) checks_for_using.push_back(k.type);
    if (checks_for_using.empty())
      throw nyx::utils::assertionError("!checks_for_using.empty()", 0x7529350f,
                                       "No active liveness checks selected (select them in xml config) ");
    // The check count comes from the settings only in random mode; there it may be smaller or
    // larger than the number of enabled checks.
    _check_count = getRetypedContextValue<std::int32_t>(settings, "liveness_check_count", 3);
  }
  // Integer thresholds below 1 fall back to their defaults. For example, a rotation_yaw_threshold
  // of -5 becomes 40.
  _yaw_threshold = getRetypedContextValue<std::int32_t>(settings, "rotation_yaw_threshold", 40);
  if (_yaw_threshold < 1) _yaw_threshold = 40;
  _pitch_threshold = getRetypedContextValue<std::int32_t>(settings, "rotation_pitch_threshold", 20);
  if (_pitch_threshold < 1) _pitch_threshold = 20;
  _align_angle = getRetypedContextValue<std::int32_t>(settings, "face_align_angle", 10);
  if (_align_angle < 1) _align_angle = 10;
  // The float thresholds and the blink number are replaced only when they are exactly zero, so
  // negative values are kept.
  _blink_threshold = getRetypedContextValue<float>(settings, "blinks_threshold", 0.3f);
  if (_blink_threshold == 0.0f) _blink_threshold = 0.3f;
  _blink_number = getRetypedContextValue<std::int32_t>(settings, "blinks_number", 2);
  if (_blink_number == 0) _blink_number = 2;
  _perspective_threshold = getRetypedContextValue<float>(settings, "perspective_threshold", 0.1f);
  if (_perspective_threshold == 0.0f) _perspective_threshold = 0.1f;
  _smile_threshold = getRetypedContextValue<float>(settings, "emotion_threshold_smile", 0.9f);
  if (_smile_threshold == 0.0f) _smile_threshold = 0.9f;
  // The flip is on only for the value 1; a value of 2 leaves it off.
  _flip = getRetypedContextValue<std::int32_t>(settings, "apply_horizontal_flip", 0) == 1;
}

ActiveLivenessEstimator::~ActiveLivenessEstimator() = default;

// The estimator config is joined to the SDK path with a "/" between them. For example, "/opt/sdk"
// and "eyes.xml" give "/opt/sdk/eyes.xml". Any error the new block reports is thrown at once.
std::unique_ptr<FaceAttributesEstimator> ActiveLivenessEstimator::makeEyeOpennessEstimator(const Context& settings) {
  if (!settings.isMap()) throw std::runtime_error("count() is not applicable for the called Context");
  if (!settings.contains("eyes_openness_estimator_config"))
    throw nyx::utils::rassert::Error(0x864da4cf, "Assertion failed, error code: 0x864da4cf.");
  const std::string sdk_path = settings.at("sdk_path").get<std::string>();
  const std::string config = settings.at("eyes_openness_estimator_config").get<std::string>();
  Context estimator_config;
  estimator_config["config"] = sdk_path + "/" + config;
  auto estimator = std::make_unique<FaceAttributesEstimator>(estimator_config);
  throwLastError(*estimator);
  return estimator;
}

// This is a linear search of the enabled list, which in custom mode is the custom order.
bool ActiveLivenessEstimator::is_check_enabled(std::int32_t check_type) const {
  return std::find(checks_for_using.begin(), checks_for_using.end(), check_type) != checks_for_using.end();
}

// In random mode, the seed is either the one set by setSequenceSeed or the monotonic clock in
// nanoseconds cut to 32 bits. A fixed seed makes the sequence repeatable.
std::vector<std::int32_t> ActiveLivenessEstimator::buildCheckSequence() const {
  if (_custom_order_flag) return _custom_order;
  std::vector<std::int32_t> sequence;
  const std::size_t n = checks_for_using.size();
  // With no enabled checks or a count below 1, the sequence is empty.
  if (n == 0 || _check_count < 1) return sequence;
  const std::uint32_t seed =
      _seed ? *_seed
            : static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count()));
  std::mt19937 engine(seed);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  const std::size_t count = static_cast<std::size_t>(_check_count);
  while (sequence.size() < count) {
    const std::int32_t check = checks_for_using[pick(engine)];
    // When there are fewer enabled checks than the count, checks may repeat but never twice in a
    // row, unless only one check is enabled. For example, {SMILE, BLINK} with a count of 3 can
    // give SMILE, BLINK, SMILE. Otherwise the picks are all distinct.
    if (n < count) {
      if (sequence.empty() || (check != sequence.back() && _check_count > 1) || n == 1) sequence.push_back(check);
    } else if (std::find(sequence.begin(), sequence.end(), check) == sequence.end()) {
      sequence.push_back(check);
    }
  }
  return sequence;
}

// Pitch is never changed. For base angles 1 to 3, roll is first turned by -90, +90 or 0, then
// moved by 180 toward zero. For example, base 2 and roll -100 give -10 and then 170.
void ActiveLivenessEstimator::normalizeAngles(double& yaw, double& /*pitch*/, double& roll) const {
  if (_flip) yaw = -yaw;
  if (_base_angle >= 1 && _base_angle <= 3) {
    if (_base_angle == 1) roll -= 90;
    if (_base_angle == 2) roll += 90;
    roll = roll > 0 ? roll - 180 : roll + 180;
  }
}

// A pose is misaligned when any normalized angle is strictly beyond _align_angle. For example,
// with a limit of 10, a yaw of 10 counts as aligned and a yaw of 10.5 does not.
bool ActiveLivenessEstimator::misaligned(const RawSample& sample) const {
  double yaw = sample._yaw, pitch = sample._pitch, roll = sample._roll;
  normalizeAngles(yaw, pitch, roll);
  return std::fabs(yaw) > _align_angle || std::fabs(pitch) > _align_angle || std::fabs(roll) > _align_angle;
}

// The current normalized pose is the baseline of rotation checks, and a crooked pose sets the
// alignment wait. This method never clears that wait; only process does. An index outside the
// sequence starts no tracker, but the frame count is still reset.
void ActiveLivenessEstimator::startCheck(const RawSample& sample) {
  double yaw = sample._yaw, pitch = sample._pitch, roll = sample._roll;
  normalizeAngles(yaw, pitch, roll);
  if (std::fabs(yaw) > _align_angle || std::fabs(pitch) > _align_angle || std::fabs(roll) > _align_angle)
    _awaiting_alignment = true;
  _frame_count = 0;
  if (_check_index < 0 || static_cast<std::size_t>(_check_index) >= _sequence.size()) return;
  const float y = static_cast<float>(yaw), p = static_cast<float>(pitch), r = static_cast<float>(roll);
  switch (_sequence[static_cast<std::size_t>(_check_index)]) {
    case TURN_UP:
      // Up and down aim at plus and minus the pitch threshold. Right and left aim at minus and
      // plus the yaw threshold.
      _rotation_checker.start(y, p, r, 0, static_cast<float>(_pitch_threshold), 0);
      break;
    case TURN_DOWN:
      _rotation_checker.start(y, p, r, 0, static_cast<float>(-_pitch_threshold), 0);
      break;
    case TURN_RIGHT:
      _rotation_checker.start(y, p, r, static_cast<float>(-_yaw_threshold), 0, 0);
      break;
    case TURN_LEFT:
      _rotation_checker.start(y, p, r, static_cast<float>(_yaw_threshold), 0, 0);
      break;
    case BLINK:
      _blink_counter.start(_blink_number, _blink_threshold);
      break;
    case SMILE:
      // The smile and perspective checks share one threshold tracker, each with the frame budget
      // as its window.
      _threshold_tracker.start(_max_frames, _smile_threshold);
      break;
    case PERSPECTIVE:
      _threshold_tracker.start(_max_frames, _perspective_threshold);
      break;
    default:
      break;
  }
}

void ActiveLivenessEstimator::process(Context& frame) {
  const Context& input = frame;
  const RawSample sample = input.at("raw_sample").get<RawSample>();
  // A new sample id rebuilds the sequence and restarts the check at the current index. The pass
  // and fail latches and the counters are kept.
  if (sample._id != _sample_id) _started = false;
  if (!_started) {
    _sample_id = sample._id;
    _sequence = buildCheckSequence();
    _started = true;
    startCheck(sample);
  }
  // Once latched, a pass or fail is reported on every later frame without counting any frames.
  if (_passed_all) return writeResult(frame, PASSED_ALL, 0, 1.0f);
  if (_failed) return writeResult(frame, FAILED, 0, 0.0f);
  // The counter saturates instead of overflowing. It is reset only by startCheck or when a check
  // ends, so frames spent waiting for alignment count against the budget. For example, with a
  // budget of 100, the 100th frame fails.
  if (_frame_count < INT32_MAX) ++_frame_count;
  if (_frame_count >= _max_frames) return writeResult(frame, FAILED, 0, 0.0f);
  // An empty sequence (a custom order or check count of none) runs no check.
  const std::int32_t t = _check_index >= 0 && static_cast<std::size_t>(_check_index) < _sequence.size()
                             ? _sequence[static_cast<std::size_t>(_check_index)]
                             : 0;
  // While the face is crooked, the frame reports the pending check with progress 0. Once it is
  // straight, the check restarts with this pose as its baseline.
  if (_awaiting_alignment) {
    if (misaligned(sample)) return writeResult(frame, AWAITING_ALIGNMENT, t, 0.0f);
    startCheck(sample);
    _awaiting_alignment = false;
  }
  // For every tracker, 2 in first means passed, 0 means failed, and any other value means still
  // running. Second holds the progress.
  std::pair<std::int32_t, float> state;
  switch (t) {
    case SMILE: {
      // The smile progress is the tracker value without its sign, read from the "happy" score.
      state = _threshold_tracker.update(input.at("happy").get<float>());
      state.second = std::fabs(state.second);
      break;
    }
    case BLINK: {
      // The eye estimator runs on this same frame and is read through the left and right scores it
      // leaves there.
      _eye_openness->process(frame);
      throwLastError(*_eye_openness);
      state = _blink_counter.update(input.at("eye_openness_left_score").get<float>(),
                                    input.at("eye_openness_right_score").get<float>());
      break;
    }
    case TURN_UP:
    case TURN_DOWN:
    case TURN_RIGHT:
    case TURN_LEFT: {
      double yaw = sample._yaw, pitch = sample._pitch, roll = sample._roll;
      normalizeAngles(yaw, pitch, roll);
      state = _rotation_checker.update(static_cast<float>(yaw), static_cast<float>(pitch), static_cast<float>(roll));
      break;
    }
    case PERSPECTIVE: {
      const std::vector<cv::Point2d> points = sample._keypoints.getPoints2D();
      // The keypoint list must hold at least 21 points, because the check reads indices 3, 20, 12
      // and 16.
      if (points.size() < 21)
        throw nyx::utils::assertionError("points.size() >= 21", 0x5c0e7a13,
                                         "the perspective check needs 21 key points ");
      const auto distance = [&](int a, int b) {
        const float dx = static_cast<float>(points[a].x) - static_cast<float>(points[b].x);
        const float dy = static_cast<float>(points[a].y) - static_cast<float>(points[b].y);
        return std::sqrt(static_cast<double>(dx * dx + dy * dy));
      };
      const double d1 = distance(3, 20), d2 = distance(12, 16);
      // The value is 1 minus the ratio of the 12-16 distance to the 3-20 distance. For example,
      // distances of 80 and 100 give 0.2.
      const float v = 1.0f - static_cast<float>(d2 / d1);
      state = _threshold_tracker.update(v);
      state.second = std::fabs(state.second);
      break;
    }
    default:
      // A zero or unknown type has no tracker, so it reports IN_PROGRESS until the frame budget
      // ends it.
      return writeResult(frame, IN_PROGRESS, t, 0.0f);
  }
  float progress = state.second;
  // A NaN progress is shown as 1, and the result is then clamped to between 0 and 1. For example,
  // -0.3 becomes 0 and 1.4 becomes 1.
  if (std::isnan(progress)) progress = 1.0f;
  progress = std::min(1.0f, std::max(0.0f, progress));
  // After a pass, the index and count advance. Reaching the check count latches PASSED_ALL.
  // Otherwise the alignment wait is set, so the next straight frame starts the next check through
  // startCheck.
  if (state.first == 2) {
    ++_check_index;
    ++_passed_count;
    if (_passed_count == _check_count) {
      _passed_all = true;
      return writeResult(frame, PASSED_ALL, t, progress);
    }
    _awaiting_alignment = true;
    _frame_count = 0;
    return writeResult(frame, PASSED_CHECK, t, progress);
  }
  // A failure latches _failed and rewinds the index and count, so each later frame returns FAILED
  // at the latch check.
  if (state.first == 0) {
    _failed = true;
    _check_index = 0;
    _passed_count = 0;
    _awaiting_alignment = true;
    _frame_count = 0;
    return writeResult(frame, FAILED, t, progress);
  }
  writeResult(frame, IN_PROGRESS, t, progress);
}

}  // namespace lumivex
}  // namespace zorb
