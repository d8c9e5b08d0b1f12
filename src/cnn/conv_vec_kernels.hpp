#pragma once
// Vector building blocks of the convolution strategies (direct kernel and
// Winograd/MFA), each with a portable scalar twin of the same arithmetic.
//
// Every path computes every output value with exactly the same sequence of
// float operations as the portable one, so all paths give identical bits:
//  - a chain of weighted terms applies its terms in order by fused
//    multiply-adds, element by element;
//  - a direct-convolution or transform-domain product value (one output
//    channel per vector lane) grows by fused multiply-adds over its inputs
//    in order.
// How pixels and channels are grouped into registers differs between paths;
// it does not change any value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nyx {
namespace cnn {
namespace meat_simd128 {

// Floats stored from a 64-byte boundary (one cache line), so that the widest
// vector loads of the kernels never straddle two lines. Copies are aligned
// anew.
class LineAlignedFloats {
 public:
  LineAlignedFloats() = default;
  explicit LineAlignedFloats(const std::vector<float>& values) {
    resize(values.size());
    std::copy(values.begin(), values.end(), data());
  }
  LineAlignedFloats(const LineAlignedFloats& other) {
    resize(other.size());
    std::copy(other.data(), other.data() + other.size(), data());
  }
  LineAlignedFloats& operator=(const LineAlignedFloats& other) {
    if (this != &other) {
      LineAlignedFloats copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  LineAlignedFloats(LineAlignedFloats&&) noexcept = default;
  LineAlignedFloats& operator=(LineAlignedFloats&&) noexcept = default;

  // n zeros.
  void resize(std::size_t n) {
    _store.assign(n + kLineFloats - 1, 0.f);
    const std::size_t misalignment =
        (reinterpret_cast<std::uintptr_t>(_store.data()) / sizeof(float)) % kLineFloats;
    _offset = misalignment ? kLineFloats - misalignment : 0;
    _size = n;
  }
  bool empty() const { return _size == 0; }
  std::size_t size() const { return _size; }
  float* data() { return _store.data() + _offset; }
  const float* data() const { return _store.data() + _offset; }

 private:
  static constexpr std::size_t kLineFloats = 64 / sizeof(float);
  std::vector<float> _store;
  std::size_t _offset = 0;
  std::size_t _size = 0;
};

// The first address from p on that lies on a 64-byte boundary; a buffer that
// is read through it holds 15 floats more than it uses.
inline float* lineAligned(float* p) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<float*>((a + 63) & ~std::uintptr_t(63));
}

enum class ConvVecPath {
  portable,  // plain C++ with std::fmaf
  neon,      // 128-bit NEON (aarch64)
  avx2,      // x86 AVX2 + FMA
  avx512,    // x86 AVX-512 for the direct pixels and chains, AVX2 elsewhere
};

// The fastest path this machine runs.
ConvVecPath nativeConvVecPath();
// Every path this machine runs, the portable one first.
std::vector<ConvVecPath> availableConvVecPaths();
const char* convVecPathName(ConvVecPath path);

// Direct convolution with the output channels in the vector lanes, over
// count output pixels that reach the same kernel positions of one kernel
// row: pixel p reads the row_len floats from in[p] (those kernel positions
// one after another, each with its input channels); the weight of element k
// for output channel o is w[k * w_step + o]. For every p < count and o < oc
// (a multiple of 4), the value out[p][o] (0 unless accumulate is set) grows
// by one fused multiply-add fma(in[p][k], weight, value) per element k, in
// order, and is stored in out[p][o]. No sum across lanes,
// so every vector width and grouping of pixels gives the portable twin's
// bits.
void directPixels(std::size_t oc, const float* const* in, float* const* out, std::size_t count,
                  std::size_t row_len, const float* w, std::ptrdiff_t w_step, bool accumulate,
                  ConvVecPath path);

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
