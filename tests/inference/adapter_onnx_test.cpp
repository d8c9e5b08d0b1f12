/*
 * Checks the ONNX adapter by building network files around ONNX test models and loading them
 * through loadNetwork. Covered are forward passes and their tensor layout, the model hash, how the
 * runtime directory is derived and which folder wins, and the error codes for mismatched sizes,
 * unrunnable models, bad lengths and a legacy CUDA request. The runtime directory comes from
 * setOnnxLibraryDirectory, and earlier tests change it, so each test that runs a model first calls
 * useDistributionRuntime.
 */
#include "inference/adapter_onnx.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cnn/network_reader.hpp"
#include "support/file_bytes.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"
#include "utils/integrity_constants.hpp"

namespace {

using nyx::cnn::AdapterONNX;
using nyx::cnn::Module;
using nyx::cnn::Size;
using nyx::cnn::Tensor;
using nyx::utils::InferenceSettings;
using nyx::utils::rassert::Error;
namespace netfile = lumivex_test::netfile;

std::string onnxModel(const std::string& name) {
  return lumivex_test::readFileBytes(lumivex_test::dataDir() + "/onnx/" + name + ".onnx");
}

// The runtime sits next to the library, as in a distribution.
void useDistributionRuntime() {
  // Only the directory part of this path is kept, up to and including its last '/'. The runtime is
  // then looked up in libraryDir() + "/".
  nyx::cnn::setOnnxLibraryDirectory(lumivex_test::libraryDir() + "/liblumivex.so");
}

// The network file is read from an in-memory stream, so each test builds its file as a string with
// the netfile helpers.
cv::Ptr<Module> load(const std::string& bytes, const InferenceSettings& settings = {}) {
  std::istringstream stream(bytes);
  return nyx::cnn::loadNetwork(stream, settings);
}

// Every element differs, so any misplaced value shows up. For example, element 0 is -3.0 and
// element 2047 is 0.001 * 2047 - 3, about -0.953.
Tensor ramp(const Size& size) {
  Tensor t(size);
  for (std::uint64_t i = 0; i < size.total(); ++i) t.data()[i] = 0.001f * static_cast<float>(i) - 3.0f;
  return t;
}

// Only Error is caught here, so any other exception type escapes and fails the test. The message
// is compared exactly, and only when one is given.
template <class F>
void expectCode(F&& f, std::uint32_t code, const std::string& message = "") {
  try {
    f();
    ADD_FAILURE() << "no error, expected code " << std::hex << code;
  } catch (const Error& e) {
    EXPECT_EQ(e.code, code) << e.what();
    if (!message.empty()) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// A path with no '/' gives an empty directory. So does a file directly under the root, as in
// "/liblumivex.so": it gives "" rather than "/".
TEST(AdapterONNX, LibraryDirectoryFromLibraryPath) {
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"/opt/vision/lib/liblumivex.so", "/opt/vision/lib/"},
      {"liblumivex.so", ""},
      {"/liblumivex.so", ""},
      {"", ""},
      {"lib/liblumivex.so", "lib/"},
  };
  for (const auto& c : cases) {
    nyx::cnn::setOnnxLibraryDirectory(c.path);
    EXPECT_EQ(nyx::cnn::onnxLibraryDirectory(), c.directory) << c.path;
  }
}

TEST(AdapterONNX, ImageSizedInputRunsPlanar) {
  useDistributionRuntime();
  const netfile::Shape s{3, 112, 112};
  const std::string model = onnxModel("identity_3x112x112");
  auto net = load(netfile::bareOnnxNetwork(s, s, model));
  const Size size(3, 112, 112);
  Tensor input = ramp(size), output;
  net->forward(input, output, nullptr);
  // The output is read planar (channel, row, column) while the input is read with at(r, c, ch), so
  // this checks that the adapter reorders the image. Rows step by 37 and columns by 13 to sample
  // the whole image.
  ASSERT_EQ(output.size(), size);
  // The model (batch fixed at 1) received the planar image and returned it.
  for (std::uint64_t ch = 0; ch < 3; ++ch)
    for (std::uint64_t r = 0; r < 112; r += 37)
      for (std::uint64_t c = 0; c < 112; c += 13)
        EXPECT_EQ(output.data()[ch * 112 * 112 + r * 112 + c], input.at(r, c, ch));
  // The network's mini_hash is the hash of the raw model bytes, so it changes with the model.
  EXPECT_EQ(net->mini_hash(),
            AdapterONNX::modelHash(reinterpret_cast<const unsigned char*>(model.data()),
                                   model.size()));
}

TEST(AdapterONNX, OtherSizesAreHandedOverAsTheyAre) {
  useDistributionRuntime();
  const netfile::Shape s{8, 16, 16};
  auto net = load(netfile::bareOnnxNetwork(s, s, onnxModel("identity_8x16x16")));
  Tensor input = ramp(Size(8, 16, 16)), output;
  net->forward(input, output, nullptr);
  // For 8 x 16 x 16, the 2048 values come back in the same flat order. The adapter does no
  // reordering at this size.
  ASSERT_EQ(output.size().total(), 2048u);
  for (std::uint64_t i = 0; i < 2048; ++i) EXPECT_EQ(output.data()[i], input.data()[i]) << i;
}

TEST(AdapterONNX, InsideANetworkOnlyTheFirstOutputIsRead) {
  useDistributionRuntime();
  const netfile::Shape in{2, 3, 4}, out{2, 1, 1};
  auto net = load(netfile::network(in, out, {netfile::adapterOnnx(in, out, onnxModel("channel_sums"))}));
  Tensor input = ramp(Size(2, 3, 4)), output;
  nyx::cnn::BufferPool pool;
  net->forward(input, output, &pool);
  ASSERT_EQ(output.size(), Size(2, 1, 1));
  float sums[2] = {0, 0};
  // Indices 0 to 11 belong to channel 0 and 12 to 23 to channel 1, using the flat order of the
  // ramp.
  for (int i = 0; i < 24; ++i) sums[i / 12] += input.data()[i];
  EXPECT_NEAR(output.data()[0], sums[0], 1e-4f);
  EXPECT_NEAR(output.data()[1], sums[1], 1e-4f);
}

TEST(AdapterONNX, MiniHashIdentifiesTheModel) {
  const unsigned char a[] = {1, 2, 3}, b[] = {1, 2, 4};
  EXPECT_NE(AdapterONNX::modelHash(a, 3), AdapterONNX::modelHash(b, 3));
  EXPECT_EQ(AdapterONNX::modelHash(a, 3), AdapterONNX::modelHash(a, 3));
  // Hashing zero bytes returns the initial constant unchanged.
  EXPECT_EQ(AdapterONNX::modelHash(a, 0),
            static_cast<std::int32_t>(nyx::utils::integrity::kOnnxModelHashInitial));
  // Hashes are never negative, at least for this input.
  EXPECT_GE(AdapterONNX::modelHash(b, 3), 0);
}

TEST(AdapterONNX, RecordSizesMustMatchTheModel) {
  useDistributionRuntime();
  const std::string model = onnxModel("identity_8x16x16");
  // The message gives the model's shape with its batch dimension of 1 in front, so (8, 16, 16) is
  // shown as (1, 8, 16, 16).
  expectCode([&] { load(netfile::bareOnnxNetwork({8, 16, 15}, {8, 16, 16}, model)); }, 0xaade2e31u,
             "Assertion failed (ERROR: the input size (8, 16, 15) does not match the model's "
             "first input (1, 8, 16, 16)), error code: 0xaade2e31.");
  expectCode([&] { load(netfile::bareOnnxNetwork({8, 16, 16}, {8, 16, 8}, model)); }, 0xaade2e32u,
             "Assertion failed (ERROR: the output size (8, 16, 8) does not match the model's "
             "first output (1, 8, 16, 16)), error code: 0xaade2e32.");
}

TEST(AdapterONNX, ModelsTheAdapterCannotRun) {
  useDistributionRuntime();
  expectCode([&] { load(netfile::bareOnnxNetwork({2, 2, 2}, {2, 2, 2}, onnxModel("int64_output"))); },
             0xa5c5e04cu, "Assertion failed, error code: 0xa5c5e04c.");
  expectCode([&] { load(netfile::bareOnnxNetwork({4, 4, 1}, {4, 4, 1}, onnxModel("identity_3d"))); },
             0xa5c5e00bu, "Assertion failed, error code: 0xa5c5e00b.");
  expectCode([&] { load(netfile::bareOnnxNetwork({3, 2, 2}, {3, 2, 2}, onnxModel("uint8_input"))); },
             0xa5c5e00cu, "Assertion failed, error code: 0xa5c5e00c.");
  // The runtime's own text for a model it cannot parse is not fixed. Only the prefix and the
  // 26-character suffix ending in the code are checked.
  try {
    load(netfile::bareOnnxNetwork({1, 1, 1}, {1, 1, 1}, "not a model"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xaade2e30u);
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Assertion failed (", 0), 0u) << msg;
    EXPECT_EQ(msg.substr(msg.size() - 26), "), error code: 0xaade2e30.");
  }
}

TEST(AdapterONNX, BadModelLengths) {
  const netfile::Shape s{1, 1, 1};
  // The layout is the network header value, then the record's input and output sizes, then the
  // model length. A negative length raises std::length_error rather than Error.
  std::string bytes = netfile::i32(static_cast<std::int32_t>(0xd018d278)) + netfile::sizes(s, s) +
                      netfile::i32(-5);
  EXPECT_THROW(load(bytes), std::length_error);
  // Longer than what the file holds: refused before anything is allocated.
  bytes = netfile::i32(static_cast<std::int32_t>(0xd018d278)) + netfile::sizes(s, s) +
          netfile::i32(1000) + "abc";
  // A length of 1000 with only 3 bytes left is refused with error code 0.
  expectCode([&] { load(bytes); }, 0u);
}

TEST(AdapterONNX, SettingsFolderWinsOverTheLibraryDirectory) {
  // The legacy slot of the runtime cache is used by this test only. Once
  // filled it keeps its runtime for the life of the process, whatever folder
  // a later request names (a repeated run).
  static bool slot_filled = false;
  const std::string with_runtime = lumivex_test::makeTempDir();
  std::filesystem::create_symlink(lumivex_test::libraryDir() + "/libonnxruntime.so",
                                  with_runtime + "/libonnxruntime_legacy.so");
  const std::string empty = lumivex_test::makeTempDir();
  nyx::cnn::setOnnxLibraryDirectory(with_runtime + "/liblumivex.so");
  InferenceSettings settings;
  settings.use_legacy = true;
  settings.path_to_lib_dir = empty;
  const netfile::Shape s{8, 16, 16};
  const std::string file = netfile::bareOnnxNetwork(s, s, onnxModel("identity_8x16x16"));
  // On the first run, the settings folder is empty, so the load fails and the error names that
  // folder's legacy runtime. This shows the folder was chosen over the library directory, which
  // does hold the runtime.
  if (slot_filled) {
    EXPECT_NO_THROW(load(file, settings));
  } else {
    try {
      load(file, settings);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.code, 0x032ad038u);
      EXPECT_NE(std::string(e.what()).find(empty + "/libonnxruntime_legacy.so"), std::string::npos)
          << e.what();
    }
  }
  // With the folder cleared, the load falls back to the library directory, where the symlink gives
  // the legacy runtime.
  settings.path_to_lib_dir.clear();
  EXPECT_NO_THROW(load(file, settings));
  // From here on the legacy slot holds a runtime, so under a repeated run the first load above
  // succeeds.
  slot_filled = true;
}

TEST(AdapterONNX, LegacyCudaProviderFailsWithoutGpuRuntime) {
  const std::string dir = lumivex_test::makeTempDir();
  std::filesystem::create_symlink(lumivex_test::libraryDir() + "/libonnxruntime.so",
                                  dir + "/libonnxruntime_cuda_legacy.so");
  InferenceSettings settings;
  settings.use_cuda = true;
  settings.use_legacy = true;
  settings.gpu_index = 0;
  settings.path_to_lib_dir = dir;
  const netfile::Shape s{8, 16, 16};
  try {
    load(netfile::bareOnnxNetwork(s, s, onnxModel("identity_8x16x16")), settings);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The runtime's status, or the missing exported entry of a runtime
    // built without it.
    EXPECT_TRUE(e.code == 0xaade2e30u || e.code == 0x9384aad1u) << e.what();
  }
}

TEST(AdapterONNX, ConcurrentForwardsOfOneAdapter) {
  useDistributionRuntime();
  const netfile::Shape s{8, 16, 16};
  auto net = load(netfile::bareOnnxNetwork(s, s, onnxModel("identity_8x16x16")));
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Tensor input = ramp(Size(8, 16, 16)), output;
      // Each thread offsets its input by t, so if one thread read another's result, the values
      // would differ.
      for (std::uint64_t i = 0; i < 2048; ++i) input.data()[i] += static_cast<float>(t);
      for (int run = 0; run < 10; ++run) {
        net->forward(input, output, nullptr);
        // Each thread writes only its own counter, and the threads are joined before the counters
        // are read.
        for (std::uint64_t i = 0; i < 2048; ++i) wrong[t] += output.data()[i] != input.data()[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
