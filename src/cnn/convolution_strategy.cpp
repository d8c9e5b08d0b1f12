/*
 * Picks the Winograd output tile side for a convolution layer, or returns 0 to keep the direct
 * kernel; each check returns early, so they run in the header's order.
 */
#include "cnn/convolution_strategy.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

int chooseMfaTileSize(bool mfa_enabled, std::int64_t d_row, std::int64_t d_col,
                      std::int64_t pad_rows, std::int64_t pad_cols, std::uint64_t input_channels,
                      std::uint64_t kernel_rows, std::uint64_t kernel_cols,
                      const Size& input_size, const Size& output_size) {
  if (!mfa_enabled) return 0;
  if (d_row != 1 || d_col != 1) return 0;
  if (pad_rows != pad_cols) return 0;
  if (input_channels <= 1) return 0;
  const bool k3 = kernel_rows == 3 && kernel_cols == 3;
  const bool k5 = kernel_rows == 5 && kernel_cols == 5;
  if (!k3 && !k5) return 0;
  if (input_size.rows <= 5 || input_size.cols != input_size.rows) return 0;
  if (output_size.cols != output_size.rows) return 0;
  const std::int32_t n = static_cast<std::int32_t>(output_size.rows);
  // A 5 x 5 kernel gets m = 4 only when the output side is above 6: n = 7 gives 4, n = 6 gives 0.
  if (k5) return n > 6 ? 4 : 0;
  // For 3 x 3, output sides below 6 and the side 100 keep the direct kernel; the six sides listed
  // next take m = 6, and every other side takes m = 4 (n = 20 gives 4).
  if (n < 6 || n == 100) return 0;
  if (n == 17 || n == 18 || n == 29 || n == 30 || n == 41 || n == 42) return 6;
  return 4;
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
