#pragma once
// A naive double-precision 2-D convolution over channels-innermost buffers,
// the yardstick of the convolution kernels' tests, and random test data.

#include <cstdint>
#include <vector>

namespace lumivex_test {

struct ConvCase {
  int ic = 8;
  int oc = 8;
  int rows = 8;
  int cols = 8;
  int kr = 3;
  int kc = 3;
  int pad_r = 1;
  int pad_c = 1;
  int d_row = 1;
  int d_col = 1;

  int outRows() const { return (rows + 2 * pad_r - kr) / d_row + 1; }
  int outCols() const { return (cols + 2 * pad_c - kc) / d_col + 1; }
};

// Uniform values in [-1, 1) from a fixed seed.
std::vector<float> randomFloats(std::size_t n, std::uint32_t seed);

// input (rows, cols, ic); weights in the file's order [oc][ic][kr][kc]; bias
// oc values; result (out rows, out cols, oc) in double.
std::vector<double> referenceConvolution(const ConvCase& c, const std::vector<float>& input,
                                         const std::vector<float>& file_weights,
                                         const std::vector<float>& bias);

// Largest |got - want| / max(1, |want|).
double maxRelativeError(const std::vector<float>& got, const std::vector<double>& want);

// |got - want| / |want| over the whole tensor (Euclidean norms).
double normRelativeError(const std::vector<float>& got, const std::vector<double>& want);

}  // namespace lumivex_test
