/*
 * Applies a per-channel scale and shift in place. The constructor reads a weight record and then a
 * bias record. It checks that each is one-dimensional with one value per input channel, copies
 * both into aligned (_channels, 1, 1) tensors and folds their checksums into _mini_hash. The
 * forward hands the whole tensor to the vector kernel's scale_shift.
 */
#include "cnn/spatial_batch_normalization.hpp"

#include <cstring>
#include <vector>

#include "cnn/mini_hash.hpp"
#include "cnn/network_reader.hpp"
#include "cnn/vector_kernels.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

SpatialBatchNormalization::SpatialBatchNormalization(utils::binaryio::bifstream& stream,
                                                     const utils::InferenceSettings&) {
  _inplace = true;
  loadSizes(stream);
  _channels = _input_size.channels;
  std::vector<std::uint64_t> weights_sizes, bias_sizes;
  std::vector<float> weights_vec, bias_vec;
  const std::int32_t weights_checksum = readTorchTensor(stream, weights_sizes, weights_vec);
  const std::int32_t bias_checksum = readTorchTensor(stream, bias_sizes, bias_vec);
  // The memcpy calls below copy exactly _channels floats from each vector, so they depend on these
  // six checks.
  NYX_ASSERT(weights_sizes.size() == 1, 0x00000000);
  NYX_ASSERT(weights_sizes[0] == _channels, 0x00000000);
  NYX_ASSERT(bias_sizes.size() == 1, 0x00000000);
  NYX_ASSERT(bias_sizes[0] == _channels, 0x00000000);
  NYX_ASSERT(weights_vec.size() == _channels, 0x00000000);
  NYX_ASSERT(bias_vec.size() == _channels, 0x00000000);
  const Size size(_channels, 1, 1);
  // allocateAlignedFloats also refuses a zero channel count.
  NYX_ASSERT(size.channels > 0, 0x00000000);
  allocateAlignedFloats(_weights, size, nullptr);
  allocateAlignedFloats(_bias, size, nullptr);
  std::memcpy(_weights.data(), weights_vec.data(), _channels * sizeof(float));
  std::memcpy(_bias.data(), bias_vec.data(), _channels * sizeof(float));
  _mini_hash = mini_hash::fold(_mini_hash, weights_checksum,
                               utils::integrity::kMiniHashBatchNormalization);
  _mini_hash = mini_hash::fold(_mini_hash, bias_checksum, utils::integrity::kMiniHashBatchNormalization);
}

void SpatialBatchNormalization::inplace_forward_impl(Tensor& input_output) {
  NYX_ASSERT(input_output.size().channels == _channels, 0x00000000);
  // The channel count must be divisible by 4 before scale_shift is called. This is checked at
  // every forward, not at load.
  NYX_ASSERT(_channels % 4 == 0, 0x00000000);
  const Size& s = input_output.size();
  // scale_shift gets the pixel count rows * cols and the channel count; a (8, 3, 5) tensor gives
  // 15 pixels and 8 channels.
  vector_kernels::kernels().scale_shift(input_output.data(), s.rows * s.cols, _channels,
                                        _weights.data(), _bias.data());
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
