#pragma once
// Window pooling over rows and columns, per channel, with optional zero
// padding: the maximum (starting from -1e9) or the average over the full
// window area (padded positions included).

#include <cstdint>

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

// The pooling routines: check, prepare output (C, (R + 2 pad_rows -
// kernel_rows) / d_row + 1, (W + 2 pad_cols - kernel_cols) / d_col + 1) from
// pool, then pool. C must be below 4 or a multiple of 4.
void spatialMaxPooling(BufferPool* pool, const Tensor& input, std::int64_t pad_rows,
                       std::int64_t pad_cols, std::int64_t kernel_rows, std::int64_t kernel_cols,
                       std::int64_t d_row, std::int64_t d_col, Tensor& output);
void spatialAveragePooling(BufferPool* pool, const Tensor& input, std::int64_t pad_rows,
                           std::int64_t pad_cols, std::int64_t kernel_rows, std::int64_t kernel_cols,
                           std::int64_t d_row, std::int64_t d_col, Tensor& output);

// The fields and load shared by the two pooling layers.
class SpatialPoolingBase : public Module {
 protected:
  // padded selects the six-field record; the unpadded one has four and
  // paddings of 0.
  SpatialPoolingBase(utils::binaryio::bifstream& stream, bool padded);

  std::int64_t _pad_rows = 0;
  std::int64_t _pad_cols = 0;
  std::int64_t _kernel_rows = 0;
  std::int64_t _kernel_cols = 0;
  std::int64_t _d_row = 0;
  std::int64_t _d_col = 0;
};

class SpatialMaxPooling : public SpatialPoolingBase {
 public:
  SpatialMaxPooling(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings,
                    bool padded);

  // The forward of the ReLU's output of input, that output never made: what
  // a ReLU followed by this layer gives.
  void forwardOfRelu(const Tensor& input, Tensor& output, BufferPool* pool);

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;
};

class SpatialAveragePooling : public SpatialPoolingBase {
 public:
  SpatialAveragePooling(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings,
                        bool padded);

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
