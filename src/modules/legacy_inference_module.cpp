#include "modules/legacy_inference_module.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace nyx {
namespace modules {
namespace legacy_inference {

using nyx::data::context::v2::Context;

std::shared_ptr<unsigned char> runSession(nyx::inference::ProcessingServer& server, const Context& working) {
  const std::vector<std::vector<std::int64_t>>& shapes = server.inputShapes();
  std::shared_ptr<nyx::inference::InferenceSession> session = server.legacyAccessToInferSession();
  const std::vector<bool>& dynamic = session->dynamicInputs();

  const Context& inputs = working.at("objects@input");
  const std::size_t n = std::min(shapes.size(), inputs.size());
  std::vector<void*> addresses;
  addresses.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Context& entry = inputs[static_cast<std::int64_t>(i)];
    unsigned long batch = 1;
    if (entry.isMap() && entry.contains("batch_size")) batch = entry["batch_size"].get<unsigned long>();
    if (i < dynamic.size() && dynamic[i]) {
      session->setInputDimension(i, static_cast<std::int64_t>(batch));
    } else if (batch > 1) {
      throw std::runtime_error("model input type is static but requested dynamic batch");
    }
    addresses.push_back(entry["input_ptr"].get<std::shared_ptr<unsigned char>>().get());
  }
  return session->infer(std::move(addresses));
}

void eraseNetworkInput(Context& working) { working.erase("objects@input"); }

}  // namespace legacy_inference
}  // namespace modules
}  // namespace nyx
