/*
 * Builds network files byte by byte with the netfile helpers and loads them through loadBytes or
 * the loadNetwork entry points. It checks the exact layout of the smallest file, forward results,
 * and the exact message and code of each refusal. The table tests pass malformed bytes to
 * expectLoadError one case at a time under SCOPED_TRACE. Later tests cover nested sequences, a
 * keyed enciphered stream, a missing path, the mini hash, and a reader registered for a tag of the
 * tests' own. g_test_tag is process-wide state that the registration test advances on each run.
 */
#include "cnn/network_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "cnn/network_labels.hpp"
#include "cnn/sequential.hpp"
#include "cnn_test_util.hpp"
#include "support/test_paths.hpp"
#include "utils/binary_io.hpp"

using namespace lumivex_test::netfile;
using cnn_test::assertion;
using cnn_test::expectError;
using cnn_test::expectLoadError;
using cnn_test::loadBytes;
using cnn_test::makeTensor;
using cnn_test::values;
using nyx::cnn::Module;
using nyx::cnn::Size;
using nyx::cnn::Tensor;
using nyx::utils::InferenceSettings;
using nyx::utils::binaryio::bifstream;

namespace {

// Four channels, two rows and two columns, 16 values in all. Most networks here use it as both
// their input and output shape.
const Shape k422{4, 2, 2};

// Returns consecutive values from start. With the default -8 and n = 16 they run from -8 to 7, so
// a ReLU zeroes the first eight.
std::vector<float> ramp(int n, float start = -8.0f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = start + float(i);
  return v;
}

}  // namespace

TEST(NetworkReaderTest, SmallestReluFileIsTheDocumentedHundredBytes) {
  const std::string file = network(k422, k422, {relu(k422)});
  // The 25 words are the two leading words, then an input and an output size list (each a label
  // word, a count of 3 and the dimensions 4, 2, 2), then the child count 1, then the child's tag
  // with its own two size lists, then one closing word.
  const std::int32_t expected[25] = {0x43e6f0b4, 0x38ead45a, 0x2f804150, 3, 4, 2, 2, 0x2f804150, 3,
                                     4,          2,          2,          1, 0x186794e0, 0x2f804150, 3,
                                     4,          2,          2,          0x2f804150, 3, 4,  2,  2,
                                     0x0ab74927};
  // The size is asserted first, so memcmp never reads past the end of a shorter string.
  ASSERT_EQ(file.size(), 100u);
  EXPECT_EQ(0, std::memcmp(file.data(), expected, 100));

  cv::Ptr<Module> net = loadBytes(file);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->input_size(), Size(4, 2, 2));
  EXPECT_EQ(net->output_size(), Size(4, 2, 2));
  Tensor in = makeTensor(Size(4, 2, 2), ramp(16));
  Tensor out;
  net->forward(in, out, nullptr);
  const std::vector<float> got = values(out);
  // ramp gives -8..7, so indices below 8 clamp to 0 and every other index i gives i - 8.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i < 8 ? 0.0f : float(i - 8)) << i;
}

TEST(NetworkReaderTest, MulConstantHalves) {
  const std::string child = mulConstant(k422, 0.5f);
  // Tag, size record, then the tensor label, dim 1, size 1 and the float.
  EXPECT_EQ(child.substr(44), i32(0x4966937d) + i32(1) + i32(1) + f32(0.5f));
  // The constant layer becomes the only child of a top-level network whose sizes match its own.
  cv::Ptr<Module> net = loadBytes(network(k422, k422, {child}));
  Tensor in = makeTensor(Size(4, 2, 2), ramp(16));
  Tensor out;
  nyx::cnn::BufferPool pool;
  net->forward(in, out, &pool);
  const std::vector<float> got = values(out);
  // Each value is exactly (i - 8) * 0.5, because halving these small integers is exact in float.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], (float(i) - 8.0f) * 0.5f);
}

TEST(NetworkReaderTest, TopLevelAndTagErrors) {
  // Holds everything after the two leading words: the size lists, child count 1 and one ReLU
  // record. The first cases vary only the words around it.
  const std::string body = sizes(k422, k422) + i32(1) + relu(k422);
  const std::string gpu_message =
      "Assertion 'false' failed (This Osprane build does not support running the model on GPU. Disable the "
      "`with_cuda` parameter in the configuration file or use the Osprane build with GPU support.), error "
      "code: 0x78121b36.";
  // Each case names itself for SCOPED_TRACE and gives the whole file bytes, the expected message
  // and the expected code.
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    std::uint32_t code;
  } cases[] = {
      {"wrong start", i32(0x1234) + i32(0x38ead45a) + body,
       assertion("start_label == (int32_t) labels::network_start"), 0},
      {"no sequential", i32(0x43e6f0b4) + i32(0x186794e0) + body,
       assertion("loadIntBin(stream) == (int32_t) labels::sequential"), 0},
      {"wrong end", i32(0x43e6f0b4) + i32(0x38ead45a) + body + i32(0x0ab74928),
       assertion("loadIntBin(stream) == (int32_t) labels::network_end"), 0},
      {"ends after last child", i32(0x43e6f0b4) + i32(0x38ead45a) + body, assertion("file.good()"), 0},
      {"unknown tag", network(k422, k422, {i32(0x12345678) + sizes(k422, k422)}),
       "Error 'wrong cnn module label', error code: 0xd4b263ee.", 0xd4b263ee},
      {"gpu tag last child", network(k422, k422, {relu(k422), gpuModule()}), gpu_message, 0x78121b36},
      {"gpu tag nested", network(k422, k422, {sequential(k422, k422, {gpuModule()})}), gpu_message,
       0x78121b36},
      {"truncated record", network(k422, k422, {relu(k422)}).substr(0, 60), assertion("file.good()"), 0},
      {"empty file", "", assertion("file.good()"), 0},
  };
  // A file missing its closing word, one cut at 60 bytes, and an empty file all fail on
  // file.good(). A read past the end is therefore reported as a stream failure, not as a wrong
  // label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectLoadError(c.bytes, c.message, c.code);
  }
}

TEST(NetworkReaderTest, SizeAndTensorRecordErrors) {
  const Shape s{4, 1, 1};
  auto withChild = [&](const std::string& child) { return network(s, s, {child}); };
  // The label word that opens each size list. The cases below drop it, give a count of 0, a zero
  // or negative entry, or a list of the wrong length, so each check of the list reader fires once.
  const std::string long_label = i32(0x2f804150);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    std::uint32_t code;
  } cases[] = {
      {"list label", withChild(i32(0x186794e0) + i32(7) + i32(3) + i32(4) + i32(1) + i32(1)),
       assertion("loadIntBin(stream) == (int32_t) labels::torch_long_storage"), 0},
      {"list count 0", withChild(i32(0x186794e0) + long_label + i32(0)), assertion("dim > 0"), 0},
      {"list entry 0", withChild(record(0x186794e0, {4, 0, 1}, s)), assertion("sizes[i] > 0"), 0},
      {"list entry negative", withChild(record(0x186794e0, {4, 1, -1}, s)), assertion("sizes[i] > 0"), 0},
      {"list of 2", withChild(i32(0x186794e0) + longStorage({4, 1}) + longStorage({4, 1, 1})),
       assertion("input_sizes.size() == 3"), 0},
      {"output list of 4", withChild(i32(0x186794e0) + longStorage({4, 1, 1}) + longStorage({4, 1, 1, 1})),
       assertion("output_sizes.size() == 3"), 0},
      {"inplace sizes differ", withChild(record(0x186794e0, s, {8, 1, 1})),
       "Assertion '_input_size == _output_size' failed, error code: 0xf130f602.", 0xf130f602},
      {"tensor label", withChild(record(0x19f0f2d9, s, s, longStorage({1}) + f32(1.0f))),
       assertion("loadIntBin(stream) == (int32_t) labels::torch_tensor"), 0},
      {"tensor dim 0", withChild(record(0x19f0f2d9, s, s, i32(0x4966937d) + i32(0))), assertion("dim > 0"), 0},
      {"tensor size 0", withChild(record(0x19f0f2d9, s, s, tensor({0}, {}))),
       assertion("tensor_sizes[i] > 0"), 0},
      {"tensor size negative", withChild(record(0x19f0f2d9, s, s, tensor({1, -2}, {}))),
       assertion("tensor_sizes[i] > 0"), 0},
      {"tensor values cut short", withChild(record(0x19f0f2d9, s, s, tensor({1}, {}))).substr(0, 96),
       assertion("file.good()"), 0},
  };
  // Most refusals carry code 0. The in-place check on equal input and output sizes carries its own
  // nonzero code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectLoadError(c.bytes, c.message, c.code);
  }
}

TEST(NetworkReaderTest, OversizedRecordsAreRefusedBeforeAllocating) {
  // The record announces 2^15 * 2^15 floats of 4 bytes, which is 4294967296 bytes. That is
  // compared with the 4 bytes left in the stream, so the load fails before a buffer of that size
  // is requested.
  const Shape s{4, 1, 1};
  // A weight tensor announcing 2^30 floats in a file of a few bytes.
  expectError([&] { loadBytes(network(s, s, {record(0x10b22b34, s, s, tensor({1 << 15, 1 << 15}, {}))})); },
              "Assertion 'record_bytes <= remaining_bytes' failed (the record needs 4294967296 bytes, the "
              "stream holds 4), error code: 0x00000000.",
              0);
  // Sizes whose product does not fit in memory.
  const Shape huge{0x7fffffff, 0x7fffffff, 0x7fffffff};
  // Each dimension is 2^31 - 1, so their product exceeds any 64-bit count, and the load stops at
  // sizeTotalFits on the input size.
  expectLoadError(network(huge, huge, {relu(huge)}), assertion("sizeTotalFits(_input_size)"));
}

TEST(NetworkReaderTest, NestedSequentialAndAllEntryPoints) {
  // A nested sequence of ReLU then doubling, followed by a copy. An input of -1 everywhere with 3
  // at index 3 gives 0 at index 0 and 6 at index 3.
  const std::string file =
      network(k422, k422, {sequential(k422, k422, {relu(k422), mulConstant(k422, 2.0f)}), copy(k422)});
  // The file goes to disk for the path entry point and into a string stream for the stream entry
  // point. Both must build networks that give the same values.
  const std::string dir = lumivex_test::makeTempDir();
  const std::string plain_path = dir + "/net.bin";
  writeFile(plain_path, file);

  Tensor in = makeTensor(Size(4, 2, 2), std::vector<float>(16, -1.0f));
  in.data()[3] = 3.0f;
  // Shared by all three loads, so each entry point is checked against the same two output values.
  auto check = [&](const cv::Ptr<Module>& net) {
    ASSERT_TRUE(net);
    Tensor out;
    net->forward(in, out, nullptr);
    EXPECT_EQ(out.data()[0], 0.0f);
    EXPECT_EQ(out.data()[3], 6.0f);
  };
  const InferenceSettings settings;
  check(nyx::cnn::loadNetwork(plain_path, settings));
  std::istringstream plain_stream(file);
  check(nyx::cnn::loadNetwork(plain_stream, settings));

  // The same file enciphered as a whole, read through a keyed model stream.
  std::vector<unsigned char> key(128);
  // Any key bytes serve here. The same key enciphers the file and is handed to bifstream for the
  // keyed load.
  for (int i = 0; i < 128; ++i) key[i] = static_cast<unsigned char>(i * 37 + 11);
  const std::string enciphered = encipher(file, key.data(), key.size());
  // The bytes must differ, so the keyed load cannot succeed by reading the plain file.
  EXPECT_NE(enciphered, file);
  std::istringstream keyed_source(enciphered);
  bifstream keyed(keyed_source, key.size(), key.data());
  const cv::Ptr<Module> net = nyx::cnn::loadNetwork(keyed, settings);
  check(net);
  // Equal hashes show that the keyed load gives the same structure and weights as the plain path
  // load.
  EXPECT_EQ(net->mini_hash(), nyx::cnn::loadNetwork(plain_path, settings)->mini_hash());
}

TEST(NetworkReaderTest, PathEntryReportsOpenFailure) {
  const std::string path = lumivex_test::makeTempDir() + "/missing.bin";
  // The message embeds the path and the operating system's description of the failed open, and
  // carries its own code.
  expectError([&] { nyx::cnn::loadNetwork(path, InferenceSettings()); },
              "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                  path + ". System error description: No such file or directory. \"\") Error code: 0x23192bcf.",
              0x23192bcf);
}

TEST(NetworkReaderTest, MiniHashFollowsStructureAndWeights) {
  const Shape s{4, 1, 1};
  // Builds a PReLU, batch normalization and linear network whose last PReLU weight is w, so only
  // that one float varies between files.
  auto file = [&](float w) {
    return network(s, s, {prelu(s, {0.1f, 0.2f, 0.3f, w}), batchNormalization(s, {1, 2, 3, 4}, {0, 0, 0, 0}),
                          linear(s, s, 4, 4, std::vector<float>(16, 0.5f), {1, 2, 3, 4})});
  };
  // The hash is non-negative and repeats across two loads of the same bytes.
  const std::int32_t base = loadBytes(file(0.4f))->mini_hash();
  EXPECT_GE(base, 0);
  EXPECT_EQ(loadBytes(file(0.4f))->mini_hash(), base);
  // Changing one weight by 0.01 must change the hash.
  EXPECT_NE(loadBytes(file(0.41f))->mini_hash(), base);
  // Structure: one more child, or other sizes, give another hash.
  const std::int32_t one = loadBytes(network(s, s, {relu(s)}))->mini_hash();
  EXPECT_NE(loadBytes(network(s, s, {relu(s), relu(s)}))->mini_hash(), one);
  const Shape t{8, 1, 1};
  EXPECT_NE(loadBytes(network(t, t, {relu(t)}))->mini_hash(), one);
}

namespace {

// A module kind of the tests only, registered under a tag of its own. A
// registration lasts as long as the process, so a repeated run takes the
// next tag.
std::int32_t g_test_tag = 0x7e571000;

// Reads only its size lists from the record and doubles every value in the buffer it is given.
class Doubler : public Module {
 public:
  explicit Doubler(bifstream& stream) {
    _inplace = true;
    loadSizes(stream);
  }

 protected:
  void inplace_forward_impl(Tensor& t) override {
    for (std::uint64_t i = 0; i < t.size().total(); ++i) t.data()[i] *= 2.0f;
  }
};

// Receives the stream after the tag, and the tag itself, which must be the one this run
// registered.
cv::Ptr<Module> readDoubler(bifstream& stream, const InferenceSettings&, std::int32_t tag) {
  EXPECT_EQ(tag, g_test_tag);
  return cv::Ptr<Module>(new Doubler(stream));
}

}  // namespace

TEST(NetworkReaderTest, RegisteredReadersBuildTheirTags) {
  // Pre-increment gives a tag not yet registered in this process, even when the test is repeated.
  const std::int32_t tag = ++g_test_tag;
  // The return value tells whether the reader was registered. A tag already served by a built-in
  // reader, such as relu, is refused, and so is a second registration of a new tag.
  EXPECT_FALSE(nyx::cnn::registerModuleReader(nyx::cnn::labels::relu, &readDoubler));
  EXPECT_TRUE(nyx::cnn::registerModuleReader(tag, &readDoubler));
  EXPECT_FALSE(nyx::cnn::registerModuleReader(tag, &readDoubler));
  const Shape s{4, 1, 1};
  // The registered record loads like a built-in one. 1, -2, 3, -4 doubles to 2, -4, 6, -8, and the
  // following ReLU zeroes the negatives.
  cv::Ptr<Module> net = loadBytes(network(s, s, {record(tag, s, s), relu(s)}));
  Tensor in = makeTensor(Size(4, 1, 1), {1, -2, 3, -4});
  Tensor out;
  net->forward(in, out, nullptr);
  EXPECT_EQ(values(out), (std::vector<float>{2, 0, 6, 0}));
}
