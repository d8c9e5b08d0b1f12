/*
 * Compares the keys the detector caches use to find shared cores, and builds the error thrown when
 * a model file cannot be opened.
 */
#include "detectors/cnn_model_key.hpp"

#include <cerrno>
#include <cstring>

#include "fitters/iris_fitter.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace detector {

bool cnnModelKeysEqual(const CnnModelKey& a, const CnnModelKey& b) {
  // Paths and key ids compare as exact strings; settings count as equal whenever
  // inferenceSettingsCacheEqual says so.
  return a.path == b.path && a.key_id == b.key_id && fitter::inferenceSettingsCacheEqual(a.settings, b.settings);
}

bool retinafaceModelKeysEqual(const RetinafaceModelKey& a, const RetinafaceModelKey& b) {
  return cnnModelKeysEqual(a, b) && a.instance_number == b.instance_number;
}

void failModelOpen(const std::string& file_name, std::uint32_t code, const char* code_text, bool with_hint) {
  // errno is read first, before the string building below makes library calls that may change it.
  const int error_number = errno;
  const std::string hint =
      with_hint ? std::string("Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated Models` "
                              "component was selected when installing the distribution. Alternatively, you can "
                              "re-download or reinstall Osprane.")
                : std::string();
  // The message reads as a failed file.is_open() assertion naming the file, the system error text,
  // the quoted hint and the code text.
  throw utils::rassert::Error(
      code, "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                file_name + ". System error description: " + nyx::utils::systemErrorText(error_number) +
                ". \"" + hint + "\") Error code: " +
                code_text + ".");
}

}  // namespace detector
}  // namespace nyx
