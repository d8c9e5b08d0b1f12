#pragma once
// Vector building blocks of the convolution strategies (direct kernel and
// Winograd/MFA), each with a portable scalar twin of the same arithmetic.
//
// Every path computes every output value with exactly the same sequence of
// float operations as the portable one, so all paths give identical bits:
//  - a dot product keeps four lanes (lane l sums the products of the channels
//    ch with ch mod 4 == l, in increasing order, by fused multiply-adds) and
//    ends with (l0 + l1) + (l2 + l3);
//  - a chain of weighted terms applies its terms in order by fused
//    multiply-adds, element by element.
// How pixels and channels are grouped into registers differs between paths;
// it does not change any value.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nyx {
namespace cnn {
namespace meat_simd128 {

enum class ConvVecPath {
  portable,  // plain C++ with std::fmaf
  neon,      // 128-bit NEON (aarch64)
  avx2,      // x86 AVX2 + FMA
  avx512,    // x86 AVX-512 for the transform-domain product, AVX2 elsewhere
};

// The fastest path this machine runs.
ConvVecPath nativeConvVecPath();
// Every path this machine runs, the portable one first.
std::vector<ConvVecPath> availableConvVecPaths();
const char* convVecPathName(ConvVecPath path);

// Dot products of up to four input vectors with a bank of weight rows.
// ic is a positive multiple of 4; in[q] for q < count (1..4) points at ic
// floats; wrows[o] for o < oc points at ic floats. For every q < count and
// o < oc: value = dot(in[q], wrows[o]) as described above; out[q][o] += value
// when accumulate is set, else out[q][o] = value. Entries of in and out at
// and beyond count are not read.
void dotGroup(std::size_t ic, const float* const in[4], std::size_t count,
              const float* const* wrows, std::size_t oc, float* const out[4], bool accumulate,
              ConvVecPath path);

// Single-channel input: for every q < count and o < oc (a multiple of 4):
// out[q][o] = fma(in[q][0], w[o], out[q][o]).
void broadcastGroup(const float* const in[4], std::size_t count, const float* w, std::size_t oc,
                    float* const out[4], ConvVecPath path);

// The same dot products with the weight rows packed (packWeightRows): for
// output channel quad q and input channel quad c, the 16 values
// [o = 4q .. 4q+3][ch = 4c .. 4c+3] at packed + (q * ic / 4 + c) * 16.
// oc a multiple of 4. Added to out when accumulate is set, else stored.
void dotGroupPacked(std::size_t ic, const float* const in[4], std::size_t count,
                    const float* packed, std::size_t oc, float* const out[4], bool accumulate,
                    ConvVecPath path);

// Packs oc weight rows of ic floats (rows[o], or rows + o * ic when given one
// block) for dotGroupPacked into packed (oc * ic floats).
void packWeightRows(const float* rows, std::size_t ic, std::size_t oc, float* packed);

// Whether dotGroupPacked has a vector path of its own on this path (the
// others run its portable twin, slower than dotGroup's vector path).
bool packedDotIsNative(ConvVecPath path);

struct ChainTerm {
  float w;
  const float* in;
};

// out[v] = init[v] (or 0 when init is null), then for every term in order
// out[v] = fma(term.w, term.in[v], out[v]) for v < n.
// out must not overlap any term's input.
void chainTerms(float* out, const float* init, std::size_t n, const ChainTerm* terms,
                std::size_t count, ConvVecPath path);

// The same chain with the terms given as weights[i] and the addresses
// base + offsets[i].
void chainOffsets(float* out, const float* init, std::size_t n, const float* base,
                  const float* weights, const std::ptrdiff_t* offsets, std::size_t count,
                  ConvVecPath path);

// nb chains with the same terms: chain k writes outs[k] + out_offset and
// reads bases[k] + offsets[i]. Each value as in chainOffsets.
void chainOffsetsMulti(float* const* outs, std::ptrdiff_t out_offset,
                       const float* const* bases, std::size_t nb, const float* init,
                       std::size_t n, const float* weights, const std::ptrdiff_t* offsets,
                       std::size_t count, ConvVecPath path);

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
