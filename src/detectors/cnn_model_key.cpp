#include "detectors/cnn_model_key.hpp"

#include <cerrno>
#include <cstring>

#include "utils/error.hpp"

namespace nyx {
namespace detector {

void failModelOpen(const std::string& file_name, std::uint32_t code, const char* code_text) {
  const int error_number = errno;
  throw utils::rassert::Error(
      code, "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                file_name + ". System error description: " + std::strerror(error_number) +
                ". \"Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated Models` "
                "component was selected when installing the distribution. Alternatively, you can re-download or "
                "reinstall Osprane.\") Error code: " +
                code_text + ".");
}

}  // namespace detector
}  // namespace nyx
