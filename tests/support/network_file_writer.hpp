#pragma once
// Writer of network files in the CNN engine's tagged format, for tests and
// for the test models of later subsystems.
//
// Every function returns the bytes of one piece; pieces concatenate with +.
// A module record is its tag followed by its body; containers take their
// children as finished records. Any field can be given any value, so tests
// can also build malformed records from the raw pieces (i32, longStorage,
// tensor, record).
//
//   using namespace lumivex_test::netfile;
//   const Shape s{4, 2, 2};
//   std::string file = network(s, s, {relu(s), mulConstant(s, 0.5f)});
//   writeFile(path, encipher(file, key.data(), key.size()));

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumivex_test {
namespace netfile {

// (channels, rows, cols), the order of the size records.
struct Shape {
  std::int32_t channels;
  std::int32_t rows;
  std::int32_t cols;
};

// ---- raw pieces -----------------------------------------------------------
std::string i32(std::int32_t value);  // little-endian int32
std::string f32(float value);         // little-endian binary32
std::string floats(const std::vector<float>& values);
// Size list record: label, count, entries.
std::string longStorage(const std::vector<std::int32_t>& entries);
// Weight tensor record: label, dim, sizes, values (not checked against sizes).
std::string tensor(const std::vector<std::int32_t>& dims, const std::vector<float>& values);
// A 1-dimensional weight tensor of the values.
std::string vectorTensor(const std::vector<float>& values);
// Size record: input size list then output size list, three entries each.
std::string sizes(Shape input, Shape output);
// Any module record: tag, size record, then the fields as given.
std::string record(std::int32_t tag, Shape input, Shape output, const std::string& fields = "");

// ---- containers -----------------------------------------------------------
std::string sequential(Shape input, Shape output, const std::vector<std::string>& children);
std::string depthConcat(Shape input, Shape output, const std::vector<std::string>& children);

// ---- layers ---------------------------------------------------------------
std::string relu(Shape shape);
std::string sigmoid(Shape shape);
std::string tanh(Shape shape);
std::string copy(Shape shape);
std::string mulConstant(Shape shape, float constant);
std::string prelu(Shape shape, const std::vector<float>& weights);
std::string batchNormalization(Shape shape, const std::vector<float>& weights, const std::vector<float>& bias);
std::string narrow(Shape input, Shape output, std::int32_t offset, std::int32_t length);
std::string view(Shape input, Shape output);
std::string depthSum(Shape input, Shape output, std::int32_t k);
std::string depthSumV2(Shape input, Shape output, std::int32_t k, std::int32_t sum_l, std::int32_t copy_l);
std::string l2Normalize(Shape shape);
std::string l2NormalizeGrouped(Shape shape, std::int32_t n);
// weights row-major (output_n rows of input_n), bias output_n values.
std::string linear(Shape input, Shape output, std::int32_t input_n, std::int32_t output_n,
                   const std::vector<float>& weights, const std::vector<float>& bias);
std::string linearGrouped(Shape input, Shape output, std::int32_t input_n, std::int32_t output_n,
                          const std::vector<float>& weights, const std::vector<float>& bias);

struct Pooling {
  std::int32_t kernel_rows = 2;
  std::int32_t kernel_cols = 2;
  std::int32_t d_row = 2;
  std::int32_t d_col = 2;
  bool padded = false;  // the padded record carries the two paddings first
  std::int32_t pad_rows = 0;
  std::int32_t pad_cols = 0;
};
std::string maxPooling(Shape input, Shape output, const Pooling& pooling);
std::string averagePooling(Shape input, Shape output, const Pooling& pooling);

struct Convolution {
  std::int32_t kernel_rows = 3;
  std::int32_t kernel_cols = 3;
  std::int32_t d_row = 1;
  std::int32_t d_col = 1;
  // one_padding: the record with one padding for rows and cols (pad_rows is
  // written); otherwise pad_rows and pad_cols are written separately.
  bool one_padding = false;
  std::int32_t pad_rows = 0;
  std::int32_t pad_cols = 0;
  // (output channels, input channels, kernel rows, kernel cols), last fastest.
  std::vector<float> kernels;
  std::vector<float> bias;  // output channels
};
// The kernel tensor's dimensions are (output.channels, input.channels,
// kernel_rows, kernel_cols).
std::string convolution(Shape input, Shape output, const Convolution& convolution);

// Embedded models: the length, then the bytes; TFLite adds its four check values.
std::string adapterOnnx(Shape input, Shape output, const std::string& model);
std::string adapterTFLite(Shape input, Shape output, const std::string& model,
                          const std::array<std::int32_t, 4>& checks);
// The GPU module's tag alone.
std::string gpuModule();

// ---- whole files ----------------------------------------------------------
// Start label, sequential label, the root's body, end label.
std::string network(Shape input, Shape output, const std::vector<std::string>& children);
// The second form: a lone ONNX adapter record, no labels around it.
std::string bareOnnxNetwork(Shape input, Shape output, const std::string& model);

// ---- hashes, enciphering, files ------------------------------------------
// The checksum the reader computes over a tensor's values.
std::int32_t checksum(const std::vector<float>& values);
// RC4 of the whole byte string under key (one keystream), as model files are enciphered.
std::string encipher(const std::string& plain, const void* key, std::size_t key_length);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace netfile
}  // namespace lumivex_test
