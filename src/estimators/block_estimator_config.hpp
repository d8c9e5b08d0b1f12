#pragma once
// The block configuration Context of the block-backed estimators: the model
// path, the two switches (exactly "true" is on) and the ONNX Runtime
// directory (the ini's, else the one the service recorded, else none).
#include <string>

#include "data/context.hpp"

namespace zorb {
namespace lumivex {

void putBlockModel(nyx::data::context::v2::Context& config, const std::string& model_path, const std::string& use_cuda,
                   const std::string& use_legacy);

void putOnnxRuntimeDirectory(nyx::data::context::v2::Context& config, const std::string& onnx_dir);

}  // namespace lumivex
}  // namespace zorb
