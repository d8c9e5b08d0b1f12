/*
 * Reference results for the convolution tests: seeded random inputs, a direct convolution summed
 * in double, and two measures of how far a kernel's float output strays from it.
 */
#include "support/conv_reference.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace lumivex_test {

std::vector<float> randomFloats(std::size_t n, std::uint32_t seed) {
  // The same seed always gives the same values, so a failing case can be rerun exactly.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

std::vector<double> referenceConvolution(const ConvCase& c, const std::vector<float>& input,
                                         const std::vector<float>& w,
                                         const std::vector<float>& bias) {
  const int orows = c.outRows(), ocols = c.outCols();
  std::vector<double> out(static_cast<std::size_t>(orows) * ocols * c.oc);
  for (int y = 0; y < orows; ++y)
    for (int x = 0; x < ocols; ++x)
      for (int o = 0; o < c.oc; ++o) {
        double s = bias[o];
        for (int i = 0; i < c.kr; ++i) {
          // Taps that fall in the padding are skipped, which acts as zero padding: with pad_r 1,
          // output row 0 and kernel row 0 read iy -1 and add nothing.
          const int iy = y * c.d_row + i - c.pad_r;
          if (iy < 0 || iy >= c.rows) continue;
          for (int j = 0; j < c.kc; ++j) {
            const int ix = x * c.d_col + j - c.pad_c;
            if (ix < 0 || ix >= c.cols) continue;
            for (int ch = 0; ch < c.ic; ++ch)
              s += static_cast<double>(input[(static_cast<std::size_t>(iy) * c.cols + ix) * c.ic + ch]) *
                   w[((static_cast<std::size_t>(o) * c.ic + ch) * c.kr + i) * c.kc + j];
          }
        }
        out[(static_cast<std::size_t>(y) * ocols + x) * c.oc + o] = s;
      }
  return out;
}

double maxRelativeError(const std::vector<float>& got, const std::vector<double>& want) {
  // A size mismatch counts as an infinite error, so it fails any tolerance.
  if (got.size() != want.size()) return INFINITY;
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Dividing by at least 1 makes errors near zero absolute: want 0.001 and got 0.003 give 0.002,
    // not 2.
    const double e = std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(want[i]));
    if (!(e <= worst)) worst = e;
  }
  return worst;
}

double normRelativeError(const std::vector<float>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return INFINITY;
  double num = 0, den = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double d = got[i] - want[i];
    num += d * d;
    den += want[i] * want[i];
  }
  // When every wanted value is zero, the plain norm of the difference is returned instead of
  // dividing by zero.
  return den > 0 ? std::sqrt(num / den) : std::sqrt(num);
}

}  // namespace lumivex_test
