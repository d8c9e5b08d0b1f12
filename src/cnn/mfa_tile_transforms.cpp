#include "cnn/mfa_tile_transforms.hpp"

#include <array>
#include <cmath>

namespace nyx {
namespace cnn {
namespace meat_simd128 {

namespace {

// Interpolation points (the last one, infinity, is implicit) and the
// denominators of G's scale factors (negative for a negative factor).
struct PointSet {
  int t;
  std::array<int, 7> points;
  std::array<int, 7> scale_den;
  std::array<float, 64> bt;
};

const PointSet& pointSet(int t) {
  static const PointSet sets[3] = {
      {4,
       {0, 1, -1},
       {1, 2, 2},
       {1, 0, -1, 0,  //
        0, 1, 1, 0,   //
        0, -1, 1, 0,  //
        0, -1, 0, 1}},
      {6,
       {0, 1, -1, 2, -2},
       {4, -6, -6, 24, 24},
       {4, 0, -5, 0, 1, 0,     //
        0, -4, -4, 1, 1, 0,    //
        0, 4, -4, -1, 1, 0,    //
        0, -2, -1, 2, 1, 0,    //
        0, 2, -1, -2, 1, 0,    //
        0, 4, 0, -5, 0, 1}},
      {8,
       {0, 1, -1, 2, -2, 3, -3},
       {36, 48, 48, -120, -120, 720, 720},
       {36, 0, -49, 0, 14, 0, -1, 0,      //
        0, 36, 36, -13, -13, 1, 1, 0,     //
        0, -36, 36, 13, -13, -1, 1, 0,    //
        0, 18, 9, -20, -10, 2, 1, 0,      //
        0, -18, 9, 20, -10, -2, 1, 0,     //
        0, 12, 4, -15, -5, 3, 1, 0,       //
        0, -12, 4, 15, -5, -3, 1, 0,      //
        0, -36, 0, 49, 0, -14, 0, 1}},
  };
  return sets[t == 4 ? 0 : t == 6 ? 1 : 2];
}

long ipow(long base, int e) {
  long r = 1;
  for (int i = 0; i < e; ++i) r *= base;
  return r;
}

// Terms of one output cell in block order: column blocks outer, row blocks
// inner, within a block column by column; zero weights dropped (they add
// nothing).
std::vector<MfaConfig::Term> blockOrderTerms(int side, int block_rows, int block_cols,
                                             const float* row_coef, const float* col_coef) {
  std::vector<MfaConfig::Term> terms;
  for (int cb = 0; cb < side; cb += block_cols)
    for (int rb = 0; rb < side; rb += block_rows)
      for (int c = cb; c < cb + block_cols && c < side; ++c)
        for (int r = rb; r < rb + block_rows && r < side; ++r) {
          const float w = row_coef[r] * col_coef[c];
          if (w != 0.f) terms.push_back({r, c, w});
        }
  return terms;
}

MfaConfig makeConfig(int m, int k) {
  MfaConfig cfg;
  cfg.m = m;
  cfg.k = k;
  cfg.t = m + k - 1;
  const int t = cfg.t;
  cfg.block_rows = 2;
  cfg.block_cols = t == 6 ? 3 : 2;
  const PointSet& ps = pointSet(t);

  cfg.AT.assign(static_cast<std::size_t>(m * t), 0.f);
  for (int r = 0; r < m; ++r) {
    for (int i = 0; i < t - 1; ++i)
      cfg.AT[r * t + i] = static_cast<float>(ipow(ps.points[i], r));  // 0^0 = 1
    cfg.AT[r * t + t - 1] = r == m - 1 ? 1.f : 0.f;
  }

  // G[i][j] = p_i^j / den_i, the nearest float (one correctly rounded float
  // division of two exact integers).
  cfg.G.assign(static_cast<std::size_t>(t * k), 0.f);
  for (int i = 0; i < t - 1; ++i)
    for (int j = 0; j < k; ++j)
      cfg.G[i * k + j] = static_cast<float>(ipow(ps.points[i], j)) /
                         static_cast<float>(ps.scale_den[i]);
  cfg.G[(t - 1) * k + k - 1] = 1.f;

  cfg.BT.assign(ps.bt.begin(), ps.bt.begin() + t * t);

  cfg.input_terms.resize(static_cast<std::size_t>(t * t));
  for (int xi = 0; xi < t; ++xi)
    for (int nu = 0; nu < t; ++nu)
      cfg.input_terms[xi * t + nu] = blockOrderTerms(t, cfg.block_rows, cfg.block_cols,
                                                     &cfg.BT[xi * t], &cfg.BT[nu * t]);
  cfg.output_terms.resize(static_cast<std::size_t>(m * m));
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < m; ++c)
      cfg.output_terms[r * m + c] = blockOrderTerms(t, cfg.block_rows, cfg.block_cols,
                                                    &cfg.AT[r * t], &cfg.AT[c * t]);
  return cfg;
}

}  // namespace

const MfaConfig* findMfaConfig(int m, int k) {
  static const MfaConfig configs[5] = {makeConfig(2, 3), makeConfig(4, 3), makeConfig(6, 3),
                                       makeConfig(2, 5), makeConfig(4, 5)};
  for (const MfaConfig& cfg : configs)
    if (cfg.m == m && cfg.k == k) return &cfg;
  return nullptr;
}

template <int R, int S>
void tileTransform(std::size_t n, const float* C, const float* const* in_grid,
                   float* const* out_grid, const float* init, ConvVecPath path) {
  // Present input cells taken column by column (column e outer, row d inner).
  // Applying them in batches of at most 14, each batch continuing from the
  // stored values, is the same chain of fused multiply-adds as one pass.
  ChainTerm terms[S * S];
  for (int a = 0; a < R; ++a) {
    for (int b = 0; b < R; ++b) {
      float* out = out_grid[a * R + b];
      if (!out) continue;
      std::size_t count = 0;
      for (int e = 0; e < S; ++e)
        for (int d = 0; d < S; ++d) {
          const float* in = in_grid[d * S + e];
          if (!in) continue;
          terms[count++] = {C[a * S + d] * C[b * S + e], in};
        }
      chainTerms(out, init, n, terms, count, path);
    }
  }
}

template void tileTransform<4, 3>(std::size_t, const float*, const float* const*, float* const*,
                                  const float*, ConvVecPath);
template void tileTransform<6, 3>(std::size_t, const float*, const float* const*, float* const*,
                                  const float*, ConvVecPath);
template void tileTransform<8, 3>(std::size_t, const float*, const float* const*, float* const*,
                                  const float*, ConvVecPath);
template void tileTransform<6, 5>(std::size_t, const float*, const float* const*, float* const*,
                                  const float*, ConvVecPath);
template void tileTransform<8, 5>(std::size_t, const float*, const float* const*, float* const*,
                                  const float*, ConvVecPath);

void mfaTransformKernelRaw(const MfaConfig& cfg, std::size_t ic, const float* kernel,
                           float* tkernel, ConvVecPath path) {
  const int k = cfg.k, t = cfg.t;
  const float* in_grid[25];
  float* out_grid[64];
  for (int i = 0; i < k * k; ++i) in_grid[i] = kernel + static_cast<std::size_t>(i) * ic;
  for (int i = 0; i < t * t; ++i) out_grid[i] = tkernel + static_cast<std::size_t>(i) * ic;
  const float* G = cfg.G.data();
  if (k == 3 && t == 4)
    tileTransform<4, 3>(ic, G, in_grid, out_grid, nullptr, path);
  else if (k == 3 && t == 6)
    tileTransform<6, 3>(ic, G, in_grid, out_grid, nullptr, path);
  else if (k == 3 && t == 8)
    tileTransform<8, 3>(ic, G, in_grid, out_grid, nullptr, path);
  else if (k == 5 && t == 6)
    tileTransform<6, 5>(ic, G, in_grid, out_grid, nullptr, path);
  else
    tileTransform<8, 5>(ic, G, in_grid, out_grid, nullptr, path);
}

void mfaTransformInputRaw(const MfaConfig& cfg, const MfaGeometry& g, std::size_t n,
                          const float* data, float* tinput, ConvVecPath path) {
  const int m = cfg.m, t = cfg.t;
  ChainTerm terms[64];
  bool row_ok[8], col_ok[8];
  for (int a = 0; a < g.tiles_n; ++a) {
    const int r0 = a * m - g.padding;
    for (int r = 0; r < t; ++r) row_ok[r] = r0 + r >= 0 && r0 + r < g.input_n;
    for (int b = 0; b < g.tiles_n; ++b) {
      const int c0 = b * m - g.padding;
      for (int c = 0; c < t; ++c) col_ok[c] = c0 + c >= 0 && c0 + c < g.input_n;
      for (int xi = 0; xi < t; ++xi) {
        for (int nu = 0; nu < t; ++nu) {
          std::size_t count = 0;
          for (const MfaConfig::Term& term : cfg.input_terms[xi * t + nu]) {
            if (!row_ok[term.row] || !col_ok[term.col]) continue;
            const std::size_t pix = static_cast<std::size_t>(r0 + term.row) * g.input_n +
                                    static_cast<std::size_t>(c0 + term.col);
            terms[count++] = {term.w, data + pix * n};
          }
          const std::size_t pos =
              static_cast<std::size_t>(a * t + xi) * g.tn + static_cast<std::size_t>(b * t + nu);
          chainTerms(tinput + pos * n, nullptr, n, terms, count, path);
        }
      }
    }
  }
}

void mfaTransformOutputRaw(const MfaConfig& cfg, const MfaGeometry& g, std::size_t n,
                           const float* tdata, const float* bias, float* output,
                           ConvVecPath path) {
  const int m = cfg.m, t = cfg.t;
  ChainTerm terms[64];
  for (int a = 0; a < g.tiles_n; ++a) {
    for (int b = 0; b < g.tiles_n; ++b) {
      for (int r = 0; r < m; ++r) {
        const int y = a * m + r;
        if (y >= g.output_n) break;
        for (int c = 0; c < m; ++c) {
          const int x = b * m + c;
          if (x >= g.output_n) break;
          std::size_t count = 0;
          for (const MfaConfig::Term& term : cfg.output_terms[r * m + c]) {
            const std::size_t pos = static_cast<std::size_t>(a * t + term.row) * g.tn +
                                    static_cast<std::size_t>(b * t + term.col);
            terms[count++] = {term.w, tdata + pos * n};
          }
          const std::size_t pix = static_cast<std::size_t>(y) * g.output_n + x;
          chainTerms(output + pix * n, bias, n, terms, count, path);
        }
      }
    }
  }
}

void mfaProductRaw(const MfaGeometry& g, const float* tinput, const float* const* tkernels,
                   float* tdata, ConvVecPath path) {
  const std::size_t ic = static_cast<std::size_t>(g.input_channels);
  const std::size_t oc = static_cast<std::size_t>(g.output_channels);
  const int t = g.t;
  std::vector<const float*> wrows(oc);
  const float* in[4];
  float* out[4];
  // Frequency by frequency: the kernel slices of one frequency serve every
  // tile before the next frequency is taken.
  for (int xi = 0; xi < t; ++xi) {
    for (int nu = 0; nu < t; ++nu) {
      const std::size_t f = static_cast<std::size_t>(xi * t + nu);
      for (std::size_t o = 0; o < oc; ++o) wrows[o] = tkernels[o] + f * ic;
      std::size_t count = 0;
      for (int a = 0; a < g.tiles_n; ++a) {
        for (int b = 0; b < g.tiles_n; ++b) {
          const std::size_t pos =
              static_cast<std::size_t>(a * t + xi) * g.tn + static_cast<std::size_t>(b * t + nu);
          in[count] = tinput + pos * ic;
          out[count] = tdata + pos * oc;
          if (++count == 4) {
            dotGroup(ic, in, count, wrows.data(), oc, out, false, path);
            count = 0;
          }
        }
      }
      if (count) dotGroup(ic, in, count, wrows.data(), oc, out, false, path);
    }
  }
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
