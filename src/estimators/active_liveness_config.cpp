/*
 * Reads the active liveness ini file into a settings Context. The file is opened through
 * openConfigFile and wrapped in an OverridableConfig holding the caller's overrides. The seven
 * check keys are read in table order and turned into flags and an optional order list. The
 * frame-wait, eye-configuration and count settings are then validated and the thresholds copied.
 * StorageCloser releases the file on every exit, including throws.
 */
#include "estimators/active_liveness_config.hpp"

#include <vector>

#include <opencv2/core.hpp>

#include "utils/coded_assertion.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

namespace {

// Order positions beyond this are refused before the order list is sized.
constexpr std::int64_t kMaxOrderPosition = 1024;

// Pairs a config key with the check type that liveness_order records for it.
struct CheckKey {
  const char* name;
  std::int32_t type;
};

// In ascending byte order of the names.
constexpr CheckKey kCheckKeys[] = {
    {"check_blink", BLINK},         {"check_perspective", PERSPECTIVE}, {"check_smile", SMILE},
    {"check_turn_down", TURN_DOWN}, {"check_turn_left", TURN_LEFT},     {"check_turn_right", TURN_RIGHT},
    {"check_turn_up", TURN_UP},
};

// Releases the storage when the function leaves. Any exception is swallowed, so the destructor
// cannot terminate the program while another throw is unwinding.
struct StorageCloser {
  cv::FileStorage& storage;
  ~StorageCloser() {
    try {
      storage.release();
    } catch (...) {
    }
  }
};

}  // namespace

nyx::data::context::v2::Context readActiveLivenessConfig(const std::string& ini_file, int overridden_count,
                                                          const char* const* overridden_keys,
                                                          const double* overridden_values) {
  using nyx::utils::assertionError;
  if (ini_file.empty())
    throw assertionError("ini_file.size()", 0xfef281a5,
                         "error creating ActiveLivenessEstimator: got NULL instead of file path ");
  cv::FileStorage storage;
  StorageCloser closer{storage};
  const std::string why_not = nyx::utils::openConfigFile(storage, ini_file);
  if (!storage.isOpened())
    throw assertionError("file_storage.isOpened()", 0xe6f18572,
                         "error creating ActiveLivenessEstimator: ini file '" + ini_file +
                             "' not opened. System error description: " + why_not + " ");

  const nyx::utils::OverridableConfig config(&storage, overridden_count, overridden_keys, overridden_values);
  nyx::data::context::v2::Context context;

  std::vector<std::int32_t> order;
  // A positive value enables a check without placing it in the order, and zero disables it. A
  // value of -k enables it at position k: check_blink = -2 with check_smile = -1 gives
  // liveness_order [1, 2], that is SMILE then BLINK.
  for (const CheckKey& key : kCheckKeys) {
    const std::int64_t value = config.getInt(key.name);
    context[key.name] = value != 0;
    if (value < 0) {
      const std::int64_t position = -value;
      if (position > kMaxOrderPosition)
        throw assertionError(std::string("order position of ") + key.name + " <= 1024", 0x3d6a90b1, " ");
      // Positions no key names stay 0, which matches no check type. If two keys share a position,
      // the one later in the table wins.
      if (order.size() < static_cast<std::size_t>(position)) order.resize(static_cast<std::size_t>(position), 0);
      order[static_cast<std::size_t>(position - 1)] = key.type;
    }
  }
  // Both keys are written only when some check value was negative; otherwise the context has
  // neither.
  if (!order.empty()) {
    context["custom_order"] = true;
    context["liveness_order"] = std::move(order);
  }

  const std::int32_t max_frames_wait = config.getInt("max_frames_wait");
  if (max_frames_wait < 1) throw assertionError("config.getInt(\"max_frames_wait\") > 0", 0x2fb5c6cf, " ");
  context["max_frames_wait"] = max_frames_wait;

  const std::string eyes_config = config.getString("eyes_openness_estimator_config");
  context["eyes_openness_estimator_config"] = eyes_config;
  if (eyes_config.empty())
    throw assertionError("config.getString(\"eyes_openness_estimator_config\").size() > 0", 0xf78fc041, " ");

  const std::int32_t check_count = config.getInt("check_count");
  context["liveness_check_count"] = check_count;
  if (check_count < 1)
    throw assertionError("context.at(\"liveness_check_count\").get<int>() > 0", 0x57b8fdc9, " ");

  // The remaining values are copied without range checks, and the integer ones are narrowed to 32
  // bits.
  context["rotation_allowed_angle"] = config.getDouble("rotation_allowed_angle");
  context["reject_allowed_angle"] = config.getDouble("reject_allowed_angle");
  context["rotation_yaw_threshold"] = static_cast<std::int32_t>(config.getInt("rotation_yaw_threshold"));
  context["rotation_pitch_threshold"] = static_cast<std::int32_t>(config.getInt("rotation_pitch_threshold"));
  context["face_align_angle"] = static_cast<std::int32_t>(config.getInt("face_align_angle"));
  context["blinks_threshold"] = config.getDouble("blinks_threshold");
  context["blinks_number"] = static_cast<std::int32_t>(config.getInt("blinks_number"));
  context["perspective_threshold"] = config.getDouble("perspective_threshold");
  context["emotion_threshold_smile"] = config.getDouble("emotion_threshold_smile");
  context["apply_horizontal_flip"] = static_cast<std::int32_t>(config.getInt("apply_horizontal_flip"));
  return context;
}

}  // namespace lumivex
}  // namespace zorb
