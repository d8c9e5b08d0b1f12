/*
 * Runs one synchronous model pass for LegacyInferenceModule. runSession reads the per-input maps
 * that a block's preprocess left under "objects@input". For each input it sets the batch on
 * dynamic inputs and checks the buffer's byte count against what the session will read. It then
 * hands the raw addresses to the session's infer call. The entries' shared pointers stay in the
 * working Context while infer runs, and eraseNetworkInput drops them afterwards.
 */
#include "modules/legacy_inference_module.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "data/image_blob.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {
namespace legacy_inference {

using nyx::data::context::v2::Context;

namespace {

// Largest batch_size accepted for a dynamic input (2^20); a larger one fails with the library
// error before the session's dimension is touched.
constexpr unsigned long kMaxBatch = 1UL << 20;

// The byte count written beside the buffer, else the one the buffer's own
// deleter records; a buffer of unknown size is refused.
std::size_t recordedInputBytes(const Context& entry, const std::shared_ptr<unsigned char>& input) {
  // An explicit "input_bytes" wins even when the blob also records its size; a non-map entry goes
  // straight to the blob's own record.
  if (entry.isMap() && entry.contains("input_bytes")) return entry["input_bytes"].get<unsigned long>();
  const std::optional<std::size_t> recorded = nyx::data::blobByteSize(input);
  NYX_ASSERT_ANON_D(recorded.has_value(), 0x2f6b91c5, "network input without \"input_bytes\"");
  return *recorded;
}

}  // namespace

std::shared_ptr<unsigned char> runSession(nyx::inference::ProcessingServer& server, const Context& working) {
  const std::vector<std::vector<std::int64_t>>& shapes = server.inputShapes();
  std::shared_ptr<nyx::inference::InferenceSession> session = server.legacyAccessToInferSession();
  const std::vector<bool>& dynamic = session->dynamicInputs();

  const Context& inputs = working.at("objects@input");
  // Entries beyond the model's input count are ignored; with fewer entries than inputs, only those
  // entries are checked and passed to infer.
  const std::size_t n = std::min(shapes.size(), inputs.size());
  std::vector<void*> addresses;
  addresses.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Context& entry = inputs[static_cast<std::int64_t>(i)];
    unsigned long batch = 1;
    if (entry.isMap() && entry.contains("batch_size")) batch = entry["batch_size"].get<unsigned long>();
    // An index past the session's dynamic flags counts as static, so a batch_size above 1 there
    // throws.
    const bool isDynamic = i < dynamic.size() && dynamic[i];
    if (!isDynamic && batch > 1) throw std::runtime_error("model input type is static but requested dynamic batch");
    const std::shared_ptr<unsigned char>& input = entry["input_ptr"].get<std::shared_ptr<unsigned char>>();
    const std::size_t available = recordedInputBytes(entry, input);
    if (isDynamic) {
      NYX_ASSERT_ANON_D(batch <= static_cast<unsigned long>(kMaxBatch), 0x2f6b91c5,
                        "batch of " << batch << " network inputs");
      // This must come before the size check, because the shape read below reflects the batch. For
      // example, batch 4 on a float input of [N, 3, 224, 224] must hold 4*3*224*224*4 bytes.
      session->setInputDimension(i, static_cast<std::int64_t>(batch));
    }
    // What the session reads for this input now, against what the block wrote.
    checkNetworkInputBytes(available, modelInputBytes(session->inputShapes().at(i), session->inputElementSize()));
    addresses.push_back(input.get());
  }
  // The address vector is moved in; the returned buffer is the session's output, which postprocess
  // decodes.
  return session->infer(std::move(addresses));
}

void eraseNetworkInput(Context& working) { working.erase("objects@input"); }

}  // namespace legacy_inference
}  // namespace modules
}  // namespace nyx
