/*
 * Tests LegacyInferenceModule through EchoBlock. Its preprocess runs a test-supplied function that
 * writes network inputs under working["objects@input"], and its postprocess copies the first
 * output and that output's shape into the request. process runs the session on those inputs and
 * removes objects@input and objects@current_id, leaving all other keys as they were. The tests
 * cover key provider calls depending on key_len and model_version, a server built without packets,
 * static and dynamic batch sizes, recorded buffer sizes, and a table of failures that must each
 * leave the caller's Context unchanged.
 */
#include "modules/legacy_inference_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/block_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

using block_test::blockConfig;
using block_test::floatBuffer;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::LegacyInferenceModule;

// A block whose network input is written by the test and whose output is
// copied into the request as "output" with its shape as "output_shape".
class EchoBlock : public LegacyInferenceModule<EchoBlock> {
 public:
  // These counters are static because the provider is called during construction; tests reset
  // keyCalls before they read it.
  static inline int keyCalls = 0;
  static inline std::int32_t keyVersion = -1;
  static void modelKeyProvider(std::int32_t& keyLen, const unsigned char*& keyData, std::int32_t version) {
    ++keyCalls;
    keyVersion = version;
    keyLen = 0;
    keyData = nullptr;
  }

  explicit EchoBlock(const Context& config) : LegacyInferenceModule<EchoBlock>(config) {}

  void preprocess(Context& working) override {
    if (writeInput) writeInput(working);
  }
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    // The shapes are read from the session for the current call, so with a dynamic batch shape[0]
    // follows the batch size.
    auto session = server->legacyAccessToInferSession();
    const std::vector<std::int64_t> shape = session->outputShapes().at(0);
    working["output"] = block_test::floatsAt(output.get(), block_test::elementCount(shape));
    working["output_shape"] = shape;
    // It throws after writing, so the failure table can check that these writes do not reach the
    // caller.
    if (failInPostprocess) throw std::runtime_error("postprocess failed");
  }

  nyx::inference::ProcessingServer& blockServer() { return *server; }

  std::function<void(Context&)> writeInput;
  bool failInPostprocess = false;
};

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  // Values rise in steps of 0.5; for example, ramp(3, 1) gives 1, 1.5, 2.
  for (std::size_t i = 0; i < n; ++i) v[i] = start + 0.5f * static_cast<float>(i);
  return v;
}

// Writes one network input of `values`, with "batch_size" when given.
std::function<void(Context&)> oneInput(std::vector<float> values, long batch = -1) {
  // values is captured by copy, so the function can run on every call. A batch of -1 leaves
  // "batch_size" out.
  return [values, batch](Context& working) {
    Context& entry = working["objects@input"][0];
    // floatBuffer's size is known to the module without "input_bytes"; an unsized buffer without
    // it is refused in the table below.
    entry["input_ptr"] = floatBuffer(values);
    // batch_size must be an unsigned long; a long is refused, as the table shows.
    if (batch >= 0) entry["batch_size"] = static_cast<unsigned long>(batch);
  };
}

Context request() {
  Context r;
  r["keep"] = std::string("kept");
  r["objects"].push_back(Context());
  r["objects"][0]["bbox"] = std::vector<double>{0.1, 0.2, 0.3, 0.4};
  return r;
}

TEST(LegacyInferenceModule, RunsTheSessionOnTheBlockInputAndRemovesIt) {
  EchoBlock::keyCalls = 0;
  EchoBlock block(blockConfig("identity_static_3x4x4"));
  const std::vector<float> input = ramp(48, -3.0f);
  block.writeInput = oneInput(input);
  Context r = request();
  const Context original = r;
  block.process(r);
  EXPECT_EQ(r["output"].get<std::vector<float>>(), input);
  EXPECT_EQ(r["output_shape"].get<std::vector<std::int64_t>>(), (std::vector<std::int64_t>{1, 3, 4, 4}));
  // The block's working keys are removed after the run.
  EXPECT_FALSE(r.contains("objects@input"));
  EXPECT_FALSE(r.contains("objects@current_id"));
  EXPECT_EQ(r["keep"], original["keep"]);
  EXPECT_EQ(r["objects"], original["objects"]);
  // key_len 0 in the configuration: the model is plain and no key is asked for.
  EXPECT_EQ(EchoBlock::keyCalls, 0);
}

TEST(LegacyInferenceModule, AsksTheBlockKeyProviderForTheConfiguredVersion) {
  EchoBlock::keyCalls = 0;
  Context config = blockConfig("identity_static_3x4x4");
  // Without key_len, construction asks the provider for a key once, passing model_version as the
  // version.
  config.erase("key_len");
  config["model_version"] = 3L;
  EchoBlock block(config);
  EXPECT_EQ(EchoBlock::keyCalls, 1);
  EXPECT_EQ(EchoBlock::keyVersion, 3);
  block.writeInput = oneInput(ramp(48, 1.0f));
  Context r;
  // An empty request Context is enough; the input comes from writeInput.
  block.process(r);
  EXPECT_EQ(r["output"].get<std::vector<float>>(), ramp(48, 1.0f));
}

TEST(LegacyInferenceModule, BlockServerRunsWithoutPackets) {
  EchoBlock block(blockConfig("identity_static_3x4x4"));
  // Unlike a block on InferenceProviderModule's own server, this server holds no free packets.
  EXPECT_EQ(block.blockServer().implementation().freePacketCount(), 0u);
}

TEST(LegacyInferenceModule, ServerCreationFailureLeavesNoBlock) {
  EXPECT_EQ(messageOf([] { EchoBlock block(blockConfig("no_such_model")); }), "model file not found");
}

TEST(LegacyInferenceModule, DynamicBatchResizesTheSessionEachCall) {
  EchoBlock block(blockConfig("identity_dynamic_3x4x4"));
  const std::vector<float> four = ramp(4 * 48, 0.0f);
  // A batch of 4 on the dynamic model means 4 x 48 floats; the session is resized to {4, 3, 4, 4}.
  block.writeInput = oneInput(four, 4);
  Context r;
  block.process(r);
  EXPECT_EQ(r["output_shape"].get<std::vector<std::int64_t>>(), (std::vector<std::int64_t>{4, 3, 4, 4}));
  EXPECT_EQ(r["output"].get<std::vector<float>>(), four);

  // No "batch_size": one item again.
  block.writeInput = oneInput(ramp(48, 7.0f));
  Context again;
  block.process(again);
  EXPECT_EQ(again["output_shape"].get<std::vector<std::int64_t>>(), (std::vector<std::int64_t>{1, 3, 4, 4}));
  EXPECT_EQ(again["output"].get<std::vector<float>>(), ramp(48, 7.0f));
}

TEST(LegacyInferenceModule, StaticInputAcceptsBatchZeroAndOne) {
  EchoBlock block(blockConfig("identity_static_3x4x4"));
  // A static model accepts batch sizes 0 and 1 and treats both as one item.
  for (long batch : {0L, 1L}) {
    SCOPED_TRACE(batch);
    block.writeInput = oneInput(ramp(48, 2.0f), batch);
    Context r;
    block.process(r);
    EXPECT_EQ(r["output"].get<std::vector<float>>(), ramp(48, 2.0f));
  }
}

TEST(LegacyInferenceModule, RecordedSizeAllowsAnyBuffer) {
  EchoBlock block(blockConfig("identity_static_3x4x4"));
  block.writeInput = [](Context& working) {
    Context& entry = working["objects@input"][0];
    entry["input_ptr"] = block_test::unsizedFloatBuffer(ramp(48, 1.0f));
    // 192 bytes = 48 floats x 4 bytes.
    entry["input_bytes"] = 192UL;
  };
  Context r;
  block.process(r);
  EXPECT_EQ(r["output"].get<std::vector<float>>(), ramp(48, 1.0f));
}

TEST(LegacyInferenceModule, UsesOnlyAsManyEntriesAsTheModelHasInputs) {
  EchoBlock block(blockConfig("identity_static_3x4x4"));
  block.writeInput = [](Context& working) {
    // The model has one input, so the second entry is never read, even though it is not a buffer.
    oneInput(ramp(48, 5.0f))(working);
    // Not a buffer: reading it would fail.
    working["objects@input"].push_back(Context());
    working["objects@input"][1]["input_ptr"] = std::string("unused");
  };
  Context r;
  block.process(r);
  EXPECT_EQ(r["output"].get<std::vector<float>>(), ramp(48, 5.0f));
  EXPECT_FALSE(r.contains("objects@input"));
}

struct FailureCase {
  const char* name;
  const char* model;
  bool arrayRoot;
  std::function<void(Context&)> writeInput;
  bool failInPostprocess;
  const char* message;
};

class LegacyInferenceFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LegacyInferenceFailure, LeavesTheCallersContextAsItWas) {
  const FailureCase& c = GetParam();
  EchoBlock block(blockConfig(c.model));
  block.writeInput = c.writeInput;
  block.failInPostprocess = c.failInPostprocess;
  Context r;
  if (c.arrayRoot) {
    r.push_back(request());
    r.push_back(request());
  } else {
    r = request();
  }
  const Context original = r;
  EXPECT_EQ(messageOf([&] { block.process(r); }), c.message);
  // Every failure leaves the caller's Context equal to its copy taken beforehand.
  EXPECT_EQ(r, original);
}

// One item of this model is 192 bytes, so a batch of 4 needs 768 and 47 floats give only 188. A
// null writeInput writes no input at all, and the lookup then fails with map::at. In the mismatch
// messages, "m" is the mangled name of unsigned long. A batch of 2^40 is refused before any size
// is multiplied.
const FailureCase kFailures[] = {
    {"ArrayRoot", "identity_static_3x4x4", true, oneInput(ramp(48, 0.0f)), false, "multiple input is not supported"},
    {"StaticModelWithBatchFour", "identity_static_3x4x4", false, oneInput(ramp(4 * 48, 0.0f), 4), false,
     "model input type is static but requested dynamic batch"},
    {"NoNetworkInput", "identity_static_3x4x4", false, nullptr, false, "map::at"},
    {"InputNotABuffer", "identity_static_3x4x4", false,
     [](Context& w) { w["objects@input"][0]["input_ptr"] = std::string("bytes"); }, false,
     "Context type mismatch: St10shared_ptrIhE was requested"},
    {"BatchOfAnotherType", "identity_dynamic_3x4x4", false,
     [](Context& w) {
       oneInput(ramp(48, 0.0f))(w);
       // A long batch_size fails the unsigned long read.
       w["objects@input"][0]["batch_size"] = 1L;
     },
     false, "Context type mismatch: m was requested"},
    {"NoEntries", "identity_static_3x4x4", false, [](Context& w) { w["objects@input"].reserve(0); }, false,
     "Assertion failed (ERROR: 0 input pointers for a model with 1 inputs), error code: 0xa9c6bf43."},
    {"PostprocessThrows", "identity_static_3x4x4", false, oneInput(ramp(48, 0.0f)), true, "postprocess failed"},
    // The session would read four items from a buffer of one.
    {"DynamicBatchBeyondTheBuffer", "identity_dynamic_3x4x4", false, oneInput(ramp(48, 0.0f), 4), false,
     "Assertion failed (network input holds 192 bytes, the model reads 768), error code: 0x2f6b91c5."},
    {"StaticInputBeyondTheBuffer", "identity_static_3x4x4", false, oneInput(ramp(47, 0.0f)), false,
     "Assertion failed (network input holds 188 bytes, the model reads 192), error code: 0x2f6b91c5."},
    {"RecordedSizeBeyondTheBuffer", "identity_static_3x4x4", false,
     [](Context& w) {
       Context& entry = w["objects@input"][0];
       entry["input_ptr"] = block_test::unsizedFloatBuffer(ramp(12, 0.0f));
       // The recorded 48 bytes are fewer than the model's 192, so the buffer is refused.
       entry["input_bytes"] = 48UL;
     },
     false, "Assertion failed (network input holds 48 bytes, the model reads 192), error code: 0x2f6b91c5."},
    {"UnsizedBuffer", "identity_static_3x4x4", false,
     [](Context& w) { w["objects@input"][0]["input_ptr"] = block_test::unsizedFloatBuffer(ramp(48, 0.0f)); }, false,
     "Assertion failed (network input without \"input_bytes\"), error code: 0x2f6b91c5."},
    {"HugeBatch", "identity_dynamic_3x4x4", false, oneInput(ramp(48, 0.0f), 1L << 40), false,
     "Assertion failed (batch of 1099511627776 network inputs), error code: 0x2f6b91c5."},
};

INSTANTIATE_TEST_SUITE_P(Cases, LegacyInferenceFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
