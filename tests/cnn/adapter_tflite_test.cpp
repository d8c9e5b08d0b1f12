/*
 * Tests the TFLite adapter module end to end: reading its record from a binary stream with
 * integrity check values, checking the model's input and output shapes, packing model outputs into
 * one output tensor, resizing the input, and keeping one interpreter per BufferPool. Most groups
 * are table-driven gtest suites whose rows give a model or shapes, sizes, and the error code and
 * message expected. Each case is named from its text and row index by caseName. Helpers build
 * records from model bytes, fill inputs with a ramp, and catch the nyx Error a call throws so its
 * code and text can be compared. The last groups cover concurrent forwards, the quiet error
 * reporter that joins library messages, and running the adapter inside an enciphered network file.
 */
#include "cnn/adapter_tflite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cnn/mini_hash.hpp"
#include "cnn/network_reader.hpp"
#include "cnn/tflite_interpreters_cache.hpp"
#include "cnn/tflite_model_buffer.hpp"
#include "cnn/tflite_model_interpreter.hpp"
#include "support/network_file_writer.hpp"
#include "support/tflite_model_writer.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/integrity_constants.hpp"

using nyx::cnn::AdapterTFLite;
using nyx::cnn::BufferPool;
using nyx::cnn::ITFLiteInterpretersCache;
using nyx::cnn::Module;
using nyx::cnn::Size;
using nyx::cnn::Tensor;
using nyx::cnn::tflite_adapter_details::ModelInterpreter;
using nyx::cnn::tflite_adapter_details::packOutputs;
using nyx::cnn::tflite_adapter_details::Shapes;
using nyx::cnn::tflite_adapter_details::TFLiteInterpretersCache;
using nyx::cnn::tflite_common_details::ModelBuffer;
using nyx::cnn::tflite_common_details::QuietErrorReporter;
using nyx::utils::InferenceSettings;
using nyx::utils::rassert::Error;
using nyx::utils::binaryio::bifstream;
namespace models = lumivex_test::tflite_models;

namespace {

// Builds the text an Error carries when it has no details, e.g. code 0x1 gives "Assertion failed,
// error code: 0x00000001."; the 64-byte buffer fits the fixed text plus eight hex digits.
std::string plain(std::uint32_t code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Assertion failed, error code: 0x%08x.", code);
  return buf;
}

// Builds the detailed form "Assertion failed (<details>), error code: 0x%08x."; only the tail goes
// through snprintf, and it is joined as std::string, so details of any length fit.
std::string withDetails(const std::string& details, std::uint32_t code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "), error code: 0x%08x.", code);
  return "Assertion failed (" + details + buf;
}

// Runs f and returns the error it throws (fails the test when none).
template <class F>
Error errorOf(F f) {
  // Catches only nyx Error; any other exception escapes and fails the test on its own.
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  // When nothing was thrown, the test is marked failed but keeps running with a dummy error of
  // code 0xffffffff and empty text, so the caller's own comparisons fail too instead of reading
  // garbage.
  ADD_FAILURE() << "no error thrown";
  return Error(0xffffffffu, "");
}

// "Assertion failed (<TFLite's text>), error code: C." with some text.
void expectReported(const Error& e, std::uint32_t code) {
  EXPECT_EQ(e.code, code) << e.what();
  // tail is "), error code: 0x........." with the code filled in: withDetails with empty details,
  // minus its fixed prefix.
  const std::string tail = withDetails("", code).substr(std::strlen("Assertion failed ("));
  const std::string m = e.message;
  // Requires at least one character between prefix and tail, so the library really supplied text;
  // ASSERT stops here so the substr below never runs on a string shorter than the tail.
  ASSERT_GT(m.size(), std::strlen("Assertion failed (") + tail.size()) << m;
  EXPECT_EQ(m.rfind("Assertion failed (", 0), 0u) << m;
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;
}

std::unique_ptr<AdapterTFLite> makeAdapter(const std::string& record,
                                           const InferenceSettings& settings = {}) {
  // The adapter's constructor reads its record from the binary stream, so integrity, length and
  // stream errors are thrown by this call.
  std::istringstream in(record);
  bifstream stream(in);
  return std::make_unique<AdapterTFLite>(stream, settings);
}

std::unique_ptr<AdapterTFLite> makeAdapter(const Size& in, const Size& out,
                                           const models::Bytes& model,
                                           const InferenceSettings& settings = {}) {
  // Passes the sizes in channels, rows, cols order to the record writer, along with the model
  // bytes.
  return makeAdapter(models::adapterRecord(in.channels, in.rows, in.cols, out.channels, out.rows,
                                           out.cols, model),
                     settings);
}

// A tensor of size s holding 0, 1, 2, ... (channels innermost).
Tensor ramp(const Size& s) {
  Tensor t(s);
  // e.g. Size(3,2,2) gives 0..11; these small integers are exact in float, so the tests can
  // compare outputs with EXPECT_EQ.
  for (std::uint64_t i = 0; i < s.total(); ++i) t.data()[i] = static_cast<float>(i);
  return t;
}

float sumOf(const Tensor& t) {
  float s = 0;
  // Plain float accumulation; for ramp(Size(1,2,2)) this is 0+1+2+3 = 6, the input_sum the
  // sum-model expectations use.
  for (std::uint64_t i = 0; i < t.size().total(); ++i) s += t.data()[i];
  return s;
}

std::vector<float> values(const Tensor& t) {
  return std::vector<float>(t.data(), t.data() + t.size().total());
}

TFLiteInterpretersCache& cacheOf(BufferPool& pool) {
  // dynamic_cast of an empty pointer, or of a cache of another type, yields null, so such a pool
  // throws here instead of being dereferenced.
  auto* cache = dynamic_cast<TFLiteInterpretersCache*>(pool.interpreters_cache.get());
  if (!cache) throw std::runtime_error("pool has no interpreter cache");
  return *cache;
}

// "sum" model output k, element i: 100 * (k + 1) + i + input sum.
std::vector<float> sumOutput(int k, int n, float input_sum) {
  std::vector<float> v;
  // e.g. k = 1, i = 2, input_sum = 6 gives 200 + 2 + 6 = 208.
  for (int i = 0; i < n; ++i) v.push_back(100.0f * static_cast<float>(k + 1) + i + input_sum);
  return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  // Joins the parts in argument order, the order in which the packed outputs are expected.
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A case's test name: its text with every character other than a letter or
// digit made '_', then its position (names stay unique and the same from
// build to build, so `ctest -R` can pick them).
std::string caseName(const std::string& text, std::size_t index) {
  std::string name;
  // The unsigned char cast keeps std::isalnum defined for negative char values.
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + "_" + std::to_string(index);
}

// Renders shapes for case names, e.g. {{1,4},{}} becomes "1x4_and_scalar", and an empty shape
// becomes "scalar".
std::string shapesText(const Shapes& shapes) {
  std::string text;
  for (const auto& shape : shapes) {
    if (!text.empty()) text += "_and_";
    std::string one;
    for (auto d : shape) one += (one.empty() ? "" : "x") + std::to_string(d);
    text += one.empty() ? "scalar" : one;
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output packing through whole models (files written at build time).

struct PackingCase {
  // Name passed to loadModel, and the input and output sizes written into the adapter's record.
  const char* model;
  Size input;
  Size output;
  // Expected output for an input ramp with the given sum.
  std::vector<float> (*expected)(float input_sum, const Tensor& input);
};

class AdapterTFLitePacking : public ::testing::TestWithParam<PackingCase> {};

// Builds the adapter from the named model, runs a ramp through it with a pool, and compares the
// output's size and every float.
TEST_P(AdapterTFLitePacking, PacksOutputsIntoTheOutputTensor) {
  const PackingCase& c = GetParam();
  auto adapter = makeAdapter(c.input, c.output, models::loadModel(c.model));
  const Tensor input = ramp(c.input);
  Tensor output;
  BufferPool pool;
  adapter->forward(input, output, &pool);
  // Checking the size first makes a mismatch fail here with a clear message rather than as a long
  // vector difference.
  ASSERT_EQ(output.size(), c.output);
  EXPECT_EQ(values(output), c.expected(sumOf(input), input));
}

INSTANTIATE_TEST_SUITE_P(
    Acceptance, AdapterTFLitePacking,
    ::testing::Values(
        // One output [1,512] into (512,1,1): as is.
        PackingCase{"sum_512", Size(3, 2, 2), Size(512, 1, 1),
                    [](float s, const Tensor&) { return sumOutput(0, 512, s); }},
        // One output [1,7,7,16] into (16,7,7): as is (input + 1).
        PackingCase{"add_7x7x16", Size(16, 7, 7), Size(16, 7, 7),
                    [](float, const Tensor& in) {
                      // The add model adds one to each element, so the expected output is the ramp
                      // plus 1, in the same order.
                      std::vector<float> v = values(in);
                      for (float& x : v) x += 1.0f;
                      return v;
                    }},
        // Two outputs [1,1,1,3] and [1,1,1,5] into (8,1,1): one after the other.
        PackingCase{"sum_3_5", Size(1, 2, 2), Size(8, 1, 1),
                    [](float s, const Tensor&) {
                      // Two 4-dim outputs are packed back to back with no count header: 3 + 5 = 8
                      // floats.
                      return concat({sumOutput(0, 3, s), sumOutput(1, 5, s)});
                    }},
        // Two outputs [1,4] and [1,6]: counts first, 12 floats.
        PackingCase{"sum_4_6", Size(1, 2, 2), Size(12, 1, 1),
                    [](float s, const Tensor&) {
                      // General packing: the two element counts, then the data: 2 + 4 + 6 = 12.
                      return concat({{4.0f, 6.0f}, sumOutput(0, 4, s), sumOutput(1, 6, s)});
                    }},
        // Three outputs of 4, 10 and 2 elements: 19 floats.
        PackingCase{"sum_4_10_2", Size(1, 2, 2), Size(19, 1, 1),
                    [](float s, const Tensor&) {
                      // 3 counts + 4 + 10 + 2 = 19 floats.
                      return concat({{4.0f, 10.0f, 2.0f}, sumOutput(0, 4, s), sumOutput(1, 10, s),
                                     sumOutput(2, 2, s)});
                    }},
        // One output [1,4,6]: C x H x W floats copied.
        PackingCase{"sum_boxes", Size(1, 2, 2), Size(6, 4, 1),
                    [](float s, const Tensor&) { return sumOutput(0, 24, s); }}),
    [](const auto& info) { return caseName(info.param.model, info.index); });

// ---------------------------------------------------------------------------
// Packing rules and their checks, on plain data.

struct PackCheckCase {
  // Output shapes as TFLite dims, batch first; an empty shape is a scalar.
  Shapes shapes;
  Size output;
  std::uint32_t code;  // 0: packs
  // Expected Error text; empty means the plain form without details.
  std::string message;
};

class PackOutputsChecks : public ::testing::TestWithParam<PackCheckCase> {};

TEST_P(PackOutputsChecks, RefusesWhatDoesNotFit) {
  const PackCheckCase& c = GetParam();
  std::vector<std::vector<float>> data;
  std::vector<const float*> pointers;
  for (const auto& s : c.shapes) {
    // Each source buffer holds elementCount(s) floats, all 7.0, so any copied value differs from
    // the -1.0 sentinel in out.
    data.emplace_back(nyx::cnn::tflite_adapter_details::elementCount(s), 7.0f);
    pointers.push_back(data.back().data());
  }
  // Room beyond the output's floats: must stay untouched.
  std::vector<float> out(c.output.total() + 16, -1.0f);
  if (c.code == 0) {
    packOutputs(c.shapes, pointers, c.output, out.data());
    // Only the 16 floats past the output are checked here; the written values are checked by
    // GeneralPackingPutsCountsThenDataInOrder.
    for (std::size_t i = c.output.total(); i < out.size(); ++i) EXPECT_EQ(out[i], -1.0f) << i;
    return;
  }
  const Error e = errorOf([&] { packOutputs(c.shapes, pointers, c.output, out.data()); });
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.message, c.message.empty() ? plain(c.code) : c.message);
  // A refused packing must leave every float at -1.0, including the output's own, so every check
  // has to run before any copy.
  for (float v : out) EXPECT_EQ(v, -1.0f);
}

// Rows give the shapes, the target Size and the code (0 packs). Worked: {1,4},{1,2,3},{1,1,1,1}
// needs 3 counts + 4 + 6 + 1 = 14 floats and fits Size(14,1,1) exactly; two 4-dim outputs of 3 and
// 5 floats pack into 8 without counts, so Size(9,1,1) is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PackOutputsChecks,
    ::testing::Values(
        PackCheckCase{{{2, 4}}, Size(4, 1, 1), 0x5de9a5b1,
                      withDetails("Batch dimension must be 1", 0x5de9a5b1)},
        PackCheckCase{{{1, 4}, {}}, Size(4, 1, 1), 0x5de9a5b1,
                      withDetails("Batch dimension must be 1", 0x5de9a5b1)},
        PackCheckCase{{{1, 4}}, Size(2, 2, 1), 0x37d4a514, ""},
        PackCheckCase{{{1, 4}}, Size(2, 1, 2), 0x3e54408a, ""},
        PackCheckCase{{{1, 4}}, Size(5, 1, 1), 0xcf724696, ""},
        PackCheckCase{{{1, 4, 5}}, Size(5, 4, 1), 0x8f771228, ""},
        // Mend: a 3-dim output cannot give more floats than it has.
        PackCheckCase{{{1, 4, 6}}, Size(6, 5, 1), 0x4d1e8a37,
                      withDetails("Need 30 floats. Output has 24", 0x4d1e8a37)},
        PackCheckCase{{{1, 4, 6}}, Size(6, 4, 1), 0, ""},
        PackCheckCase{{{1, 3, 2, 5}}, Size(5, 2, 2), 0x0594279e, ""},
        PackCheckCase{{{1, 2, 3, 5}}, Size(5, 2, 2), 0xc7b58ddd, ""},
        PackCheckCase{{{1, 2, 2, 4}}, Size(5, 2, 2), 0x3cfe46f4, ""},
        PackCheckCase{{{1}}, Size(1, 1, 1), 0x6bb870cb, ""},
        PackCheckCase{{{1, 1, 1, 1, 1}}, Size(1, 1, 1), 0x6bb870cb, ""},
        PackCheckCase{{{1, 2, 1, 3}, {1, 1, 1, 3}}, Size(9, 1, 1), 0x3db4df1a, ""},
        PackCheckCase{{{1, 1, 2, 3}, {1, 1, 1, 3}}, Size(9, 1, 1), 0x3db4df1a, ""},
        PackCheckCase{{{1, 1, 1, 3}, {1, 1, 1, 5}}, Size(9, 1, 1), 0x3db4df1a, ""},
        // Mend: the general packing must fit in the output.
        PackCheckCase{{{1, 4}, {1, 6}}, Size(11, 1, 1), 0x2b6f90c5,
                      withDetails("Need 12 floats. Output holds 11", 0x2b6f90c5)},
        PackCheckCase{{{1, 4}, {1, 2, 3}, {1, 1, 1, 1}}, Size(14, 1, 1), 0, ""}),
    [](const auto& info) { return caseName(shapesText(info.param.shapes), info.index); });

TEST(PackOutputs, GeneralPackingPutsCountsThenDataInOrder) {
  const std::vector<float> a{1, 2, 3, 4};
  const std::vector<float> b{5, 6, 7, 8, 9, 10};
  const std::vector<float> c{11, 12};
  // 21 floats: the output's 17, then 4 more; only 15 are written, 3 counts plus 4 + 6 + 2 data.
  std::vector<float> out(19 + 2, -1.0f);
  packOutputs({{1, 4}, {1, 2, 3}, {1, 2}}, {a.data(), b.data(), c.data()}, Size(17, 1, 1),
              out.data());
  // The header holds element counts without the batch dim (4, 2*3 = 6, 2), followed by each
  // output's data in the order given.
  const std::vector<float> expected{4, 6, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 15), expected);
  // out[17] is the first float past the output, so it must keep its sentinel.
  EXPECT_EQ(out[17], -1.0f);
}

// ---------------------------------------------------------------------------
// The record and its integrity check.

struct IntegrityCase {
  const char* what;
  std::size_t offset_from_model_start;  // byte to change (model bytes, then check values)
  // Code of the check expected to fail first.
  std::uint32_t code;
};

class AdapterTFLiteIntegrity : public ::testing::TestWithParam<IntegrityCase> {};

TEST_P(AdapterTFLiteIntegrity, ChangedByteFailsWithFirstDifferingCheck) {
  const IntegrityCase& c = GetParam();
  // A changed byte in the model gives a model TFLite would refuse too: the
  // check code shows the bytes never reached it.
  const models::Bytes model = models::loadModel("sum_4_6");
  std::string record = models::adapterRecord(1, 2, 2, 12, 1, 1, model);
  // 2*5*4 = 40 bytes come before a 4-byte model length at offset 40 (NegativeLengthIsALengthError
  // writes there), so model bytes start at offset 44.
  const std::size_t model_start = 2 * 5 * 4 + 4;
  ASSERT_LT(model_start + c.offset_from_model_start, record.size());
  // XOR with the nonzero 0x5a always changes the byte.
  record[model_start + c.offset_from_model_start] ^= 0x5a;
  const Error e = errorOf([&] { makeAdapter(record); });
  EXPECT_EQ(e.code, c.code) << c.what;
  // Integrity failures carry no library text, only the plain form with their code.
  EXPECT_EQ(e.message, plain(c.code)) << c.what;
}

// With the 912-byte model, offsets 0..911 are model bytes and 912..927 hold four 4-byte check
// values. A change in the model or in the first value fails the first check; a change inside the
// n-th value (916+1, 920+2, 924+3) fails with the n-th code.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterTFLiteIntegrity,
    ::testing::Values(IntegrityCase{"file identifier", 4, 0xe1526d2e},
                      IntegrityCase{"first byte", 0, 0xe1526d2e},
                      IntegrityCase{"last model byte", 911, 0xe1526d2e},
                      IntegrityCase{"first check value", 912, 0xe1526d2e},
                      IntegrityCase{"second check value", 916 + 1, 0xbacf1016},
                      IntegrityCase{"third check value", 920 + 2, 0x3ab64359},
                      IntegrityCase{"fourth check value", 924 + 3, 0x8c529849}),
    [](const auto& info) { return caseName(info.param.what, info.index); });

TEST(AdapterTFLite, RecordSizesAndMiniHash) {
  const models::Bytes model = models::loadModel("sum_4_6");
  ASSERT_EQ(model.size(), 912u);  // the integrity table above relies on it
  auto adapter = makeAdapter(Size(1, 2, 2), Size(12, 1, 1), model);
  EXPECT_EQ(adapter->input_size(), Size(1, 2, 2));
  EXPECT_EQ(adapter->output_size(), Size(12, 1, 1));
  EXPECT_FALSE(adapter->inplace());
  // Recomputes the four check values over the model bytes, the same values the record carries.
  const auto h = nyx::utils::integrity::tfliteCheckValues(
      reinterpret_cast<const unsigned char*>(model.data()), model.size());
  const std::int32_t sizes_hash =
      nyx::cnn::mini_hash::foldSizes(0, Size(1, 2, 2), Size(12, 1, 1));
  // mini_hash is the sizes folded from seed 0, XORed with the XOR of all four check values.
  EXPECT_EQ(adapter->mini_hash(),
            sizes_hash ^ static_cast<std::int32_t>(h.h[0] ^ h.h[1] ^ h.h[2] ^ h.h[3]));
}

TEST(AdapterTFLite, NegativeLengthIsALengthError) {
  std::string record = models::adapterRecord(1, 2, 2, 12, 1, 1, models::loadModel("sum_4_6"));
  const std::int32_t minus_one = -1;
  // Writes -1 as the int32 model length at offset 40.
  std::memcpy(&record[40], &minus_one, 4);
  EXPECT_THROW(makeAdapter(record), std::length_error);
}

TEST(AdapterTFLite, TruncatedRecordFailsOnTheStream) {
  const std::string record =
      models::adapterRecord(1, 2, 2, 12, 1, 1, models::loadModel("sum_4_6"));
  // 44 + 100 cuts the record 100 bytes into the model; size - 2 cuts inside the last check value.
  // Both runs end the stream early.
  for (std::size_t keep : {std::size_t(44 + 100), record.size() - 2}) {
    const Error e = errorOf([&] { makeAdapter(record.substr(0, keep)); });
    // Stream failures use code 0 and the assertion form naming the expression, unlike the coded
    // checks.
    EXPECT_EQ(e.code, 0u);
    EXPECT_EQ(e.message.rfind("Assertion 'file.", 0), 0u) << e.message;
  }
}

TEST(AdapterTFLite, UnverifiableModelFailsWithTheLibrarysMessages) {
  // Bytes that are no flat buffer, with valid check values.
  const models::Bytes junk(64, '\x11');
  const Error junk_error = errorOf([&] { makeAdapter(Size(1, 1, 1), Size(1, 1, 1), junk); });
  // Both failures share one code, so only the library text inside the parentheses tells them
  // apart.
  expectReported(junk_error, 0x7ba441d8);

  // An operator the built-in set does not provide.
  const Error custom_error = errorOf(
      [&] { makeAdapter(Size(3, 2, 2), Size(3, 2, 2), models::customOpModel({1, 2, 2, 3})); });
  expectReported(custom_error, 0x7ba441d8);
  // The library's message names the custom operator that is not in the built-in set.
  EXPECT_NE(custom_error.message.find("LumivexNoSuchOp"), std::string::npos)
      << custom_error.message;
}

TEST(AdapterTFLite, ReadsItsRecordThroughTheModuleFactory) {
  const models::Bytes model = models::loadModel("sum_4_6");
  std::istringstream in(models::adapterRecord(1, 2, 2, 12, 1, 1, model, true));
  bifstream stream(in);
  // createModule returns the base Module; the cast checks that the record was read as an
  // AdapterTFLite.
  cv::Ptr<Module> module = nyx::cnn::createModule(stream, InferenceSettings());
  ASSERT_TRUE(dynamic_cast<AdapterTFLite*>(module.get()));
  EXPECT_EQ(module->output_size(), Size(12, 1, 1));
  Tensor output;
  module->forward(ramp(Size(1, 2, 2)), output, nullptr);
  // Packed as 12 floats: output[0] is the first count 4, and output[2] is the first data float,
  // 100*1 + 0 + 6 (ramp sum 6).
  EXPECT_EQ(output.data()[0], 4.0f);
  EXPECT_EQ(output.data()[2], 100.0f + 6.0f);
}

// ---------------------------------------------------------------------------
// Input checks and interpreter failures.

struct InputCase {
  const char* what;
  models::Bytes model;
  Size input;
  std::uint32_t code;
  std::string message;  // empty: plain
};

class AdapterTFLiteInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(AdapterTFLiteInput, RefusesAModelThatDoesNotTakeTheInput) {
  const InputCase& c = GetParam();
  // Input and output sizes are both c.input. The record is accepted at construction; the shape
  // checks run in forward.
  auto adapter = makeAdapter(c.input, c.input, c.model);
  Tensor output;
  BufferPool pool;
  const Error e = errorOf([&] { adapter->forward(ramp(c.input), output, &pool); });
  EXPECT_EQ(e.code, c.code) << c.what;
  EXPECT_EQ(e.message, c.message.empty() ? plain(c.code) : c.message) << c.what;
}

// Each model declares one property that differs from the adapter's input, e.g. "rows" declares 16
// rows where the adapter has 8.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterTFLiteInput,
    ::testing::Values(
        InputCase{"batch", models::addModel({2, 8, 8, 3}, 1), Size(3, 8, 8), 0xbb2fa65d,
                  withDetails("Need 1 channels. Get 2", 0xbb2fa65d)},
        InputCase{"rows", models::addModel({1, 16, 8, 3}, 1), Size(3, 8, 8), 0x8f8a13dd,
                  "Assertion failed (Need 8 rows. Get 16), error code: 0x8f8a13dd."},
        InputCase{"cols", models::addModel({1, 8, 5, 3}, 1), Size(3, 8, 8), 0xe3bdc300,
                  withDetails("Need 8 cols. Get 5", 0xe3bdc300)},
        InputCase{"channels", models::addModel({1, 8, 8, 4}, 1), Size(3, 8, 8), 0x1ef34bd5,
                  withDetails("Need 3 channels. Get 4", 0x1ef34bd5)},
        InputCase{"three dims", models::addModel({1, 8, 3}, 1), Size(3, 8, 1), 0xffd9475e, ""},
        InputCase{"int input", models::intInputModel({1, 2, 2, 3}), Size(3, 2, 2), 0x632bf246,
                  ""},
        InputCase{"two inputs", models::twoInputsModel({1, 2, 2, 3}), Size(3, 2, 2), 0x58d94b86,
                  ""},
        InputCase{"int output", models::intOutputModel({1, 2, 2, 3}), Size(3, 2, 2), 0x0687428b,
                  ""},
        InputCase{"no outputs", models::noOutputsModel({1, 2, 2, 3}), Size(3, 2, 2), 0x6cc003ed,
                  "Assertion 'output_tensors.size()' failed, error code: 0x6cc003ed."}),
    [](const auto& info) { return caseName(info.param.what, info.index); });

TEST(AdapterTFLite, ModelDeclaringHugeTensorsIsRefusedBeforeAllocation) {
  // 16384 x 16384 x 2 floats in and out: 4 GiB declared, nothing allocated.
  auto buffer = std::make_shared<ModelBuffer>(models::addModel({1, 16384, 16384, 2}, 1));
  // Refused while the interpreter is built, against the 1073741824-byte limit quoted in the
  // message.
  const Error e = errorOf([&] { ModelInterpreter interpreter(buffer, InferenceSettings{}); });
  EXPECT_EQ(e.code, 0x5e3a1c70u) << e.what();
  EXPECT_NE(std::string(e.what()).find("the model's tensors need more than 1073741824 bytes"), std::string::npos)
      << e.what();
  // A model within the limit still builds.
  ModelInterpreter small(std::make_shared<ModelBuffer>(models::addModel({1, 8, 8, 3}, 1)), InferenceSettings{});
  EXPECT_EQ(small.outputShapes().size(), 1u);
  // Resizing the input beyond the limit is refused before the reallocation.
  Shapes shapes;
  // Size(3,16384,16384) declares 3*16384*16384*4 bytes = 3 GiB, also above the limit.
  const Error resized = errorOf([&] { small.resize(Size(3, 16384, 16384), shapes); });
  EXPECT_EQ(resized.code, 0x5e3a1c70u) << resized.what();
}

TEST(AdapterTFLite, FailedAllocationAddsNoCacheEntry) {
  auto adapter = makeAdapter(Size(3, 2, 2), Size(3, 2, 2), models::unallocatableModel({1, 2, 2, 3}));
  BufferPool pool;
  Tensor output;
  const Error e = errorOf([&] { adapter->forward(ramp(Size(3, 2, 2)), output, &pool); });
  expectReported(e, 0x9797ced3);
  // The failed allocation leaves the pool's cache with no entry.
  EXPECT_TRUE(cacheOf(pool).entries.empty());
}

TEST(AdapterTFLite, InterpreterBuildFailureCarriesTheMessages) {
  InferenceSettings settings;
  settings.num_threads = -2;  // refused by the interpreter builder
  auto adapter = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::loadModel("add_8x8x3"), settings);
  BufferPool pool;
  Tensor output;
  const Error e = errorOf([&] { adapter->forward(ramp(Size(3, 8, 8)), output, &pool); });
  expectReported(e, 0x3b4105aa);
  EXPECT_TRUE(cacheOf(pool).entries.empty());
}

TEST(AdapterTFLite, FailedInvocationLeavesTheAdapterUsable) {
  auto adapter = makeAdapter(Size(1, 1, 1), Size(1, 1, 1), models::gatherModel());
  BufferPool pool;
  Tensor input(Size(1, 1, 1));
  Tensor output;
  // An input of -1 makes this model's invocation fail.
  input.data()[0] = -1.0f;
  const Error e = errorOf([&] { adapter->forward(input, output, &pool); });
  expectReported(e, 0xa264a771);
  // The text collected so far stays in every later message.
  const std::string first = e.message.substr(std::strlen("Assertion failed ("));

  input.data()[0] = 2.0f;
  adapter->forward(input, output, &pool);
  EXPECT_EQ(output.data()[0], 30.0f);
  // After one failed and one good run, the pool holds exactly one interpreter.
  EXPECT_EQ(cacheOf(pool).entries.size(), 1u);

  input.data()[0] = -3.0f;
  const Error again = errorOf([&] { adapter->forward(input, output, &pool); });
  EXPECT_EQ(again.code, 0xa264a771u);
  // Strips the tail from the first failure's text, leaving only what the library reported.
  const std::string reported = first.substr(0, first.size() - std::strlen("), error code: 0xa264a771."));
  // The second message starts right after the prefix with the first failure's text followed by " :
  // ", so reported text keeps building up across calls.
  EXPECT_EQ(again.message.find(reported + " : "), std::strlen("Assertion failed (")) << again.message;
}

TEST(ModelInterpreter, EmptyModelBufferIsRefused) {
  // A null model buffer is refused with its own plain code.
  const Error e = errorOf([] { ModelInterpreter(nullptr, InferenceSettings()); });
  EXPECT_EQ(e.code, 0xadf31f2cu);
  EXPECT_EQ(e.message, plain(0xadf31f2c));
}

// ---------------------------------------------------------------------------
// Interpreters per pool.

TEST(AdapterTFLite, EachPoolHoldsItsOwnInterpreter) {
  auto adapter = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::loadModel("add_8x8x3"));
  BufferPool a, b;
  Tensor out_a, out_b;
  const Tensor input = ramp(Size(3, 8, 8));
  adapter->forward(input, out_a, &a);
  // The repeated forward on pool a reuses that pool's entry, so a still holds one entry.
  adapter->forward(input, out_a, &a);
  adapter->forward(input, out_b, &b);
  ASSERT_EQ(cacheOf(a).entries.size(), 1u);
  ASSERT_EQ(cacheOf(b).entries.size(), 1u);
  EXPECT_EQ(cacheOf(a).entries[0].first, adapter->modelBuffer());
  EXPECT_EQ(cacheOf(b).entries[0].first, adapter->modelBuffer());
  // Both entries are keyed by the same model buffer but hold different interpreters.
  EXPECT_NE(cacheOf(a).entries[0].second, cacheOf(b).entries[0].second);
  EXPECT_EQ(values(out_a), values(out_b));
  // Ramp value 5 plus 1.
  EXPECT_EQ(out_a.data()[5], 6.0f);

  // The cache keeps the model alive after the adapter is gone.
  std::weak_ptr<ModelBuffer> buffer = adapter->modelBuffer();
  // Cache entries share ownership of the model buffer, so it lives until the last pool holding it
  // is replaced.
  adapter.reset();
  EXPECT_FALSE(buffer.expired());
  a = BufferPool();
  EXPECT_FALSE(buffer.expired());
  b = BufferPool();
  EXPECT_TRUE(buffer.expired());
}

TEST(AdapterTFLite, ForwardWithoutPoolBuildsAFreshInterpreter) {
  auto adapter = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::loadModel("add2_8x8x3"));
  Tensor output;
  // Two 4-dim outputs with middle dims 8: refused by the two-output rule.
  const Error e = errorOf([&] { adapter->forward(ramp(Size(3, 8, 8)), output, nullptr); });
  EXPECT_EQ(e.code, 0x3db4df1au);

  auto single = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::loadModel("add_8x8x3"));
  single->forward(ramp(Size(3, 8, 8)), output, nullptr);
  // The last of 3*8*8 = 192 elements: ramp value 191 plus 1.
  EXPECT_EQ(output.data()[191], 192.0f);
}

// Implements the cache interface but is not a TFLiteInterpretersCache, so the adapter cannot use
// it.
class ForeignCache : public ITFLiteInterpretersCache {};

TEST(AdapterTFLite, ForeignCacheInThePoolIsRefused) {
  auto adapter = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::loadModel("add_8x8x3"));
  BufferPool pool;
  pool.interpreters_cache = std::make_shared<ForeignCache>();
  Tensor output;
  const Error e = errorOf([&] { adapter->forward(ramp(Size(3, 8, 8)), output, &pool); });
  EXPECT_EQ(e.code, 0x8dc5a149u);
  EXPECT_EQ(e.message, plain(0x8dc5a149));
}

// ---------------------------------------------------------------------------
// Resizing the input.

TEST(AdapterTFLite, ResizeReshapesThePoolsInterpreterAndUsesTheGeneralPacking) {
  auto adapter = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::loadModel("add_8x8x3"));
  BufferPool pool;
  Shapes shapes;
  adapter->resize_input(Size(3, 4, 6), shapes, &pool);
  EXPECT_EQ(shapes, (Shapes{{1, 4, 6, 3}}));
  EXPECT_EQ(adapter->input_size(), Size(3, 4, 6));
  // 1 count + 4*6*3 = 73 floats: after a resize the output size follows the general packing.
  EXPECT_EQ(adapter->output_size(), Size(1 + 72, 1, 1));
  // The single 4-dim output no longer matches the output size.
  Tensor output;
  const Tensor input = ramp(Size(3, 4, 6));
  const Error e = errorOf([&] { adapter->forward(input, output, &pool); });
  EXPECT_EQ(e.code, 0x0594279eu);
}

TEST(AdapterTFLite, ResizeToTheSameSizeStillRecomputesTheOutputSize) {
  // Two 2-dim outputs: the record's size is already the general packing's.
  auto adapter = makeAdapter(Size(1, 2, 2), Size(12, 1, 1), models::loadModel("sum_4_6"));
  BufferPool pool;
  Shapes shapes;
  // Resizing to the record's own input size still rereads the interpreter's output shapes.
  adapter->resize_input(Size(1, 2, 2), shapes, &pool);
  EXPECT_EQ(shapes, (Shapes{{1, 4}, {1, 6}}));
  EXPECT_EQ(adapter->output_size(), Size(12, 1, 1));
  Tensor output;
  adapter->forward(ramp(Size(1, 2, 2)), output, &pool);
  // The ramp sum here is 0+1+2+3 = 6.
  EXPECT_EQ(values(output), concat({{4.0f, 6.0f}, sumOutput(0, 4, 6.0f), sumOutput(1, 6, 6.0f)}));

  // Two 4-dim outputs: the size now counts the header, which the two-output
  // rule refuses at the next forward.
  auto pair = makeAdapter(Size(1, 2, 2), Size(8, 1, 1), models::loadModel("sum_3_5"));
  // Reuses the same pool, so this adapter adds a second cache entry (checked below).
  pair->resize_input(Size(1, 2, 2), shapes, &pool);
  EXPECT_EQ(shapes, (Shapes{{1, 1, 1, 3}, {1, 1, 1, 5}}));
  // 2 counts + 3 + 5 = 10 floats, while the two-output rule wants exactly 8.
  EXPECT_EQ(pair->output_size(), Size(2 + 8, 1, 1));
  const Error e = errorOf([&] { pair->forward(ramp(Size(1, 2, 2)), output, &pool); });
  EXPECT_EQ(e.code, 0x3db4df1au);
  EXPECT_EQ(cacheOf(pool).entries.size(), 2u);
}

TEST(AdapterTFLite, ResizeToTheCurrentSizeLeavesTheInterpreterAlone) {
  // Three outputs: the general packing.
  auto adapter = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::addModel({1, 8, 8, 3}, 3));
  BufferPool a, b;
  Shapes shapes;
  adapter->resize_input(Size(3, 4, 6), shapes, &a);
  EXPECT_EQ(shapes, (Shapes{{1, 4, 6, 3}, {1, 4, 6, 3}, {1, 4, 6, 3}}));
  // 3 counts + 3 outputs * 72 = 219.
  EXPECT_EQ(adapter->output_size(), Size(3 + 216, 1, 1));
  Tensor output;
  const Tensor input = ramp(Size(3, 4, 6));
  adapter->forward(input, output, &a);
  // Header counts 72 each; output k then holds each ramp value plus k.
  std::vector<float> expected{72.0f, 72.0f, 72.0f};
  for (int k = 1; k <= 3; ++k)
    for (float v : values(input)) expected.push_back(v + static_cast<float>(k));
  EXPECT_EQ(values(output), expected);

  // Pool b's interpreter is built with the model's own input and, as the size
  // asked for is the adapter's current one, is not resized: it reports its
  // own shapes, and the output size is recomputed from them.
  adapter->resize_input(Size(3, 4, 6), shapes, &b);
  EXPECT_EQ(shapes, (Shapes{{1, 8, 8, 3}, {1, 8, 8, 3}, {1, 8, 8, 3}}));
  // 3 + 3 * 8*8*3 = 579 floats, from the unresized interpreter's shapes.
  EXPECT_EQ(adapter->output_size(), Size(3 + 576, 1, 1));
  EXPECT_EQ(cacheOf(b).entries[0].second->outputShapes(), shapes);
  const Error e = errorOf([&] { adapter->forward(input, output, &b); });
  EXPECT_EQ(e.code, 0x8f8a13ddu);
  // The adapter now expects 4 rows, but pool b's interpreter still takes 8.
  EXPECT_EQ(e.message, "Assertion failed (Need 4 rows. Get 8), error code: 0x8f8a13dd.");
}

TEST(AdapterTFLite, ResizeWithoutPoolTouchesOnlyATemporaryInterpreter) {
  auto adapter = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::loadModel("add_8x8x3"));
  Shapes shapes;
  adapter->resize_input(Size(3, 8, 5), shapes, nullptr);
  EXPECT_EQ(shapes, (Shapes{{1, 8, 5, 3}}));
  Tensor output;
  // This forward builds a fresh interpreter with the model's own 8 cols, while the resize set the
  // adapter's input to 5 cols.
  const Error e = errorOf([&] { adapter->forward(ramp(Size(3, 8, 5)), output, nullptr); });
  EXPECT_EQ(e.code, 0xe3bdc300u);
  EXPECT_EQ(e.message, withDetails("Need 5 cols. Get 8", 0xe3bdc300));
}

TEST(AdapterTFLite, FailedResizeLeavesTheSizes) {
  // A bias over 3 channels cannot be added to 4.
  auto adapter = makeAdapter(Size(3, 2, 2), Size(3, 2, 2), models::channelBiasModel({1, 2, 2, 3}));
  BufferPool pool;
  // The {9} sentinel shows that a failed resize does not touch the caller's shapes.
  Shapes shapes{{9}};
  const Error e = errorOf([&] { adapter->resize_input(Size(4, 2, 2), shapes, &pool); });
  expectReported(e, 0x8ae9aa86);
  EXPECT_EQ(adapter->input_size(), Size(3, 2, 2));
  EXPECT_EQ(adapter->output_size(), Size(3, 2, 2));
  EXPECT_EQ(shapes, (Shapes{{9}}));

  // A size it takes makes it usable again (general packing: count first).
  adapter->resize_input(Size(3, 1, 2), shapes, &pool);
  EXPECT_EQ(shapes, (Shapes{{1, 1, 2, 3}}));
  // 1 count + 1*2*3 = 7 floats.
  EXPECT_EQ(adapter->output_size(), Size(7, 1, 1));
  Tensor output;
  const Error again = errorOf([&] { adapter->forward(ramp(Size(3, 1, 2)), output, &pool); });
  EXPECT_EQ(again.code, 0xc7b58dddu);  // a single 4-dim output after a resize: 2 cols, not 1

  auto two_inputs = makeAdapter(Size(3, 2, 2), Size(3, 2, 2), models::twoInputsModel({1, 2, 2, 3}));
  // A model with two inputs cannot be resized.
  const Error e2 = errorOf([&] { two_inputs->resize_input(Size(3, 4, 4), shapes, &pool); });
  EXPECT_EQ(e2.code, 0x6ae56a37u);
  EXPECT_EQ(e2.message, plain(0x6ae56a37));
}

// ---------------------------------------------------------------------------
// Threads: runs of one adapter from several threads, each with its own pool.

TEST(AdapterTFLite, ConcurrentForwardsWithOwnPools) {
  auto adapter = makeAdapter(Size(3, 8, 8), Size(3, 8, 8), models::loadModel("add_8x8x3"));
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of ok, so no two threads write the same int.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      BufferPool pool;
      Tensor input = ramp(Size(3, 8, 8));
      // Only element 0 differs per thread: output[0] must be t + 1, and output[191] the shared 191
      // + 1.
      input.data()[0] = static_cast<float>(t);
      Tensor output;
      for (int i = 0; i < 20; ++i) {
        adapter->forward(input, output, &pool);
        ok[t] += output.data()[0] == static_cast<float>(t + 1) && output.data()[191] == 192.0f;
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 20 runs per thread must see their own result; mixed-up pools would change output[0].
  EXPECT_EQ(ok, (std::vector<int>{20, 20, 20, 20}));
}

// ---------------------------------------------------------------------------
// The quiet reporter.

namespace {
// Report takes a va_list; this wrapper builds one from its variable arguments for the tests.
int report(QuietErrorReporter& r, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = r.Report(format, args);
  va_end(args);
  return result;
}
}  // namespace

TEST(QuietErrorReporter, CollectsMessagesJoined) {
  QuietErrorReporter r;
  EXPECT_EQ(r.messages(), "");
  // Report returns 0 and formats printf-style.
  EXPECT_EQ(report(r, "node %d failed: %s", 3, "bad"), 0);
  EXPECT_EQ(r.messages(), "node 3 failed: bad");
  // An empty report is not dropped: the expected text shows it joined as a fixed hex token between
  // the other messages.
  report(r, "%s", "");
  report(r, "last");
  EXPECT_EQ(r.messages(), "node 3 failed: bad : 0x0b284276 : last");
}

TEST(QuietErrorReporter, ConcurrentReportsKeepEveryMessage) {
  QuietErrorReporter r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&r] {
      // 4 threads * 50 reports = 200 messages.
      for (int i = 0; i < 50; ++i) report(r, "m%d", i);
    });
  for (auto& th : threads) th.join();
  const std::string text = r.messages();
  std::size_t separators = 0;
  for (std::size_t p = text.find(" : "); p != std::string::npos; p = text.find(" : ", p + 1))
    ++separators;
  // 200 joined messages give 199 " : " separators; a lost or torn message would change the count.
  EXPECT_EQ(separators, 199u);
}

// ---------------------------------------------------------------------------
// A network file holding the adapter, enciphered as model files are.

TEST(AdapterTFLite, RunsInsideAnEncipheredNetworkFile) {
  namespace nf = lumivex_test::netfile;
  const models::Bytes model = models::loadModel("add_8x8x3");
  // Computes the check values the same way the adapter verifies them, and writes them into the
  // network's adapter record.
  const auto h = nyx::utils::integrity::tfliteCheckValues(
      reinterpret_cast<const unsigned char*>(model.data()), model.size());
  std::array<std::int32_t, 4> checks;
  for (int i = 0; i < 4; ++i) checks[i] = static_cast<std::int32_t>(h.h[i]);
  const nf::Shape s{3, 8, 8};
  // The network runs the adapter (which adds 1) and then multiplies by 0.5.
  const std::string file =
      nf::network(s, s, {nf::adapterTFLite(s, s, std::string(model.begin(), model.end()), checks),
                         nf::mulConstant(s, 0.5f)});
  const std::string key = "tflite-test-key";
  std::istringstream in(nf::encipher(file, key.data(), key.size()));
  // The stream is given the same key, so it deciphers while reading.
  bifstream stream(in, key.size(), key.data());
  cv::Ptr<Module> network = nyx::cnn::loadNetwork(stream, InferenceSettings());
  const Tensor input = ramp(Size(3, 8, 8));
  Tensor output;
  BufferPool pool;
  network->forward(input, output, &pool);
  ASSERT_EQ(output.size(), Size(3, 8, 8));
  for (std::uint64_t i = 0; i < 192; ++i)
    ASSERT_EQ(output.data()[i], (input.data()[i] + 1.0f) * 0.5f) << i;
}
