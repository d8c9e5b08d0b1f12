// Encodes network files piece by piece as strings of little-endian bytes. i32 and f32 are the base
// encoders, and tensors and size lists are label-prefixed arrays built on them. Every module
// record is a tag, the input and output size lists, then its fields. Containers and whole networks
// put a count in front of their children, so each child must already be a finished record.
// encipher runs RC4 over a finished file, and writeFile stores it, throwing when the write fails.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "support/network_file_writer.hpp"

#include <openssl/rc4.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "cnn/network_labels.hpp"
#include "utils/integrity_constants.hpp"

namespace lumivex_test {
namespace netfile {

namespace labels = nyx::cnn::labels;

std::string i32(std::int32_t value) {
  // Bytes are taken low first from the unsigned value, so the output does not depend on host byte
  // order: -1 gives ff ff ff ff, and 0x01020304 gives 04 03 02 01.
  const std::uint32_t u = static_cast<std::uint32_t>(value);
  const char bytes[4] = {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff),
                         static_cast<char>((u >> 16) & 0xff), static_cast<char>((u >> 24) & 0xff)};
  return std::string(bytes, 4);
}

std::string f32(float value) {
  std::uint32_t u;
  // The float's bit pattern is copied out with memcpy and written as an int32. For example, 1.0f
  // is 0x3f800000, which gives the bytes 00 00 80 3f.
  std::memcpy(&u, &value, 4);
  return i32(static_cast<std::int32_t>(u));
}

std::string floats(const std::vector<float>& values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (float v : values) out += f32(v);
  return out;
}

std::string longStorage(const std::vector<std::int32_t>& entries) {
  // Label, entry count, then each entry, so {1, 32, 32} takes 20 bytes.
  std::string out = i32(labels::torch_long_storage) + i32(static_cast<std::int32_t>(entries.size()));
  for (std::int32_t e : entries) out += i32(e);
  return out;
}

std::string tensor(const std::vector<std::int32_t>& dims, const std::vector<float>& values) {
  // No value count is written. The values follow the dimensions directly, whether or not their
  // number matches the product of dims.
  std::string out = i32(labels::torch_tensor) + i32(static_cast<std::int32_t>(dims.size()));
  for (std::int32_t d : dims) out += i32(d);
  return out + floats(values);
}

std::string vectorTensor(const std::vector<float>& values) {
  return tensor({static_cast<std::int32_t>(values.size())}, values);
}

// Each list always has three entries, in channels, rows, cols order.
std::string sizes(Shape input, Shape output) {
  return longStorage({input.channels, input.rows, input.cols}) +
         longStorage({output.channels, output.rows, output.cols});
}

std::string record(std::int32_t tag, Shape input, Shape output, const std::string& fields) {
  return i32(tag) + sizes(input, output) + fields;
}

namespace {

std::string children(const std::vector<std::string>& records) {
  // The child count comes first, then the records concatenated exactly as given, with nothing
  // between them.
  std::string out = i32(static_cast<std::int32_t>(records.size()));
  for (const auto& r : records) out += r;
  return out;
}

std::string poolingRecord(std::int32_t plain_tag, std::int32_t padded_tag, Shape input, Shape output,
                          const Pooling& p) {
  std::string fields;
  // The padded form writes the two paddings before the kernel and stride, and uses its own tag.
  if (p.padded) fields = i32(p.pad_rows) + i32(p.pad_cols);
  fields += i32(p.kernel_rows) + i32(p.kernel_cols) + i32(p.d_row) + i32(p.d_col);
  return record(p.padded ? padded_tag : plain_tag, input, output, fields);
}

std::string linearRecord(std::int32_t tag, Shape input, Shape output, std::int32_t input_n,
                         std::int32_t output_n, const std::vector<float>& weights,
                         const std::vector<float>& bias) {
  // The weight tensor's dims are (output_n, input_n), so weights are output_n rows of input_n
  // values.
  return record(tag, input, output,
                i32(input_n) + i32(output_n) + tensor({output_n, input_n}, weights) + vectorTensor(bias));
}

std::string embedded(const std::string& model) {
  // An int32 length comes first, then the model bytes unchanged.
  return i32(static_cast<std::int32_t>(model.size())) + model;
}

}  // namespace

std::string sequential(Shape input, Shape output, const std::vector<std::string>& records) {
  return record(labels::sequential, input, output, children(records));
}

std::string depthConcat(Shape input, Shape output, const std::vector<std::string>& records) {
  return record(labels::depth_concat, input, output, children(records));
}

// Element-wise layers write the same shape as input and output and carry no fields.
std::string relu(Shape shape) { return record(labels::relu, shape, shape); }
std::string sigmoid(Shape shape) { return record(labels::sigmoid, shape, shape); }
std::string tanh(Shape shape) { return record(labels::tanh, shape, shape); }
std::string copy(Shape shape) { return record(labels::copy, shape, shape); }

std::string mulConstant(Shape shape, float constant) {
  // The constant is stored as a one-element tensor.
  return record(labels::mul_constant, shape, shape, tensor({1}, {constant}));
}

std::string prelu(Shape shape, const std::vector<float>& weights) {
  return record(labels::prelu, shape, shape, vectorTensor(weights));
}

std::string batchNormalization(Shape shape, const std::vector<float>& weights, const std::vector<float>& bias) {
  return record(labels::spatial_batch_normalization, shape, shape, vectorTensor(weights) + vectorTensor(bias));
}

std::string narrow(Shape input, Shape output, std::int32_t offset, std::int32_t length) {
  return record(labels::narrow, input, output, i32(offset) + i32(length));
}

std::string view(Shape input, Shape output) { return record(labels::view, input, output); }

std::string depthSum(Shape input, Shape output, std::int32_t k) {
  return record(labels::depth_sum, input, output, i32(k));
}

std::string depthSumV2(Shape input, Shape output, std::int32_t k, std::int32_t sum_l, std::int32_t copy_l) {
  return record(labels::depth_sum_v2, input, output, i32(k) + i32(sum_l) + i32(copy_l));
}

std::string l2Normalize(Shape shape) { return record(labels::l2_normalize, shape, shape); }

std::string l2NormalizeGrouped(Shape shape, std::int32_t n) {
  return record(labels::l2_normalize_grouped, shape, shape, i32(n));
}

std::string linear(Shape input, Shape output, std::int32_t input_n, std::int32_t output_n,
                   const std::vector<float>& weights, const std::vector<float>& bias) {
  return linearRecord(labels::linear, input, output, input_n, output_n, weights, bias);
}

std::string linearGrouped(Shape input, Shape output, std::int32_t input_n, std::int32_t output_n,
                          const std::vector<float>& weights, const std::vector<float>& bias) {
  return linearRecord(labels::linear_grouped, input, output, input_n, output_n, weights, bias);
}

std::string maxPooling(Shape input, Shape output, const Pooling& pooling) {
  return poolingRecord(labels::spatial_max_pooling, labels::spatial_max_pooling_padded, input, output, pooling);
}

std::string averagePooling(Shape input, Shape output, const Pooling& pooling) {
  return poolingRecord(labels::spatial_average_pooling, labels::spatial_average_pooling_padded, input, output,
                       pooling);
}

std::string convolution(Shape input, Shape output, const Convolution& c) {
  // The one-padding form writes pad_rows once and pad_cols not at all; the other form writes both.
  // The strides, the kernel tensor and the bias tensor follow in either case.
  std::string fields = c.one_padding ? i32(c.pad_rows) : i32(c.pad_rows) + i32(c.pad_cols);
  fields += i32(c.d_row) + i32(c.d_col);
  fields += tensor({output.channels, input.channels, c.kernel_rows, c.kernel_cols}, c.kernels);
  fields += vectorTensor(c.bias);
  return record(c.one_padding ? labels::spatial_convolution_one_pad : labels::spatial_convolution, input,
                output, fields);
}

std::string adapterOnnx(Shape input, Shape output, const std::string& model) {
  return record(labels::adapter_onnx, input, output, embedded(model));
}

std::string adapterTFLite(Shape input, Shape output, const std::string& model,
                          const std::array<std::int32_t, 4>& checks) {
  std::string fields = embedded(model);
  // The four check values follow the embedded model in array order.
  for (std::int32_t c : checks) fields += i32(c);
  return record(labels::adapter_tflite, input, output, fields);
}

// Only the tag is written, with no sizes or fields.
std::string gpuModule() { return i32(labels::gpu_module); }

std::string network(Shape input, Shape output, const std::vector<std::string>& records) {
  // The root is written as a sequential body between the start and end labels, with its tag
  // written inline rather than through record().
  return i32(labels::network_start) + i32(labels::sequential) + sizes(input, output) + children(records) +
         i32(labels::network_end);
}

std::string bareOnnxNetwork(Shape input, Shape output, const std::string& model) {
  // There is no start or end label: the file is the adapter record alone.
  return adapterOnnx(input, output, model);
}

std::int32_t checksum(const std::vector<float>& values) {
  // The checksum is computed over the floats' bytes as they lie in memory.
  return static_cast<std::int32_t>(nyx::utils::integrity::floatBlockChecksum(
      reinterpret_cast<const unsigned char*>(values.data()), values.size() * sizeof(float)));
}

std::string encipher(const std::string& plain, const void* key, std::size_t key_length) {
  // A null key or a zero length is rejected before any key schedule is set up.
  if (!key || key_length == 0) throw std::invalid_argument("encipher: empty key");
  RC4_KEY schedule;
  // One key schedule covers the whole string, so the keystream runs on without a break.
  // Enciphering the result again with the same key gives back the plain bytes, since RC4 undoes
  // itself.
  RC4_set_key(&schedule, static_cast<int>(key_length), static_cast<const unsigned char*>(key));
  std::string out(plain.size(), '\0');
  RC4(&schedule, plain.size(), reinterpret_cast<const unsigned char*>(plain.data()),
      reinterpret_cast<unsigned char*>(&out[0]));
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check lets a failed flush show in the stream state. A file that could not
  // be opened also fails the check.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace netfile
}  // namespace lumivex_test
