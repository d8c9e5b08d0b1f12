/*
 * Tests RknnInferenceSession against the runtime library in rknnStandInDir(), fed models built by
 * makeRknnStandInModel and passed through the Context that config() makes. The tests check the
 * shapes, the input record and the infer() results the session reports. They read the library's
 * exported counters to check that contexts and output blocks are released after success, runtime
 * failure and refused models. They check that configuration key errors are thrown before any
 * context exists, and that failed RknnRuntime::load calls leave the runtime with no handle.
 */
#include "inference/rknn_inference_session.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/context.hpp"
#include "support/rknn_standin_model.hpp"
#include "support/test_paths.hpp"
#include "utils/error.hpp"

namespace {

using lumivex_test::makeRknnStandInModel;
using lumivex_test::RknnStandInInput;
using nyx::data::context::v2::Context;
using nyx::inference::RknnInferenceSession;
using nyx::inference::RknnRuntime;
using nyx::utils::rassert::Error;

// model_buffer points into the caller's string, so the string must outlive the session. The size
// is stored as unsigned long because a long value under that key is refused with a type mismatch
// (see the configuration key test).
Context config(std::string& model, bool float_input = false) {
  Context c;
  c["library_path"] = lumivex_test::rknnStandInDir();
  c["model_buffer_size"] = static_cast<unsigned long>(model.size());
  c["model_buffer"] = &model[0];
  c["use_float_input"] = float_input;
  return c;
}

// Reads the stand-in's counters of live contexts and output blocks.
int standInCounter(const char* name) {
  // Opens the same library file the sessions use and calls a counter by name, then drops this
  // reference with dlclose.
  void* h = dlopen((lumivex_test::rknnStandInDir() + "/librknnrt.so").c_str(), RTLD_NOW);
  // -1000 is a sentinel for a missing library or symbol, so a comparison against a real count
  // fails instead of crashing.
  if (!h) return -1000;
  auto fn = reinterpret_cast<int (*)()>(dlsym(h, name));
  int v = fn ? fn() : -1000;
  dlclose(h);
  return v;
}

// Layout 1 is NHWC in the model format; 1*112*112*3 = 37632 elements, which as unsigned bytes make
// 37632 bytes.
const RknnStandInInput kNhwcImage{1, {1, 112, 112, 3}};

TEST(RknnInferenceSession, NhwcInputAndFloatOutput) {
  std::string model = makeRknnStandInModel({kNhwcImage}, {{1, 512}});
  RknnInferenceSession session(config(model));
  // The NHWC dims {1,112,112,3} are reported in NCHW order as {1,3,112,112}.
  EXPECT_EQ(session.inputShapes(), (std::vector<std::vector<std::int64_t>>{{1, 3, 112, 112}}));
  EXPECT_EQ(session.inputRecord().size, 37632u);
  // Type 3 is unsigned bytes, hence one byte per element and a record size of 37632.
  EXPECT_EQ(session.inputRecord().type, 3);
  EXPECT_EQ(session.inputRecord().layout, 1);
  EXPECT_EQ(session.inputElementSize(), 1);
  EXPECT_EQ(session.dynamicInputs(), std::vector<bool>{false});
  // The input is not dynamic, so setting a dimension is refused.
  EXPECT_FALSE(session.setInputDimension(0, 4));
  EXPECT_EQ(session.outputShapes(), (std::vector<std::vector<std::int64_t>>{{1, 512}}));
  EXPECT_EQ(session.outputTypes(), std::vector<std::int32_t>{1});

  std::vector<unsigned char> image(37632);
  // i*7 truncated to a byte gives varied values, so a misplaced element would be caught.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
  auto result = session.infer({image.data()});
  // 512 floats = 2048 bytes, as the stand-in computed them.
  const float* out = reinterpret_cast<const float*>(result.get());
  // Output 0 holds input[k mod 37632] + 0, which for k < 512 is image[k].
  for (int k = 0; k < 512; ++k) EXPECT_EQ(out[k], static_cast<float>(image[k])) << k;
  // After infer the record no longer points at the caller's buffer.
  EXPECT_EQ(session.inputRecord().buf, nullptr);
}

TEST(RknnInferenceSession, NchwShapeAsReportedAndEveryOutputPacked) {
  // Layout 0 is NCHW, and its shape is reported unchanged; 1*2*4*5 = 40 input bytes.
  std::string model = makeRknnStandInModel({{0, {1, 2, 4, 5}}}, {{1, 6}, {2, 3, 4}, {1, 50}});
  RknnInferenceSession session(config(model));
  EXPECT_EQ(session.inputShapes()[0], (std::vector<std::int64_t>{1, 2, 4, 5}));
  EXPECT_EQ(session.inputByteCount(0), 40);
  // An input index past the last gives -1.
  EXPECT_EQ(session.inputByteCount(1), -1);
  EXPECT_EQ(session.outputShapes(),
            (std::vector<std::vector<std::int64_t>>{{1, 6}, {2, 3, 4}, {1, 50}}));
  EXPECT_EQ(session.outputTypes(), (std::vector<std::int32_t>{1, 1, 1}));
  std::vector<unsigned char> input(40);
  for (int i = 0; i < 40; ++i) input[i] = static_cast<unsigned char>(i);
  auto result = session.infer({input.data()});
  // The outputs one after the other, as the shapes list them: a client that
  // splits the buffer by the shapes reads what each output holds.
  const float* out = reinterpret_cast<const float*>(result.get());
  std::size_t offset = 0;
  for (int j = 0; j < 3; ++j) {
    const int count = j == 0 ? 6 : j == 1 ? 24 : 50;
    // 2*3*4 = 24. Output j element k is input[k mod 40] + j. For example, output 2 element 45
    // reads input[5] = 5 and adds 2, giving 7.
    for (int k = 0; k < count; ++k)
      ASSERT_EQ(out[offset + k], static_cast<float>(k % 40 + j)) << "output " << j << " element " << k;
    offset += count;
  }
}

TEST(RknnInferenceSession, FloatInputMode) {
  // {1,2,2,3} holds 12 elements; in float mode that is 12 * 4 = 48 bytes with type 0.
  std::string model = makeRknnStandInModel({{1, {1, 2, 2, 3}}}, {{1, 12}});
  RknnInferenceSession session(config(model, true));
  EXPECT_EQ(session.inputElementSize(), 4);
  EXPECT_EQ(session.inputRecord().size, 48u);
  EXPECT_EQ(session.inputRecord().type, 0);
  std::vector<float> input(12);
  for (int i = 0; i < 12; ++i) input[i] = 0.25f * i - 1.0f;
  auto result = session.infer({input.data()});
  // The single output adds j = 0 to each float read back, so its bytes equal the input's exactly.
  EXPECT_EQ(std::memcmp(result.get(), input.data(), 48), 0);
}

TEST(RknnInferenceSession, ContextsAndOutputsAreReleased) {
  std::string model = makeRknnStandInModel({kNhwcImage}, {{1, 8}, {1, 4}});
  { RknnInferenceSession warmup(config(model)); }
  const int contexts = standInCounter("standin_live_contexts");
  const int outputs = standInCounter("standin_live_outputs");
  {
    RknnInferenceSession session(config(model));
    // A live session holds exactly one runtime context.
    EXPECT_EQ(standInCounter("standin_live_contexts"), contexts + 1);
    std::vector<unsigned char> image(37632, 1);
    session.infer({image.data()});
    // The output blocks the runtime handed out are already released once infer returns, even
    // though the result is still held.
    EXPECT_EQ(standInCounter("standin_live_outputs"), outputs);
  }
  // The destructor destroys the context.
  EXPECT_EQ(standInCounter("standin_live_contexts"), contexts);
}

TEST(RknnInferenceSession, RuntimeFailuresAreRknnErrors) {
  std::string good = makeRknnStandInModel({kNhwcImage}, {{1, 4}});
  { RknnInferenceSession warmup(config(good)); }
  const int contexts = standInCounter("standin_live_contexts");
  const int outputs = standInCounter("standin_live_outputs");
  std::vector<unsigned char> image(37632, 3);
  // fail_at 1 to 6 makes init, query, inputs set, run, outputs get or outputs release fail. Each
  // case must throw "rknn error" and leave no context or output block behind.
  for (std::uint32_t fail_at = 1; fail_at <= 6; ++fail_at) {
    std::string model = makeRknnStandInModel({kNhwcImage}, {{1, 4}}, fail_at);
    try {
      RknnInferenceSession session(config(model));
      session.infer({image.data()});
      ADD_FAILURE() << fail_at;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "rknn error") << fail_at;
    }
    EXPECT_EQ(standInCounter("standin_live_contexts"), contexts) << fail_at;
    EXPECT_EQ(standInCounter("standin_live_outputs"), outputs) << fail_at;
  }
  std::string garbage = "garbage";
  // Bytes without the model header make init fail.
  EXPECT_THROW(RknnInferenceSession session(config(garbage)), std::runtime_error);
}

TEST(RknnInferenceSession, UnsupportedModelsAreRefused) {
  { std::string warm = makeRknnStandInModel({kNhwcImage}, {{1, 4}});
    RknnInferenceSession warmup(config(warm)); }
  const int contexts = standInCounter("standin_live_contexts");
  struct Case {
    std::vector<RknnStandInInput> inputs;
    std::vector<std::vector<std::uint32_t>> outputs;
    std::uint32_t code;
  };
  // The refused models have two inputs, no outputs, or a three-dimensional input. Each is refused
  // with its own error code, and no context is left.
  const Case cases[] = {
      {{kNhwcImage, kNhwcImage}, {{1, 4}}, 0x7f780071u},
      {{kNhwcImage}, {}, 0x7f780071u},
      {{{1, {1, 112, 3}}}, {{1, 4}}, 0x7f780072u},
  };
  for (const auto& k : cases) {
    std::string model = makeRknnStandInModel(k.inputs, k.outputs);
    try {
      RknnInferenceSession session(config(model));
      ADD_FAILURE() << std::hex << k.code;
    } catch (const Error& e) {
      EXPECT_EQ(e.code, k.code) << e.what();
    }
    EXPECT_EQ(standInCounter("standin_live_contexts"), contexts);
  }
  std::string model = makeRknnStandInModel({kNhwcImage}, {{1, 4}});
  RknnInferenceSession session(config(model));
  // An empty input list and a null input pointer are both refused.
  EXPECT_THROW(session.infer({}), Error);
  EXPECT_THROW(session.infer({nullptr}), Error);
}

TEST(RknnInferenceSession, ConfigurationKeyErrorsComeBeforeTheRuntimeSeesTheModel) {
  std::string model = makeRknnStandInModel({kNhwcImage}, {{1, 4}});
  { RknnInferenceSession warmup(config(model)); }
  const int contexts = standInCounter("standin_live_contexts");
  struct Case {
    std::function<void(Context&)> edit;
    const char* message;
  };
  // Removing any of the three keys, or storing the size as long, gives the type mismatch message
  // that Context raises for the requested type.
  const Case cases[] = {
      {[](Context& c) { c.erase("model_buffer_size"); },
       "Context type mismatch: m was requested"},
      {[](Context& c) { c.erase("model_buffer"); }, "Context type mismatch: Pc was requested"},
      {[](Context& c) { c.erase("use_float_input"); }, "Context type mismatch: b was requested"},
      {[](Context& c) { c["model_buffer_size"] = 5L; }, "Context type mismatch: m was requested"},
  };
  for (const auto& k : cases) {
    Context c = config(model);
    k.edit(c);
    try {
      RknnInferenceSession session(c);
      ADD_FAILURE() << k.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
  // None of the cases created a runtime context.
  EXPECT_EQ(standInCounter("standin_live_contexts"), contexts);
}

TEST(RknnRuntime, LoadFailures) {
  // An empty fresh directory has no library to load.
  const std::string dir = lumivex_test::makeTempDir();
  RknnRuntime runtime;
  try {
    runtime.load(dir + "/librknnrt.so");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x7f78006eu);
    const std::string msg = e.what();
    const std::string prefix = "Assertion failed (ERROR: " + dir + "/librknnrt.so could not be loaded - ";
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_EQ(msg.substr(msg.size() - 26), "), error code: 0x7f78006e.");
  }
  // This build of the library exports every entry except rknn_outputs_release.
  const std::string lacking = lumivex_test::rknnStandInDir("no_release") + "/librknnrt.so";
  try {
    runtime.load(lacking);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x7f78006fu);
    EXPECT_NE(std::string(e.what()).find("lacks rknn_outputs_release"), std::string::npos)
        << e.what();
  }
  // Both failed loads leave the handle and the rknn_init pointer null.
  EXPECT_EQ(runtime.handle, nullptr);
  EXPECT_EQ(runtime.rknn_init, nullptr);
}

}  // namespace
