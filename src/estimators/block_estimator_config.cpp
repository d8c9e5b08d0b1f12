/*
 * Writes a block model's settings into a configuration Context. A switch is on only for the exact
 * text "true", so "True", "1" or an empty value are off.
 */
#include "estimators/block_estimator_config.hpp"

#include "inference/adapter_onnx.hpp"

namespace zorb {
namespace lumivex {

void putBlockModel(nyx::data::context::v2::Context& config, const std::string& model_path, const std::string& use_cuda,
                   const std::string& use_legacy) {
  config["model_path"] = model_path;
  config["use_cuda"] = use_cuda == "true";
  config["use_legacy"] = use_legacy == "true";
}

void putOnnxRuntimeDirectory(nyx::data::context::v2::Context& config, const std::string& onnx_dir) {
  const std::string directory = !onnx_dir.empty() ? onnx_dir : nyx::cnn::onnxLibraryDirectory();
  // When neither the ini directory nor a recorded one exists, no library_path key is written.
  if (!directory.empty()) config["ONNXRuntime"]["library_path"] = directory;
}

}  // namespace lumivex
}  // namespace zorb
