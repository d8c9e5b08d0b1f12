/*
 * Builds inference settings records, each new one taking a distinct id from a shared counter, and
 * fills them from a configuration where absent optional keys keep the defaults.
 */
#include "utils/inference_settings.hpp"

#include <atomic>

#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

namespace nyx {
namespace utils {

namespace {
// Atomic so that records built on several threads at once still get
// distinct ids.
std::atomic<std::int32_t> g_settings_counter{0};
}  // namespace

// Relaxed order suffices because only the returned ids need to differ.
InferenceSettings::InferenceSettings()
    : settings_id(g_settings_counter.fetch_add(1, std::memory_order_relaxed)) {}

InferenceSettings readInferenceSettings(const OverridableConfig& config) {
  InferenceSettings settings;
  // A present num_threads must be positive; an absent one keeps 1.
  if (!config.isEmpty("num_threads")) {
    const int num_threads = config.getInt("num_threads");
    NYX_ASSERT_D(num_threads > 0, 0x4e38771c, "num_threads must be a greater than 0" << " " << "");
    settings.num_threads = num_threads;
  }
  settings.use_advanced_multithreading = config.getInt("use_advanced_multithreading") != 0;
  settings.use_legacy = config.getInt("use_legacy") != 0;
  settings.use_cuda = config.getInt("use_cuda") != 0;
  // gpu_index stays 0 unless CUDA is selected.
  if (settings.use_cuda) settings.gpu_index = config.getInt("gpu_index");
  settings.path_to_lib_dir = config.getString("path_to_lib_dir");
  // Any non-zero value becomes 1, so 5 selects mode 1.
  settings.execution_mode = config.getInt("execution_mode") != 0 ? 1 : 0;
  if (!config.isEmpty("inter_op_num_threads")) settings.inter_op_num_threads = config.getInt("inter_op_num_threads");
  return settings;
}

// Wraps the file in a configuration so that the same keys and rules apply.
InferenceSettings readInferenceSettings(const cv::FileStorage& storage) {
  const OverridableConfig config(&storage);
  return readInferenceSettings(config);
}

}  // namespace utils
}  // namespace nyx
