/*
 * Runs the two liveness cascade stages on LegacyInferenceModule. CB1 feeds its network the buffer
 * the PAD stage left under "output_ptr". CB2 feeds a copy of the float vector
 * "two_liveneses_result". Each becomes the single entry of "objects@input", and both decode with
 * firstCascadeScore, which keeps only the first value of the first output. firstInputCount gives
 * the element count that CB2's vector must match.
 */
#include "modules/liveness_quality/liveness_cascade_modules.hpp"

#include <cstring>
#include <vector>

#include "data/image_blob.hpp"
#include "modules/estimation_output.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

double firstCascadeScore(nyx::inference::ProcessingServer& server, const std::shared_ptr<unsigned char>& output) {
  // A null output stops here, before the session is asked for its output shapes.
  if (!output) throw NYX_ERROR("No buffer", 0x07656a9c);
  const std::shared_ptr<nyx::inference::InferenceSession> session = server.legacyAccessToInferSession();
  const std::vector<float> values =
      estimation_output::readFirstOutputScores(output, session->outputShapes(), session->outputTypes(), 0xcb64809a);
  // readFirstOutputScores may yield no values, and indexing [0] needs at least one.
  NYX_ASSERT_ANON_D(!values.empty(), 0x7b64809c, "unsupported output shape");
  return static_cast<double>(values[0]);
}

std::int64_t firstInputCount(nyx::inference::ProcessingServer& server) {
  const std::vector<std::int64_t>& shape = server.inputShapes().at(0);
  NYX_ASSERT_ANON_D(!shape.empty(), 0x3e51a7d1, "the cascade network input has no shape");
  std::int64_t count = 1;
  // Starts at 1 to skip the batch dimension, so [1, 3, 8] gives 3*8 = 24 and a rank-1 shape gives
  // 1. Each dimension must be 1..2^20 and the running count at most 2^30 before each multiply, so
  // the product stays below 2^50.
  for (std::size_t i = 1; i < shape.size(); ++i) {
    NYX_ASSERT_ANON_D(shape[i] >= 1 && shape[i] <= (std::int64_t{1} << 20) && count <= (std::int64_t{1} << 30),
                      0x3e51a7d1, "the cascade network input has no usable shape");
    count *= shape[i];
  }
  return count;
}

LivenessCB1Module::LivenessCB1Module(const Context& config) : LegacyInferenceModule<LivenessCB1Module>(config) {}

std::int64_t LivenessCB1Module::inputCount() const { return firstInputCount(*server); }

void LivenessCB1Module::preprocess(Context& working) {
  Context& inputs = working["objects@input"];
  // Creates the single input entry only when absent; an existing first entry is reused.
  if (inputs.size() == 0) inputs.push_back(Context());
  Context& input = inputs[0]["input_ptr"];
  Context& output = working["output_ptr"];
  // The PAD buffer is shared, not copied; the address test skips a self-assignment.
  if (&input != &output) input = output;
  // After this erase the buffer lives on only through "input_ptr"; no "input_bytes" is written, so
  // runSession takes the size from the blob's own record.
  working.erase("output_ptr");
}

void LivenessCB1Module::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  const double score = firstCascadeScore(*server, output);
  working["output_data"]["pad_1_result"] = score;
}

LivenessCB2Module::LivenessCB2Module(const Context& config) : LegacyInferenceModule<LivenessCB2Module>(config) {}

std::int64_t LivenessCB2Module::inputCount() const { return firstInputCount(*server); }

void LivenessCB2Module::preprocess(Context& working) {
  const std::vector<float>& values = working["output_data"]["two_liveneses_result"].get<std::vector<float>>();
  // The length must equal the model input's element count exactly (24 for [1, 3, 8]); this is
  // checked before copying into the buffer the session reads.
  NYX_ASSERT_ANON_D(static_cast<std::int64_t>(values.size()) == inputCount(), 0x3e51a7d0,
                    "the score vector does not match the cascade network input");
  std::shared_ptr<unsigned char> buffer = nyx::data::copyToOwnedBlob(values.data(), values.size() * sizeof(float));
  Context& inputs = working["objects@input"];
  if (inputs.size() == 0) inputs.push_back(Context());
  inputs[0]["input_ptr"] = std::move(buffer);
}

void LivenessCB2Module::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  const double score = firstCascadeScore(*server, output);
  working["output_data"]["pad_confidence"] = score;
}

}  // namespace modules
}  // namespace nyx
