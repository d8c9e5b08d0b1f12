#pragma once
// How the network back ends run a model: thread counts, CUDA device, ONNX
// Runtime options, the library directory of run-time back ends. One record
// for every subsystem; copies keep every field, settings_id included.

#include <cstdint>
#include <limits>
#include <string>

namespace cv {
class FileStorage;
}  // namespace cv

namespace nyx {
namespace utils {

class OverridableConfig;

struct InferenceSettings {
  // A new record takes the next value of the process-wide settings counter
  // as its settings_id; copies keep their source's id.
  InferenceSettings();
  InferenceSettings(const InferenceSettings&) = default;
  InferenceSettings& operator=(const InferenceSettings&) = default;
  InferenceSettings(InferenceSettings&&) = default;
  InferenceSettings& operator=(InferenceSettings&&) = default;

  // Appended by the CNN detector loaders to their model file path.
  std::string model_path_suffix;
  // Allows the convolution layers' fast (Winograd) strategy.
  bool mfa_enabled = true;
  // Intra-operator threads (ONNX Runtime, TFLite interpreter); at least 1.
  std::int32_t num_threads = 1;
  // Makes the BLF detector read its score block first.
  bool force_scores_first = false;
  // Selects the GPU forms of the recognizer model parts (their own expected
  // hashes); no configuration key sets it.
  bool gpu_models = false;
  bool use_cuda = false;
  // Carried with its default; read by the back-end components that define it.
  bool reserved_flag_6 = false;
  // The legacy ONNX Runtime library and its older CUDA provider call.
  bool use_legacy = false;
  // CUDA device, read only when use_cuda is set.
  std::int32_t gpu_index = 0;
  // Handed unchanged to the ONNX Runtime CUDA provider options.
  std::int32_t arena_extend_strategy = 0;
  std::int32_t cudnn_conv_algo_search = 0;
  std::int32_t do_copy_in_default_stream = 1;
  std::uint64_t gpu_mem_limit = std::numeric_limits<std::uint64_t>::max();
  // Switched on by the recognizer part builders in their settings copy; no
  // configuration key clears it.
  bool gpu_flag = true;
  // Carried with its default; read by the components that define it.
  bool reserved_flag_14 = false;
  // Back-end name.
  std::string backend = "gl";
  // Library path of the run-time back end when not empty.
  std::string path_to_lib_dir;
  // ONNX Runtime execution mode: 0 sequential, 1 parallel.
  std::int32_t execution_mode = 0;
  // Inter-operator threads.
  std::int32_t inter_op_num_threads = 1;
  // Process-wide counter value taken at construction.
  std::int32_t settings_id;
  // Advanced multithreading (per-record networks); a new record has it on,
  // a record read from a configuration has it off unless the key
  // use_advanced_multithreading is non-zero.
  bool use_advanced_multithreading = true;
};

// Reads num_threads (must be > 0 when present: 0x4e38771c),
// use_advanced_multithreading, use_legacy, use_cuda, gpu_index (only with
// use_cuda), path_to_lib_dir, execution_mode (non-zero gives 1) and
// inter_op_num_threads over a new record. Numeric keys honour overrides.
InferenceSettings readInferenceSettings(const OverridableConfig& config);
// The same over the file alone.
InferenceSettings readInferenceSettings(const cv::FileStorage& storage);

}  // namespace utils
}  // namespace nyx
