#pragma once
// The convolution layer's choice between the Winograd strategy and the direct
// kernel, made once at load from the layer's geometry and a settings flag.

#include <cstdint>

#include "cnn/tensor.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

// The Winograd output tile side m (4 or 6), or 0 for the direct kernel.
// Winograd needs, in this order: mfa_enabled; both steps 1; equal row and
// column padding; more than one input channel; a 3 x 3 or 5 x 5 kernel; a
// square input of more than 5 rows; a square output, whose side n then
// selects m.
int chooseMfaTileSize(bool mfa_enabled, std::int64_t d_row, std::int64_t d_col,
                      std::int64_t pad_rows, std::int64_t pad_cols, std::uint64_t input_channels,
                      std::uint64_t kernel_rows, std::uint64_t kernel_cols,
                      const Size& input_size, const Size& output_size);

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
