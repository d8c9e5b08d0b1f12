/*
 * Implements every kernel of KernelTable once as a template over the vector type V, so the paths
 * differ only in how four lanes are loaded, combined and stored. Most kernels step four floats at
 * a time and finish with a scalar tail that uses helpers mirroring V's per-lane operations. prelu
 * and scale_shift instead walk groups of four channels across all pixels. makeTable gathers one
 * V's instantiations into a table, and the anonymous namespace gives each including translation
 * unit its own copies, so paths built with different target options never share a definition.
 */
#pragma once
// The kernels of vector_kernels.hpp written once over a four-lane vector type
// V. Each translation unit that builds a path includes this header with its
// own V; V provides:
//   using T; static T load(const float*); static void store(float*, T);
//   static T set1(float); static T add(T, T); static T mul(T, T);
//   static T fma(T a, T b, T c)   -> a * b + c, one rounding;
//   static T relu(T x)            -> x < 0 ? 0 : x, per lane;
//   static T negative(T x)        -> x < 0 ? x : 0, per lane;
//   static T raise(T acc, T x)    -> x > acc ? x : acc, per lane.
// The scalar helpers below are the same operations on one float.
//
// Include the standard headers a path needs before this one (the x86 path
// compiles this header under a target pragma).

#include "cnn/vector_kernels.hpp"

namespace nyx {
namespace cnn {
namespace vector_kernels {
namespace impl {
namespace {  // each path's translation unit keeps its own copies

// Comparisons with NaN are false, so reluScalar passes NaN through and raiseScalar ignores a NaN
// x; -0 is not below 0, so reluScalar keeps it.
inline float reluScalar(float x) { return x < 0.0f ? 0.0f : x; }
inline float negativeScalar(float x) { return x < 0.0f ? x : 0.0f; }
inline float raiseScalar(float acc, float x) { return x > acc ? x : acc; }

template <class V>
void relu(float* data, std::size_t n) {
  std::size_t i = 0;
  // With n = 10, elements 0-7 take two vector steps and 8 and 9 the scalar tail.
  for (; i + 4 <= n; i += 4) V::store(data + i, V::relu(V::load(data + i)));
  for (; i < n; ++i) data[i] = reluScalar(data[i]);
}

template <class V>
void prelu(float* data, std::size_t pixels, std::size_t channels, const float* w) {
  // Each group of four channels loads its weights once, then visits that group in every pixel,
  // stepping by channels floats. Channels after the last full group are left unchanged, hence
  // channels % 4 == 0.
  for (std::size_t g = 0; g + 4 <= channels; g += 4) {
    const typename V::T wv = V::load(w + g);
    float* p = data + g;
    std::size_t i = 0;
    // Eight pixels per outer step, then the rest one by one; the arithmetic is the same in both
    // loops, so unrolling does not change results.
    for (; i + 8 <= pixels; i += 8) {
      for (std::size_t b = 0; b < 8; ++b) {
        float* q = p + (i + b) * channels;
        const typename V::T x = V::load(q);
        // This is fma(w, min(x, 0), max(x, 0)): x = -2 with w = 0.25 gives 0.25 * -2 + 0 = -0.5,
        // while x = 3 gives w * 0 + 3 = 3.
        V::store(q, V::fma(wv, V::negative(x), V::relu(x)));
      }
    }
    for (; i < pixels; ++i) {
      float* q = p + i * channels;
      const typename V::T x = V::load(q);
      V::store(q, V::fma(wv, V::negative(x), V::relu(x)));
    }
  }
}

template <class V>
void scaleShift(float* data, std::size_t pixels, std::size_t channels, const float* weight,
                const float* bias) {
  // Same traversal as prelu: each group of four channels loads its weight and bias vectors once
  // and applies them as one fused x * weight + bias.
  for (std::size_t g = 0; g + 4 <= channels; g += 4) {
    const typename V::T wv = V::load(weight + g);
    const typename V::T bv = V::load(bias + g);
    float* p = data + g;
    std::size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
      for (std::size_t b = 0; b < 8; ++b) {
        float* q = p + (i + b) * channels;
        V::store(q, V::fma(V::load(q), wv, bv));
      }
    }
    for (; i < pixels; ++i) {
      float* q = p + i * channels;
      V::store(q, V::fma(V::load(q), wv, bv));
    }
  }
}

template <class V>
void scale(float* data, std::size_t n, float s) {
  const typename V::T sv = V::set1(s);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) V::store(data + i, V::mul(V::load(data + i), sv));
  // The tail uses a plain product, the same single rounding as V::mul.
  for (; i < n; ++i) data[i] = data[i] * s;
}

// Visits the in-range input pixels of output pixel (i, j) in row-major order.
template <class F>
inline void forEachWindowPixel(const PoolGeometry& g, std::size_t i, std::size_t j, F&& f) {
  // The window origin can be negative because of padding: d_row = 2, pad_rows = 1, kernel_rows = 3
  // and i = 0 give top = -1, clamped to rows 0 and 1.
  const std::ptrdiff_t top = static_cast<std::ptrdiff_t>(i * g.d_row) - g.pad_rows;
  const std::ptrdiff_t left = static_cast<std::ptrdiff_t>(j * g.d_col) - g.pad_cols;
  const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(g.rows);
  const std::ptrdiff_t cols = static_cast<std::ptrdiff_t>(g.cols);
  const std::ptrdiff_t r0 = top < 0 ? 0 : top;
  const std::ptrdiff_t c0 = left < 0 ? 0 : left;
  std::ptrdiff_t r1 = top + static_cast<std::ptrdiff_t>(g.kernel_rows);
  std::ptrdiff_t c1 = left + static_cast<std::ptrdiff_t>(g.kernel_cols);
  // The window is clamped to the input, so padded positions are never visited, and a window wholly
  // outside visits nothing.
  if (r1 > rows) r1 = rows;
  if (c1 > cols) c1 = cols;
  for (std::ptrdiff_t r = r0; r < r1; ++r)
    for (std::ptrdiff_t c = c0; c < c1; ++c)
      f(static_cast<std::size_t>(r) * g.cols + static_cast<std::size_t>(c));
}

// Every lane starts at -1e9 and is raised by the window's in-range pixels in
// row-major order; sixteen channels at a time stay in registers across the
// window.
template <class V, bool kRelu>
void maxPoolOf(const float* input, const PoolGeometry& g, float* output) {
  using T = typename V::T;
  const std::size_t C = g.channels;
  // With C = 20, channels 0-15 form one sixteen-wide block in four registers, 16-19 one vector,
  // and nothing is left for the scalar tail; C = 3 is done entirely in scalars.
  const std::size_t vec_end = C - C % 4;
  const std::size_t block_end = C - C % 16;
  // With kRelu each value goes through relu as it is read, so the relu's output is never stored.
  auto read = [](const float* p) { return kRelu ? V::relu(V::load(p)) : V::load(p); };
  for (std::size_t i = 0; i < g.out_rows; ++i) {
    for (std::size_t j = 0; j < g.out_cols; ++j) {
      float* out = output + (i * g.out_cols + j) * C;
      for (std::size_t ch = 0; ch < block_end; ch += 16) {
        // Every lane starts at -1e9, so an output whose window has no in-range pixel stays -1e9.
        T a0 = V::set1(-1.0e9f), a1 = a0, a2 = a0, a3 = a0;
        forEachWindowPixel(g, i, j, [&](std::size_t pixel) {
          const float* in = input + pixel * C + ch;
          a0 = V::raise(a0, read(in));
          a1 = V::raise(a1, read(in + 4));
          a2 = V::raise(a2, read(in + 8));
          a3 = V::raise(a3, read(in + 12));
        });
        V::store(out + ch, a0);
        V::store(out + ch + 4, a1);
        V::store(out + ch + 8, a2);
        V::store(out + ch + 12, a3);
      }
      for (std::size_t ch = block_end; ch < vec_end; ch += 4) {
        T a = V::set1(-1.0e9f);
        forEachWindowPixel(g, i, j, [&](std::size_t pixel) { a = V::raise(a, read(input + pixel * C + ch)); });
        V::store(out + ch, a);
      }
      for (std::size_t ch = vec_end; ch < C; ++ch) {
        float a = -1.0e9f;
        forEachWindowPixel(g, i, j, [&](std::size_t pixel) {
          const float x = input[pixel * C + ch];
          a = raiseScalar(a, kRelu ? reluScalar(x) : x);
        });
        out[ch] = a;
      }
    }
  }
}

template <class V>
void maxPool(const float* input, const PoolGeometry& g, float* output) {
  maxPoolOf<V, false>(input, g, output);
}

template <class V>
void maxPoolRelu(const float* input, const PoolGeometry& g, float* output) {
  maxPoolOf<V, true>(input, g, output);
}

template <class V>
void averagePool(const float* input, const PoolGeometry& g, float* output) {
  const std::size_t C = g.channels;
  const std::size_t vec_end = C - C % 4;
  // The divisor is the full kernel area, not the number of in-range pixels, so padding counts as
  // zeros: a 3 x 3 window with 4 in-range pixels yields their sum times 1/9.
  const float reciprocal = 1.0f / static_cast<float>(g.kernel_rows * g.kernel_cols);
  const typename V::T rv = V::set1(reciprocal);
  for (std::size_t i = 0; i < g.out_rows; ++i) {
    for (std::size_t j = 0; j < g.out_cols; ++j) {
      float* out = output + (i * g.out_cols + j) * C;
      // The output pixel serves as the accumulator, so it is zeroed before the window is added.
      for (std::size_t ch = 0; ch < C; ++ch) out[ch] = 0.0f;
      forEachWindowPixel(g, i, j, [&](std::size_t pixel) {
        const float* in = input + pixel * C;
        for (std::size_t ch = 0; ch < vec_end; ch += 4)
          V::store(out + ch, V::add(V::load(out + ch), V::load(in + ch)));
        for (std::size_t ch = vec_end; ch < C; ++ch) out[ch] = out[ch] + in[ch];
      });
      for (std::size_t ch = 0; ch < vec_end; ch += 4) V::store(out + ch, V::mul(V::load(out + ch), rv));
      for (std::size_t ch = vec_end; ch < C; ++ch) out[ch] = out[ch] * reciprocal;
    }
  }
}

template <class V>
void depthSum(const float* input, std::size_t pixels, std::size_t k, std::size_t sum_l,
              std::size_t copy_l, float* output) {
  // With sum_l = 8, k = 3 and copy_l = 4, in_c = 28 and out_c = 12; b[j] = (a[j] + a[8 + j]) +
  // a[16 + j] for j < 8, then b[8..11] = a[24..27].
  const std::size_t in_c = sum_l * k + copy_l;
  const std::size_t out_c = sum_l + copy_l;
  const std::size_t vec_end = sum_l - sum_l % 4;
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* a = input + p * in_c;
    float* b = output + p * out_c;
    for (std::size_t j = 0; j < vec_end; j += 4) {
      // The first group seeds the sum, so k must be at least 1; the vector and scalar loops both
      // add the later groups left to right.
      typename V::T acc = V::load(a + j);
      for (std::size_t grp = 1; grp < k; ++grp) acc = V::add(acc, V::load(a + grp * sum_l + j));
      V::store(b + j, acc);
    }
    for (std::size_t j = vec_end; j < sum_l; ++j) {
      float acc = a[j];
      for (std::size_t grp = 1; grp < k; ++grp) acc = acc + a[grp * sum_l + j];
      b[j] = acc;
    }
    const float* tail = a + k * sum_l;
    for (std::size_t j = 0; j < copy_l; ++j) b[sum_l + j] = tail[j];
  }
}

template <class V, bool kRelu>
void sumArraysOf(const float* const* arrays, std::size_t k, std::size_t n, float* output) {
  std::size_t i = 0;
  // Two arrays take a sixteen-float unrolled loop. It adds a + b just as the general loop below
  // does, so results match whichever loop handles an element.
  if (k == 2) {
    const float* a = arrays[0];
    const float* b = arrays[1];
    for (; i + 16 <= n; i += 16) {
      typename V::T s0 = V::add(V::load(a + i), V::load(b + i));
      typename V::T s1 = V::add(V::load(a + i + 4), V::load(b + i + 4));
      typename V::T s2 = V::add(V::load(a + i + 8), V::load(b + i + 8));
      typename V::T s3 = V::add(V::load(a + i + 12), V::load(b + i + 12));
      if (kRelu) {
        s0 = V::relu(s0);
        s1 = V::relu(s1);
        s2 = V::relu(s2);
        s3 = V::relu(s3);
      }
      V::store(output + i, s0);
      V::store(output + i + 4, s1);
      V::store(output + i + 8, s2);
      V::store(output + i + 12, s3);
    }
  }
  for (; i + 4 <= n; i += 4) {
    typename V::T acc = V::load(arrays[0] + i);
    for (std::size_t g = 1; g < k; ++g) acc = V::add(acc, V::load(arrays[g] + i));
    // relu is applied once, to the finished sum.
    if (kRelu) acc = V::relu(acc);
    V::store(output + i, acc);
  }
  for (; i < n; ++i) {
    float acc = arrays[0][i];
    for (std::size_t g = 1; g < k; ++g) acc = acc + arrays[g][i];
    output[i] = kRelu ? reluScalar(acc) : acc;
  }
}

template <class V>
void sumArrays(const float* const* arrays, std::size_t k, std::size_t n, bool relu, float* output) {
  // The runtime flag becomes a template argument, so each instantiation's loops test only a
  // compile-time constant.
  if (relu)
    sumArraysOf<V, true>(arrays, k, n, output);
  else
    sumArraysOf<V, false>(arrays, k, n, output);
}

template <class V>
void linearLanes(const float* weights, const float* bias, std::size_t input_n, std::size_t output_n,
                 const float* x, float* y) {
  // Output rows are taken four at a time, and block covers a final partial group: output_n = 6
  // gives blocks of 4 and 2.
  for (std::size_t o = 0; o < output_n; o += 4) {
    const std::size_t block = output_n - o < 4 ? output_n - o : 4;
    typename V::T acc[4] = {V::set1(0.0f), V::set1(0.0f), V::set1(0.0f), V::set1(0.0f)};
    // Lane l of row r accumulates W[r][k + l] * x[k + l] for k = 0, 4, ...; input_n % 4 == 0 keeps
    // every load inside x and the row.
    for (std::size_t k = 0; k < input_n; k += 4) {
      const typename V::T xv = V::load(x + k);
      for (std::size_t r = 0; r < block; ++r)
        acc[r] = V::fma(V::load(weights + (o + r) * input_n + k), xv, acc[r]);
    }
    for (std::size_t r = 0; r < block; ++r) {
      alignas(16) float lanes[4];
      V::store(lanes, acc[r]);
      // The lanes are reduced in a fixed pairwise order before the bias is added, the same on
      // every path: lanes 1, 2, 3, 4 with bias 0.5 give 0.5 + (3 + 7) = 10.5.
      y[o + r] = bias[o + r] + ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
    }
  }
}

template <class V>
KernelTable makeTable(const char* name) {
  // Every entry points to an instantiation for the same V, so one table never mixes paths.
  KernelTable t;
  t.name = name;
  t.relu = &relu<V>;
  t.prelu = &prelu<V>;
  t.scale_shift = &scaleShift<V>;
  t.scale = &scale<V>;
  t.max_pool = &maxPool<V>;
  t.max_pool_relu = &maxPoolRelu<V>;
  t.average_pool = &averagePool<V>;
  t.depth_sum = &depthSum<V>;
  t.sum_arrays = &sumArrays<V>;
  t.linear_lanes = &linearLanes<V>;
  return t;
}

}  // namespace
}  // namespace impl
}  // namespace vector_kernels
}  // namespace cnn
}  // namespace nyx
