#pragma once
// The 32-bit labels of the network file format: top-level labels, the two
// torch-style record labels and every module tag.

#include <cstdint>

namespace nyx {
namespace cnn {
namespace labels {

enum : std::int32_t {
  network_start = 0x43e6f0b4,
  network_end = 0x0ab74927,
  torch_long_storage = 0x2f804150,
  torch_tensor = 0x4966937d,

  sequential = 0x38ead45a,
  depth_concat = 0x14d791f8,
  depth_sum = 0x01ae43ae,
  depth_sum_v2 = 0x298355a2,
  spatial_convolution = 0x44d7a77e,          // rows and cols padded separately
  spatial_convolution_one_pad = 0x4fccaea9,  // one padding for rows and cols
  spatial_max_pooling = 0x31cb719d,
  spatial_max_pooling_padded = 0x18d87c22,
  spatial_average_pooling = 0x1dec677f,
  spatial_average_pooling_padded = 0x1bfb1d93,
  spatial_batch_normalization = 0x25a97d5f,
  relu = 0x186794e0,
  prelu = 0x10b22b34,
  sigmoid = 0x2ed5f164,
  tanh = 0x2b8c6fac,
  mul_constant = 0x19f0f2d9,
  copy = 0x2ff08709,
  narrow = 0x4b26470e,
  view = 0x512b4777,
  l2_normalize = 0x2fa78148,
  l2_normalize_grouped = 0x4cabed93,
  linear = 0x51c54823,
  linear_grouped = 0x3c24fae6,
  adapter_onnx = static_cast<std::int32_t>(0xd018d278),
  adapter_tflite = static_cast<std::int32_t>(0xfc362e7f),
  gpu_module = static_cast<std::int32_t>(0x98b51e3b),
};

}  // namespace labels
}  // namespace cnn
}  // namespace nyx
