/*
 * Loads a fully connected layer's weight matrix and bias, checks them against the layer's 1 x 1
 * shapes, and copies them into aligned tensors. forward_impl applies the same matrix and bias to
 * each consecutive group of _input_n input channels and writes _output_n outputs per group; the
 * ungrouped form is the single-group case. When _input_n is a multiple of 4, the shared
 * linear_lanes kernel handles each group. Otherwise a scalar loop uses fused multiply-adds in
 * input order.
 */
#include "cnn/linear.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "cnn/mini_hash.hpp"
#include "cnn/network_reader.hpp"
#include "cnn/vector_kernels.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

using utils::binaryio::loadIntBin;

Linear::Linear(utils::binaryio::bifstream& stream, const utils::InferenceSettings&, bool grouped) {
  loadSizes(stream);
  _input_n = loadIntBin(stream);
  _output_n = loadIntBin(stream);
  std::vector<std::uint64_t> weights_sizes, bias_sizes;
  std::vector<float> weights_vec, bias_vec;
  // The returned checksums are folded into the layer's check value at the end of the constructor.
  const std::int32_t weights_checksum = readTorchTensor(stream, weights_sizes, weights_vec);
  const std::int32_t bias_checksum = readTorchTensor(stream, bias_sizes, bias_vec);

  NYX_ASSERT(input_size().rows == 1, 0x00000000);
  NYX_ASSERT(input_size().cols == 1, 0x00000000);
  NYX_ASSERT(output_size().rows == 1, 0x00000000);
  NYX_ASSERT(output_size().cols == 1, 0x00000000);
  const std::uint64_t in_c = input_size().channels;
  const std::uint64_t out_c = output_size().channels;
  if (grouped) {
    // Zero or negative group lengths are refused with the same messages.
    NYX_ASSERT_T(_input_n > 0 && in_c % std::uint64_t(_input_n) == 0, "input_size().channels % _input_n == 0",
                 0x00000000);
    NYX_ASSERT_T(_output_n > 0 && out_c % std::uint64_t(_output_n) == 0,
                 "output_size().channels % _output_n == 0", 0x00000000);
    // The group counts must match. For example, 12 input channels in groups of 4 and 6 outputs in
    // groups of 2 give 3 groups each.
    NYX_ASSERT_T(out_c / std::uint64_t(_output_n) == in_c / std::uint64_t(_input_n),
                 "output_size().channels / _output_n == input_size().channels / _input_n", 0x00000000);
  } else {
    NYX_ASSERT_T(_input_n > 0 && in_c == std::uint64_t(_input_n), "input_size().channels == _input_n",
                 0x00000000);
    NYX_ASSERT_T(_output_n > 0 && out_c == std::uint64_t(_output_n), "output_size().channels == _output_n",
                 0x00000000);
  }
  // The weights form an [_output_n][_input_n] matrix, so forward_impl finds output o's row at o *
  // _input_n.
  NYX_ASSERT(weights_sizes.size() == 2, 0x00000000);
  NYX_ASSERT_T(weights_sizes[0] == std::uint64_t(_output_n), "weights_sizes[0] == _output_n", 0x00000000);
  NYX_ASSERT_T(weights_sizes[1] == std::uint64_t(_input_n), "weights_sizes[1] == _input_n", 0x00000000);
  NYX_ASSERT(bias_sizes.size() == 1, 0x00000000);
  NYX_ASSERT_T(bias_sizes[0] == std::uint64_t(_output_n), "bias_sizes[0] == _output_n", 0x00000000);

  _lanes = _input_n % 4 == 0;
  allocateAlignedFloats(_weights, Size(weights_vec.size(), 1, 1), nullptr);
  allocateAlignedFloats(_bias, Size(bias_vec.size(), 1, 1), nullptr);
  std::memcpy(_weights.data(), weights_vec.data(), weights_vec.size() * sizeof(float));
  std::memcpy(_bias.data(), bias_vec.data(), bias_vec.size() * sizeof(float));
  _mini_hash = mini_hash::fold(_mini_hash, weights_checksum, utils::integrity::kMiniHashLinear);
  _mini_hash = mini_hash::fold(_mini_hash, bias_checksum, utils::integrity::kMiniHashLinear);
}

void Linear::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  allocateAlignedFloats(output, output_size(), pool);
  const std::uint64_t in_n = static_cast<std::uint64_t>(_input_n);
  const std::uint64_t out_n = static_cast<std::uint64_t>(_output_n);
  const std::uint64_t out_c = output_size().channels;
  const float* w = _weights.data();
  const float* b = _bias.data();
  const auto& k = vector_kernels::kernels();
  // Groups continue while g * out_n < out_c. With out_c = 6 and out_n = 2, that gives g = 0, 1 and
  // 2, and group g reads its inputs from g * in_n.
  for (std::uint64_t g = 0; g * out_n < out_c; ++g) {
    const float* x = input.data() + g * in_n;
    float* y = output.data() + g * out_n;
    if (_lanes) {
      k.linear_lanes(w, b, in_n, out_n, x, y);
    } else {
      for (std::uint64_t o = 0; o < out_n; ++o) {
        const float* row = w + o * in_n;
        // Each output starts from its bias and adds row[i] * x[i] in input order, one fused
        // multiply-add per input.
        float acc = b[o];
        for (std::uint64_t i = 0; i < in_n; ++i) acc = std::fmaf(row[i], x[i], acc);
        y[o] = acc;
      }
    }
  }
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
