/*
 * Runs OnnxRuntimeInferenceSession on the CPU runtime against small ONNX models from the test data
 * folder. Each session is built from a Context made by config, which points at model bytes that
 * the caller keeps alive and sets batch size and provider flags. infer takes one raw pointer per
 * input and returns a single shared buffer that holds all outputs back to back, and inputShapes,
 * outputShapes and outputTypes describe its layout. The tests cover batch resizing through
 * setInputDimension, element sizes by type, error codes for bad input counts and runtime failures,
 * configuration key errors, GPU provider failures, concurrent sessions and release at process
 * exit.
 */
#include "inference/onnx_runtime_inference_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/context.hpp"
#include "inference/ort_runtime.hpp"
#include "support/file_bytes.hpp"
#include "support/test_paths.hpp"
#include "utils/error.hpp"

namespace {

using nyx::data::context::v2::Context;
using nyx::inference::OnnxRuntimeInferenceSession;
using nyx::utils::rassert::Error;

std::string modelPath(const std::string& name) {
  return lumivex_test::dataDir() + "/onnx/" + name;
}

// A session configuration over model bytes that the caller keeps alive.
Context config(std::string& model, long batch_size = 1) {
  Context c;
  c["library_path"] = lumivex_test::libraryDir();
  // Only a pointer into model is stored, so the string must outlive every session built from this
  // Context.
  c["model_buffer"] = &model[0];
  c["model_buffer_size"] = static_cast<unsigned long>(model.size());
  c["use_tensorrt"] = false;
  c["use_cuda"] = false;
  // batch_size becomes the leading dimension of a dynamic input, so config(model, 2) yields the
  // shape {2, 3, 8, 8} below.
  c["batch_size"] = batch_size;
  return c;
}

// The result is untyped bytes, and byte_offset selects a later output: 40 skips the ten floats of
// a first output.
const float* asFloats(const std::shared_ptr<unsigned char>& p, std::size_t byte_offset = 0) {
  return reinterpret_cast<const float*>(p.get() + byte_offset);
}

TEST(OnnxRuntimeInferenceSession, ConvReluGivesNumpyResult) {
  std::string model = lumivex_test::readFileBytes(modelPath("conv_relu.onnx"));
  std::vector<float> input = lumivex_test::readFloats(modelPath("conv_relu_input.f32"));
  const std::vector<float> expected = lumivex_test::readFloats(modelPath("conv_relu_expected.f32"));
  // Two 3-channel 8x8 images in, two 4-channel 8x8 maps out.
  ASSERT_EQ(input.size(), 2u * 3 * 8 * 8);
  ASSERT_EQ(expected.size(), 2u * 4 * 8 * 8);

  OnnxRuntimeInferenceSession session(config(model, 2));
  EXPECT_EQ(session.inputShapes(), (std::vector<std::vector<std::int64_t>>{{2, 3, 8, 8}}));
  EXPECT_EQ(session.inputElementSize(), 4);
  auto result = session.infer({input.data()});
  EXPECT_EQ(session.outputShapes(), (std::vector<std::vector<std::int64_t>>{{2, 4, 8, 8}}));
  // Output types are ONNX element type codes: 1 is float and 7 is 64-bit integer, as the byte
  // offsets in ElementSizesFollowTypes show.
  EXPECT_EQ(session.outputTypes(), std::vector<std::int32_t>{1});
  int positives = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(asFloats(result)[i], expected[i], 1e-5f) << i;
    positives += expected[i] > 0;
  }
  // Relu clipped some values and kept others.
  EXPECT_GT(positives, 50);
  // 2 * 4 * 8 * 8 is 512 values, and these bounds only require that some were clipped and some
  // were kept.
  EXPECT_LT(positives, 462);
}

TEST(OnnxRuntimeInferenceSession, DynamicBatch) {
  std::string model = lumivex_test::readFileBytes(modelPath("conv_relu.onnx"));
  OnnxRuntimeInferenceSession session(config(model, 8));
  EXPECT_EQ(session.inputShapes()[0], (std::vector<std::int64_t>{8, 3, 8, 8}));
  EXPECT_EQ(session.dynamicInputs(), std::vector<bool>{true});

  // Resizes the leading dimension of input 0 to 3 and rebuilds its shape. Setting the same value
  // again still succeeds, and index 1 fails because the model has a single input.
  EXPECT_TRUE(session.setInputDimension(0, 3));
  EXPECT_EQ(session.inputShapes()[0], (std::vector<std::int64_t>{3, 3, 8, 8}));
  EXPECT_TRUE(session.setInputDimension(0, 3));
  EXPECT_FALSE(session.setInputDimension(1, 3));

  // The recomputed count is what the next run feeds: three images.
  std::vector<float> input = lumivex_test::readFloats(modelPath("conv_relu_input.f32"));
  const std::vector<float> expected = lumivex_test::readFloats(modelPath("conv_relu_expected.f32"));
  // The two-image input followed by a copy of its first image, so the third output map must equal
  // the first expected map.
  std::vector<float> three(3 * 3 * 8 * 8);
  std::memcpy(three.data(), input.data(), input.size() * sizeof(float));
  std::memcpy(three.data() + input.size(), input.data(), 3 * 8 * 8 * sizeof(float));
  auto result = session.infer({three.data()});
  EXPECT_EQ(session.outputShapes()[0], (std::vector<std::int64_t>{3, 4, 8, 8}));
  for (std::size_t i = 0; i < 4 * 8 * 8; ++i) {
    // Offset 2 * 4 * 8 * 8 = 512 floats is where the third image's output begins.
    EXPECT_NEAR(asFloats(result)[i + 2 * 4 * 8 * 8], expected[i], 1e-5f);
  }
}

TEST(OnnxRuntimeInferenceSession, StaticInputKeepsItsDimension) {
  std::string model = lumivex_test::readFileBytes(modelPath("two_outputs.onnx"));
  OnnxRuntimeInferenceSession session(config(model));
  EXPECT_EQ(session.dynamicInputs(), std::vector<bool>{false});
  // The input's shape is fixed in the model, so the resize is refused and the shape stays {1, 10}.
  EXPECT_FALSE(session.setInputDimension(0, 3));
  EXPECT_EQ(session.inputShapes()[0], (std::vector<std::int64_t>{1, 10}));
}

TEST(OnnxRuntimeInferenceSession, OutputsPackedIntoOneBuffer) {
  std::string model = lumivex_test::readFileBytes(modelPath("two_outputs.onnx"));
  OnnxRuntimeInferenceSession session(config(model));
  std::vector<float> x(10);
  // x runs from -1.0 to 3.5 in steps of 0.5.
  for (int i = 0; i < 10; ++i) x[i] = 0.5f * i - 1.0f;
  auto result = session.infer({x.data()});
  ASSERT_EQ(session.outputShapes(), (std::vector<std::vector<std::int64_t>>{{1, 10}, {1, 4}}));
  EXPECT_EQ(session.outputTypes(), (std::vector<std::int32_t>{1, 1}));
  // 40 bytes of the first output, then 16 of the second: 56 in all.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(asFloats(result)[i], 2 * x[i]);
  // The second output starts 40 bytes in (ten 4-byte floats) and holds the first four values of x.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(asFloats(result, 40)[i], x[i]);
}

TEST(OnnxRuntimeInferenceSession, NonTensorOutputIsRefusedAtConstruction) {
  // The result buffer and its shapes describe tensors only.
  std::string model = lumivex_test::readFileBytes(modelPath("sequence_output.onnx"));
  try {
    // The constructor inspects every output and throws as soon as one is not a tensor.
    OnnxRuntimeInferenceSession session(config(model));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xa9c6bf45u);
    EXPECT_EQ(std::string(e.what()),
              "Assertion failed (ERROR: output 1 of the model is not a tensor), error code: 0xa9c6bf45.");
  }
}

TEST(OnnxRuntimeInferenceSession, InputByteCountFollowsTypeAndShape) {
  std::string model = lumivex_test::readFileBytes(modelPath("uint8_input.onnx"));
  OnnxRuntimeInferenceSession session(config(model, 5));
  // One byte per uint8 element: 5 x 2 x 2 x 3 = 60. An index with no input returns -1, not an
  // error.
  EXPECT_EQ(session.inputByteCount(0), 5 * 2 * 2 * 3);
  EXPECT_EQ(session.inputByteCount(1), -1);
  ASSERT_TRUE(session.setInputDimension(0, 2));
  EXPECT_EQ(session.inputByteCount(0), 2 * 2 * 2 * 3);
  std::string floats = lumivex_test::readFileBytes(modelPath("two_outputs.onnx"));
  OnnxRuntimeInferenceSession float_session(config(floats));
  // A float input of shape {1, 10} is 10 x 4 = 40 bytes.
  EXPECT_EQ(float_session.inputByteCount(0), 40);
}

TEST(OnnxRuntimeInferenceSession, ElementSizesFollowTypes) {
  std::string model = lumivex_test::readFileBytes(modelPath("uint8_input.onnx"));
  OnnxRuntimeInferenceSession session(config(model, 2));
  EXPECT_EQ(session.inputElementSize(), 1);
  std::vector<std::uint8_t> pixels(2 * 2 * 2 * 3);
  // Values run from 250 down to 227, all within uint8.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(250 - i);
  auto result = session.infer({pixels.data()});
  EXPECT_EQ(session.outputTypes(), (std::vector<std::int32_t>{1, 7}));
  // 24 floats, then 24 64-bit integers.
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    EXPECT_EQ(asFloats(result)[i], static_cast<float>(pixels[i]));
    std::int64_t v = 0;
    // The integer output starts after 24 floats, at byte 96. Each value is copied out with memcpy
    // rather than read through a cast pointer.
    std::memcpy(&v, result.get() + 24 * 4 + i * 8, 8);
    EXPECT_EQ(v, pixels[i]);
  }
}

TEST(OnnxRuntimeInferenceSession, SecondDynamicDimensionBecomesOne) {
  std::string model = lumivex_test::readFileBytes(modelPath("two_inputs.onnx"));
  OnnxRuntimeInferenceSession session(config(model, 2));
  // Only the first input takes batch_size as its leading dimension. The second input's dynamic
  // dimension is fixed at 1, so it reports as not dynamic and cannot be resized.
  EXPECT_EQ(session.inputShapes(),
            (std::vector<std::vector<std::int64_t>>{{2, 1, 2}, {1, 2}}));
  EXPECT_EQ(session.dynamicInputs(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(session.setInputDimension(1, 4));

  std::vector<float> a = {1, 2, 3, 4}, b = {10, 20};
  try {
    // Too few pointers are rejected before the runtime runs, and the message names both counts.
    session.infer({a.data()});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xa9c6bf43u);
    EXPECT_STREQ(e.what(),
                 "Assertion failed (ERROR: 1 input pointers for a model with 2 inputs), error "
                 "code: 0xa9c6bf43.");
  }
  auto result = session.infer({a.data(), b.data()});
  EXPECT_EQ(session.outputShapes()[0], (std::vector<std::int64_t>{2, 1, 2}));
  // a is {2, 1, 2} = [[1, 2]], [[3, 4]] and b is {1, 2} = [10, 20]. Broadcast addition gives 11,
  // 22, 13, 24.
  const float want[] = {11, 22, 13, 24};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(asFloats(result)[i], want[i]);
}

TEST(OnnxRuntimeInferenceSession, RuntimeFailuresCarryTheRuntimeText) {
  std::string garbage = "not an onnx model";
  try {
    // Bytes that are not a model fail inside the runtime. The runtime's own message is passed
    // through without the Assertion wrapper, under the shared runtime code.
    OnnxRuntimeInferenceSession session(config(garbage));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xa9c6bf42u);
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_EQ(std::string(e.what()).find("Assertion"), std::string::npos) << e.what();
  }
  // A run the runtime refuses (3 values cannot form pairs): coded the same.
  std::string model = lumivex_test::readFileBytes(modelPath("reshape_pairs.onnx"));
  OnnxRuntimeInferenceSession session(config(model, 1));
  std::vector<float> input = {1, 2, 3, 4, 5, 6};
  try {
    // With leading dimension 1 the session feeds only the first three of the six values, so the
    // model's reshape into pairs fails.
    session.infer({input.data()});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xa9c6bf42u);
    EXPECT_NE(std::string(e.what()).find("Reshape"), std::string::npos) << e.what();
  }
  // The session still runs afterwards.
  ASSERT_TRUE(session.setInputDimension(0, 2));
  // With leading dimension 2 all six values are fed and reshaped to {3, 2}, so the last element is
  // 6.
  auto result = session.infer({input.data()});
  EXPECT_EQ(session.outputShapes()[0], (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(asFloats(result)[5], 6.0f);
}

TEST(OnnxRuntimeInferenceSession, ConfigurationKeyErrors) {
  std::string model = lumivex_test::readFileBytes(modelPath("conv_relu.onnx"));
  // The CPU runtime is loaded first, so that a Context without library_path
  // reaches the session's own keys.
  nyx::inference::OrtRuntime::get(config(model));
  struct Case {
    const char* name;
    std::function<void(Context&)> edit;
    const char* message;
  };
  // The type names in the messages are Itanium typeid encodings: Pc is char*, m unsigned long, b
  // bool and l long.
  const Case cases[] = {
      {"not a map", [](Context& c) { c = 5L; }, "Context has no item model_buffer"},
      {"no model", [](Context& c) { c.erase("model_buffer"); },
       "Context type mismatch: Pc was requested"},
      {"size not unsigned", [](Context& c) { c["model_buffer_size"] = 10L; },
       "Context type mismatch: m was requested"},
      {"no use_tensorrt", [](Context& c) { c.erase("use_tensorrt"); },
       "Context type mismatch: b was requested"},
      {"no use_cuda", [](Context& c) { c.erase("use_cuda"); },
       "Context type mismatch: b was requested"},
      {"no batch_size", [](Context& c) { c.erase("batch_size"); },
       "Context type mismatch: l was requested"},
      {"threads not long", [](Context& c) { c["intra_op_num_threads"] = 2.0; },
       "Context type mismatch: l was requested"},
  };
  for (const auto& k : cases) {
    // Each case starts from a valid configuration, so only the one edited key can cause the
    // failure.
    Context c = config(model, 1);
    k.edit(c);
    try {
      OnnxRuntimeInferenceSession session(c);
      ADD_FAILURE() << k.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), k.message) << k.name;
    }
  }
}

TEST(OnnxRuntimeInferenceSession, ParallelExecutionModeRuns) {
  std::string model = lumivex_test::readFileBytes(modelPath("two_outputs.onnx"));
  Context c = config(model);
  // Execution mode 1 with two threads in each pool; the first output is still 2 * x, so 1.5
  // becomes 3.0.
  c["execution_mode"] = 1L;
  c["inter_op_num_threads"] = 2L;
  c["intra_op_num_threads"] = 2L;
  OnnxRuntimeInferenceSession session(c);
  std::vector<float> x(10, 1.5f);
  auto result = session.infer({x.data()});
  EXPECT_EQ(asFloats(result)[9], 3.0f);
}

// GPU providers are missing from this runtime: each attachment path fails
// with the runtime's (or the loader's) error and leaves nothing behind.
TEST(OnnxRuntimeInferenceSession, GpuProvidersFailWithoutGpuRuntime) {
  std::string model = lumivex_test::readFileBytes(modelPath("conv_relu.onnx"));
  const std::string dir = lumivex_test::makeTempDir();
  // The CPU library linked under the CUDA file names, so each CUDA path loads a runtime that
  // cannot supply a CUDA provider.
  for (const char* file : {"libonnxruntime_cuda.so", "libonnxruntime_cuda_legacy.so"})
    std::filesystem::create_symlink(lumivex_test::libraryDir() + "/libonnxruntime.so",
                                    dir + "/" + file);
  struct Case {
    const char* name;
    std::function<void(Context&)> edit;
  };
  const Case cases[] = {
      {"tensorrt", [](Context& c) {
         c["use_tensorrt"] = true;
         c["use_cache"] = true;
         // TensorRT with caching on and an empty cache path.
         c["cache_path"] = std::string();
       }},
      {"cuda", [&](Context& c) {
         c["library_path"] = dir;
         c["use_cuda"] = true;
         c["use_legacy"] = false;
       }},
      {"cuda legacy", [&](Context& c) {
         c["library_path"] = dir;
         c["use_cuda"] = true;
         c["use_legacy"] = true;
         c["device_id"] = 1L;
       }},
  };
  for (const auto& k : cases) {
    Context c = config(model, 1);
    k.edit(c);
    try {
      OnnxRuntimeInferenceSession session(c);
      ADD_FAILURE() << k.name;
    } catch (const Error& e) {
      // The runtime's status (0xa9c6bf42), or, for a runtime that does not
      // export the legacy CUDA entry at all, the loader's missing-entry error.
      EXPECT_TRUE(e.code == 0xa9c6bf42u || e.code == 0x9384aad1u) << k.name << ": " << e.what();
    }
  }
  // Creation still works afterwards (the process-wide lock was released).
  Context c = config(model, 1);
  EXPECT_NO_THROW(OnnxRuntimeInferenceSession session(c));
}

TEST(OnnxRuntimeInferenceSession, SessionsRunInParallelWithCreation) {
  std::string model = lumivex_test::readFileBytes(modelPath("conv_relu.onnx"));
  std::vector<float> input = lumivex_test::readFloats(modelPath("conv_relu_input.f32"));
  const std::vector<float> expected = lumivex_test::readFloats(modelPath("conv_relu_expected.f32"));
  std::vector<std::thread> threads;
  // One counter per thread, each written only by its own thread, so no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds its own session, so creation in one thread overlaps with runs in the
      // others.
      OnnxRuntimeInferenceSession session(config(model, 2));
      for (int run = 0; run < 10; ++run) {
        auto result = session.infer({input.data()});
        for (std::size_t i = 0; i < expected.size(); ++i)
          if (std::fabs(asFloats(result)[i] - expected[i]) > 1e-5f) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace

namespace {

// Constructed before any runtime is loaded, so destroyed after whatever the
// loader keeps in function statics: a session held here is released at exit
// after the runtime cache's own statics are gone.
std::shared_ptr<OnnxRuntimeInferenceSession> g_session_released_at_exit;
// The model bytes are held globally too, because the session keeps a pointer into them until it is
// destroyed at exit.
std::string g_model_released_at_exit;

}  // namespace

TEST(OnnxRuntimeInferenceSessionDeathTest, SessionOfStaticDurationIsReleasedCleanlyAtExit) {
  // A child process that exits through the static destructors; the holder
  // above was constructed before main, so before any runtime was loaded. The
  // child is forked rather than started again from the program file: under a
  // user-mode emulator (the cross build's tests) the program cannot execute
  // itself.
  ::testing::GTEST_FLAG(death_test_style) = "fast";
  // The child loads a session into the global holder, runs it once and calls std::exit, which runs
  // the static destructors. Exit code 0 shows that the release did not crash.
  EXPECT_EXIT(
      {
        g_model_released_at_exit = lumivex_test::readFileBytes(modelPath("two_outputs.onnx"));
        g_session_released_at_exit =
            std::make_shared<OnnxRuntimeInferenceSession>(config(g_model_released_at_exit));
        std::vector<float> x(10, 1.0f);
        g_session_released_at_exit->infer({x.data()});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
