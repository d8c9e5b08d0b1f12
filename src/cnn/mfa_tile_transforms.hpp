#pragma once
// The tile transforms of Winograd's minimal filtering algorithm F(m, k)
// (m the output tile side, k the kernel side, t = m + k - 1 the input tile
// side): the kernel transform U = G g G^T, the input transform V = B^T d B and
// the output transform Y = A^T M A. All of them are two-sided tile transforms
// applied to grids of channel vectors.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cnn/conv_vec_kernels.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

// One supported configuration with its coefficient matrices (row-major) and
// the orders in which the input and output transforms take their terms.
struct MfaConfig {
  struct Term {
    int row;  // input grid row
    int col;  // input grid col
    float w;  // the product of the two coefficients
  };

  int m = 0;
  int k = 0;
  int t = 0;
  int block_rows = 0;  // term blocks of the input and output transforms
  int block_cols = 0;
  std::vector<float> AT;  // m x t
  std::vector<float> G;   // t x k
  std::vector<float> BT;  // t x t
  // Per output cell of the input transform (xi * t + nu): the terms with a
  // non-zero weight, in block order.
  std::vector<std::vector<Term>> input_terms;
  // Per output cell of the output transform (r * m + c): likewise.
  std::vector<std::vector<Term>> output_terms;
};

// The configuration F(m, k), or null when it is not supported (supported:
// F(2,3), F(4,3), F(6,3), F(2,5), F(4,5)).
const MfaConfig* findMfaConfig(int m, int k);

// Two-sided tile transform: for every present output cell (a, b) of the
// R x R grid, out[a][b] = init + sum over present input cells (d, e) of the
// S x S grid of C[a][d] * C[b][e] * in[d][e]. C is R x S, row-major. A null
// grid entry is an absent cell; init may be null (zeros). n is the channel
// count of every cell, a multiple of 4. Instances: 4x3, 6x3, 8x3, 6x5, 8x5.
template <int R, int S>
void tileTransform(std::size_t n, const float* C, const float* const* in_grid,
                   float* const* out_grid, const float* init,
                   ConvVecPath path = nativeConvVecPath());

// Geometry of one MFA convolution.
struct MfaGeometry {
  std::int32_t input_channels = 0;
  std::int32_t output_channels = 0;
  std::int32_t input_n = 0;
  std::int32_t output_n = 0;
  std::int32_t padding = 0;
  std::int32_t k = 0;
  std::int32_t m = 0;
  std::int32_t t = 0;
  std::int32_t tiles_n = 0;
  std::int32_t tn = 0;
  // The tile row held in the first rows of the transform-domain buffers
  // (tinput, tdata): 0 for whole planes, the first row of a band for buffers
  // that hold one band of tile rows.
  std::int32_t row_origin = 0;
};

// kernel: (ic, k, k) channels innermost; tkernel: (ic, t, t), filled with
// G g G^T.
void mfaTransformKernelRaw(const MfaConfig& cfg, std::size_t ic, const float* kernel,
                           float* tkernel, ConvVecPath path);

// The input, product and output steps work on the tiles of tile rows
// [row_begin, row_end); all rows: 0 to tiles_n.

// data: (n, input_n, input_n); tinput: (n, tn, tn), every value of the rows'
// tiles written.
void mfaTransformInputRaw(const MfaConfig& cfg, const MfaGeometry& g, std::size_t n,
                          const float* data, float* tinput, ConvVecPath path, int row_begin,
                          int row_end);

// The input read from a frame: the input with its zero border, side
// mfaFrameSide(g), input pixel (y, x) at (y + padding, x + padding) and zeros
// around it, so that every tile's window lies inside the frame. Every tile
// then takes every cell's whole term list: a term that reads the border adds
// a zero product to a sum that starts from +0 and so is never -0, which
// leaves the sum's bits as they are. Each value is mfaTransformInputRaw's.
std::int32_t mfaFrameSide(const MfaGeometry& g);

// True when some tile's window reaches outside the input (a frame is needed).
bool mfaInputNeedsFrame(const MfaGeometry& g);

// data: (n, input_n, input_n); frame: (n, side, side), every value written.
void mfaFrameInput(const MfaGeometry& g, std::size_t n, const float* data, float* frame);

// Every input cell's terms for a frame of the given side and n channels:
// weights and offsets from a tile's first position, cell (xi, nu)'s terms in
// [start[xi * t + nu], start[xi * t + nu + 1]).
struct MfaFrameTerms {
  std::vector<float> w;
  std::vector<std::ptrdiff_t> off;
  std::vector<std::size_t> start;
};
MfaFrameTerms mfaFrameTerms(const MfaConfig& cfg, std::int32_t side, std::size_t n);

// The input transform of tile rows [row_begin, row_end) from a frame of side
// mfaFrameSide(g) (or from the input itself when it needs no frame); terms
// from mfaFrameTerms for that side. tinput as in mfaTransformInputRaw.
void mfaTransformFrameRaw(const MfaConfig& cfg, const MfaGeometry& g, std::size_t n,
                          const float* frame, const MfaFrameTerms& terms, float* tinput,
                          ConvVecPath path, int row_begin, int row_end);

// tdata: (n, tn, tn); output: (n, output_n, output_n), every value written;
// bias: n values.
void mfaTransformOutputRaw(const MfaConfig& cfg, const MfaGeometry& g, std::size_t n,
                           const float* tdata, const float* bias, float* output,
                           ConvVecPath path, int row_begin, int row_end);

// Output channels per block of the packed product kernels.
constexpr std::size_t kProductChannelBlock = 64;

// The transformed kernels of every frequency packed for the product: t * t
// runs of ic * oc floats, each a run of blocks of kProductChannelBlock output
// channels (the last block the channels left), a block's ic rows of its
// channels one after another ([frequency][channel block][input
// channel][output channel in the block]): the product streams each block's
// weights as one contiguous run.
std::vector<float> packProductKernels(const float* const* tkernels, std::size_t ic,
                                      std::size_t oc, int t);

// The transform-domain product: tdata (oc, tn, tn) position P of frequency
// (xi, nu) = (P.row mod t, P.col mod t) gets, for every output channel o, the
// sum over the input channels of tinput's cell at P times cell (xi, nu) of
// tkernels[o], by fused multiply-adds in channel order from 0 (directPixels).
// packed (may be null: packed here) is packProductKernels of tkernels.
void mfaProductRaw(const MfaGeometry& g, const float* tinput, const float* const* tkernels,
                   const float* packed, float* tdata, ConvVecPath path, int row_begin,
                   int row_end);

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
