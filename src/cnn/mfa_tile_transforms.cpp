#include "cnn/mfa_tile_transforms.hpp"

#include <algorithm>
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
                          const float* data, float* tinput, ConvVecPath path, int row_begin,
                          int row_end) {
  const int m = cfg.m, t = cfg.t, N = g.input_n;
  const std::ptrdiff_t sn = static_cast<std::ptrdiff_t>(n);
  auto origin = [&](int i) { return i * m - g.padding; };
  auto inside = [&](int i) { return origin(i) >= 0 && origin(i) + t <= N; };

  // Tiles with the same absent cells share every cell's terms and are
  // transformed together, cell by cell. A group fixes the tile row (its
  // origin r0 goes into the term offsets and decides which rows are present)
  // or takes tile rows wholly inside the input (their origins go into the
  // tiles' base addresses); the same for columns.
  struct Tile {
    int a, b;
  };
  std::vector<Tile> tiles;
  std::vector<float*> outs;
  std::vector<const float*> bases;
  float w[64];
  std::ptrdiff_t off[64];
  auto runGroup = [&](bool fixed_row, int r0, bool fixed_col, int c0) {
    if (tiles.empty()) return;
    outs.clear();
    bases.clear();
    for (const Tile& tile : tiles) {
      outs.push_back(tinput + (std::size_t(tile.a - g.row_origin) * t * g.tn + std::size_t(tile.b) * t) * n);
      const std::ptrdiff_t row = fixed_row ? 0 : origin(tile.a);
      const std::ptrdiff_t col = fixed_col ? 0 : origin(tile.b);
      bases.push_back(data + (row * N + col) * sn);
    }
    for (int xi = 0; xi < t; ++xi)
      for (int nu = 0; nu < t; ++nu) {
        const std::size_t cell = std::size_t(xi * t + nu);
        std::size_t count = 0;
        for (const MfaConfig::Term& term : cfg.input_terms[cell]) {
          const int row = (fixed_row ? r0 : 0) + term.row;
          const int col = (fixed_col ? c0 : 0) + term.col;
          // Absent cells (outside the input) are left out.
          if (fixed_row && (row < 0 || row >= N)) continue;
          if (fixed_col && (col < 0 || col >= N)) continue;
          w[count] = term.w;
          off[count++] = (std::ptrdiff_t(row) * N + col) * sn;
        }
        chainOffsetsMulti(outs.data(), (std::ptrdiff_t(xi) * g.tn + nu) * sn, bases.data(),
                          outs.size(), nullptr, n, w, off, count, path);
      }
    tiles.clear();
  };

  for (int a = row_begin; a < row_end; ++a)
    for (int b = 0; b < g.tiles_n; ++b)
      if (inside(a) && inside(b)) tiles.push_back({a, b});
  runGroup(false, 0, false, 0);
  for (int a = row_begin; a < row_end; ++a) {
    if (inside(a)) continue;
    for (int b = 0; b < g.tiles_n; ++b)
      if (inside(b)) tiles.push_back({a, b});
    runGroup(true, origin(a), false, 0);
  }
  for (int b = 0; b < g.tiles_n; ++b) {
    if (inside(b)) continue;
    for (int a = row_begin; a < row_end; ++a)
      if (inside(a)) tiles.push_back({a, b});
    runGroup(false, 0, true, origin(b));
  }
  for (int a = row_begin; a < row_end; ++a)
    for (int b = 0; b < g.tiles_n; ++b)
      if (!inside(a) && !inside(b)) {
        tiles.push_back({a, b});
        runGroup(true, origin(a), true, origin(b));
      }
}

std::int32_t mfaFrameSide(const MfaGeometry& g) {
  return std::max<std::int32_t>((g.tiles_n - 1) * g.m + g.t, g.input_n + g.padding);
}

bool mfaInputNeedsFrame(const MfaGeometry& g) {
  return g.padding > 0 || mfaFrameSide(g) > g.input_n;
}

void mfaFrameInput(const MfaGeometry& g, std::size_t n, const float* data, float* frame) {
  const std::size_t side = static_cast<std::size_t>(mfaFrameSide(g));
  const std::size_t N = static_cast<std::size_t>(g.input_n);
  const std::size_t p = static_cast<std::size_t>(g.padding);
  const std::size_t row = side * n;
  std::fill(frame, frame + p * row, 0.f);
  for (std::size_t y = 0; y < N; ++y) {
    float* dst = frame + (p + y) * row;
    std::fill(dst, dst + p * n, 0.f);
    std::copy(data + y * N * n, data + (y + 1) * N * n, dst + p * n);
    std::fill(dst + (p + N) * n, dst + row, 0.f);
  }
  std::fill(frame + (p + N) * row, frame + side * row, 0.f);
}

MfaFrameTerms mfaFrameTerms(const MfaConfig& cfg, std::int32_t side, std::size_t n) {
  MfaFrameTerms terms;
  const std::ptrdiff_t sn = static_cast<std::ptrdiff_t>(n);
  for (const std::vector<MfaConfig::Term>& cell : cfg.input_terms) {
    terms.start.push_back(terms.w.size());
    for (const MfaConfig::Term& term : cell) {
      terms.w.push_back(term.w);
      terms.off.push_back((std::ptrdiff_t(term.row) * side + term.col) * sn);
    }
  }
  terms.start.push_back(terms.w.size());
  return terms;
}

void mfaTransformFrameRaw(const MfaConfig& cfg, const MfaGeometry& g, std::size_t n,
                          const float* frame, const MfaFrameTerms& terms, float* tinput,
                          ConvVecPath path, int row_begin, int row_end) {
  const int m = cfg.m, t = cfg.t;
  // Without a frame the side is the input's own (no padding, every window
  // inside).
  const std::size_t side = static_cast<std::size_t>(mfaFrameSide(g));
  const std::size_t count =
      static_cast<std::size_t>(row_end - row_begin) * static_cast<std::size_t>(g.tiles_n);
  std::vector<float*> outs;
  std::vector<const float*> bases;
  outs.reserve(count);
  bases.reserve(count);
  // All tiles of the rows share every cell's terms: transformed together,
  // cell by cell.
  for (int a = row_begin; a < row_end; ++a)
    for (int b = 0; b < g.tiles_n; ++b) {
      outs.push_back(tinput + (std::size_t(a - g.row_origin) * t * g.tn + std::size_t(b) * t) * n);
      bases.push_back(frame + (std::size_t(a) * m * side + std::size_t(b) * m) * n);
    }
  if (outs.empty()) return;
  for (int xi = 0; xi < t; ++xi)
    for (int nu = 0; nu < t; ++nu) {
      const std::size_t cell = std::size_t(xi * t + nu);
      const std::size_t s0 = terms.start[cell], s1 = terms.start[cell + 1];
      chainOffsetsMulti(outs.data(), (std::ptrdiff_t(xi) * g.tn + nu) * std::ptrdiff_t(n),
                        bases.data(), outs.size(), nullptr, n, &terms.w[s0], &terms.off[s0],
                        s1 - s0, path);
    }
}

void mfaTransformOutputRaw(const MfaConfig& cfg, const MfaGeometry& g, std::size_t n,
                           const float* tdata, const float* bias, float* output,
                           ConvVecPath path, int row_begin, int row_end) {
  const int m = cfg.m, t = cfg.t;
  const std::ptrdiff_t sn = static_cast<std::ptrdiff_t>(n);
  // Every cell's terms: weights and offsets from a tile's first position.
  float w[64 * 64];
  std::ptrdiff_t off[64 * 64];
  std::size_t start[64 + 1];
  std::size_t total = 0;
  for (int cell = 0; cell < m * m; ++cell) {
    start[cell] = total;
    for (const MfaConfig::Term& term : cfg.output_terms[std::size_t(cell)]) {
      w[total] = term.w;
      off[total++] = (std::ptrdiff_t(term.row) * g.tn + term.col) * sn;
    }
  }
  start[m * m] = total;
  std::vector<float*> whole_out;
  std::vector<const float*> whole_in;
  for (int a = row_begin; a < row_end; ++a) {
    // Tiles that are not clipped share every cell's terms: transformed
    // together, cell by cell.
    const int whole_tiles = (a + 1) * m <= g.output_n ? g.output_n / m : 0;
    whole_out.clear();
    whole_in.clear();
    for (int b = 0; b < whole_tiles; ++b) {
      whole_out.push_back(output + (std::size_t(a) * m * g.output_n + std::size_t(b) * m) * n);
      whole_in.push_back(tdata + (std::size_t(a - g.row_origin) * t * g.tn + std::size_t(b) * t) * n);
    }
    if (!whole_out.empty()) {
      for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) {
          const std::size_t cell = std::size_t(r * m + c);
          const std::size_t s0 = start[cell], s1 = start[cell + 1];
          chainOffsetsMulti(whole_out.data(), (std::ptrdiff_t(r) * g.output_n + c) * sn,
                            whole_in.data(), whole_out.size(), bias, n, &w[s0], &off[s0], s1 - s0,
                            path);
        }
    }
    for (int b = whole_tiles; b < g.tiles_n; ++b) {
      const float* tile = tdata + (std::size_t(a - g.row_origin) * t * g.tn + std::size_t(b) * t) * n;
      for (int r = 0; r < m; ++r) {
        const int y = a * m + r;
        if (y >= g.output_n) break;
        for (int c = 0; c < m; ++c) {
          const int x = b * m + c;
          if (x >= g.output_n) break;  // clipped at the right edge
          const std::size_t cell = std::size_t(r * m + c);
          const std::size_t s0 = start[cell], s1 = start[cell + 1];
          chainOffsets(output + (std::size_t(y) * g.output_n + x) * n, bias, n, tile, &w[s0],
                       &off[s0], s1 - s0, path);
        }
      }
    }
  }
}

std::vector<float> packProductKernels(const float* const* tkernels, std::size_t ic,
                                      std::size_t oc, int t) {
  const std::size_t freqs = std::size_t(t) * t;
  std::vector<float> packed(freqs * oc * ic);
  for (std::size_t f = 0; f < freqs; ++f) {
    for (std::size_t o0 = 0; o0 < oc; o0 += kProductChannelBlock) {
      const std::size_t width = std::min(kProductChannelBlock, oc - o0);
      float* block = packed.data() + f * oc * ic + o0 * ic;
      for (std::size_t ch = 0; ch < ic; ++ch)
        for (std::size_t o = 0; o < width; ++o) block[ch * width + o] = tkernels[o0 + o][f * ic + ch];
    }
  }
  return packed;
}

void mfaProductRaw(const MfaGeometry& g, const float* tinput, const float* const* tkernels,
                   const float* packed, float* tdata, ConvVecPath path, int row_begin,
                   int row_end) {
  const std::size_t ic = static_cast<std::size_t>(g.input_channels);
  const std::size_t oc = static_cast<std::size_t>(g.output_channels);
  const int t = g.t;
  std::vector<float> own;
  if (!packed) {
    own = packProductKernels(tkernels, ic, oc, t);
    packed = own.data();
  }
  const std::size_t count =
      static_cast<std::size_t>(row_end - row_begin) * static_cast<std::size_t>(g.tiles_n);
  std::vector<const float*> in(count);
  std::vector<float*> out(count), block_out(count);
  // Frequency by frequency: the kernel slices of one frequency serve every
  // tile before the next frequency is taken; within a frequency, block by
  // block of output channels, each block's weights one contiguous run.
  for (int xi = 0; xi < t; ++xi) {
    for (int nu = 0; nu < t; ++nu) {
      const std::size_t f = static_cast<std::size_t>(xi * t + nu);
      std::size_t n = 0;
      for (int a = row_begin; a < row_end; ++a) {
        for (int b = 0; b < g.tiles_n; ++b, ++n) {
          const std::size_t pos =
              static_cast<std::size_t>((a - g.row_origin) * t + xi) * g.tn + static_cast<std::size_t>(b * t + nu);
          in[n] = tinput + pos * ic;
          out[n] = tdata + pos * oc;
        }
      }
      for (std::size_t o0 = 0; o0 < oc; o0 += kProductChannelBlock) {
        const std::size_t width = std::min(kProductChannelBlock, oc - o0);
        for (std::size_t p = 0; p < n; ++p) block_out[p] = out[p] + o0;
        directPixels(width, in.data(), block_out.data(), n, ic, packed + f * oc * ic + o0 * ic,
                     static_cast<std::ptrdiff_t>(width), false, path);
      }
    }
  }
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
