/*
 * Tracks points between two 8-bit frames with a pyramidal Lucas-Kanade solver whose window sums
 * carry per-pixel weights. buildOpticalFlowPyramid makes bordered levels by 2 x 2 averaging, or
 * reuses them. calcWeightedOpticalFlowPyrLK validates the lists and computes Scharr derivatives
 * per level into buffers reused from level to level. When face transforms are given,
 * fillFaceWeights paints elliptical weight maps; otherwise WeightedLKInvoker uses a radial window
 * weight. The invoker runs coarse to fine and keeps each point's running estimate in nextPts,
 * which the next finer level doubles. calcOpenCVOpticalFlowPyrLK instead passes its points
 * straight to OpenCV's tracker.
 */
#include "trackers/weighted_optical_flow.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "utils/error.hpp"
#include "utils/simd_path.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define LUMIVEX_TRACKERS_NEON 1
#endif

namespace facetrackerscommon {

namespace {

// Fraction bits of the bilinear weights. The four weights of a point add up to exactly 1 << 14.
constexpr int kWBits = 14;
// Undoes the scaling of the sums: derivative products carry no fraction, and patch values carry 5
// fraction bits. The factor also keeps float sums in a modest range.
constexpr float kFltScale = 1.f / (1 << 20);
// These equal OpenCV's BORDER_ISOLATED, BORDER_TRANSPARENT and BORDER_REFLECT_101 values, and they
// are combined with cv::copyMakeBorder flags.
constexpr int kBorderIsolated = 16;
constexpr int kBorderTransparent = 5;
constexpr int kBorderReflect101 = 4;

// ---------------------------------------------------------------- pyramid step

void pyrDownRows1(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* d, int from, int count) {
  // Each output is the truncated mean of a 2 x 2 block. For example, 10, 11, 12 and 13 give 46 >>
  // 2 = 11. An odd last column is dropped.
  for (int x = from; x < count; ++x)
    d[x] = static_cast<std::uint8_t>((s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1]) >> 2);
}

void pyrDownRows3(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* d, int from, int count) {
  for (int x = from; x < count; ++x)
    for (int c = 0; c < 3; ++c)
      d[3 * x + c] = static_cast<std::uint8_t>(
          (s0[6 * x + c] + s0[6 * x + 3 + c] + s1[6 * x + c] + s1[6 * x + 3 + c]) >> 2);
}

#if defined(LUMIVEX_TRACKERS_NEON)
int pyrDownRows1Neon(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* d, int count) {
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    // vpaddlq_u8 adds neighbouring bytes into eight 16-bit sums, so 16 source bytes give 8
    // outputs. Adding the two rows and shifting by 2 matches the scalar result.
    const uint16x8_t a = vpaddlq_u8(vld1q_u8(s0 + 2 * x));
    const uint16x8_t b = vpaddlq_u8(vld1q_u8(s1 + 2 * x));
    vst1_u8(d + x, vshrn_n_u16(vaddq_u16(a, b), 2));
  }
  return x;
}

int pyrDownRows3Neon(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* d, int count) {
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    // Deinterleaves 16 pixels (48 bytes) per row into channels. Pairwise adds then give 8 output
    // pixels per channel, which vst3 interleaves again.
    const uint8x16x3_t a = vld3q_u8(s0 + 6 * x);
    const uint8x16x3_t b = vld3q_u8(s1 + 6 * x);
    uint8x8x3_t r;
    for (int c = 0; c < 3; ++c)
      r.val[c] = vshrn_n_u16(vaddq_u16(vpaddlq_u8(a.val[c]), vpaddlq_u8(b.val[c])), 2);
    vst3_u8(d + 3 * x, r);
  }
  return x;
}
#endif

void linearPyrDownImpl(const cv::Mat& _src, cv::Mat& _dst, bool vector) {
  if (_src.channels() == 3) {
    NYX_ASSERT_T(_src.type() == CV_8UC3, "_src.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))",
                 0x00000000);
    NYX_ASSERT_T(_dst.type() == CV_8UC3, "_dst.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))",
                 0x00000000);
  } else {
    NYX_ASSERT_T(_src.type() == CV_8UC1, "_src.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))",
                 0x00000000);
    NYX_ASSERT_T(_dst.type() == CV_8UC1, "_dst.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))",
                 0x00000000);
  }
  // The destination may be up to one row and one column smaller than half the source, which allows
  // odd sizes. Because 2 * dst.rows <= src.rows, rows 2y and 2y + 1 always exist.
  NYX_ASSERT(_dst.rows * 2 >= _src.rows - 2 && _dst.rows * 2 <= _src.rows, 0x00000000);
  NYX_ASSERT(_dst.cols * 2 >= _src.cols - 2 && _dst.cols * 2 <= _src.cols, 0x00000000);
  const bool three = _src.channels() == 3;
  for (int y = 0; y < _dst.rows; ++y) {
    const std::uint8_t* s0 = _src.ptr<std::uint8_t>(2 * y);
    const std::uint8_t* s1 = _src.ptr<std::uint8_t>(2 * y + 1);
    std::uint8_t* d = _dst.ptr<std::uint8_t>(y);
    int x = 0;
#if defined(LUMIVEX_TRACKERS_NEON)
    // The vector routines return how many columns they did, and the scalar loops continue from
    // there.
    if (vector) x = three ? pyrDownRows3Neon(s0, s1, d, _dst.cols) : pyrDownRows1Neon(s0, s1, d, _dst.cols);
#endif
    if (three)
      pyrDownRows3(s0, s1, d, x, _dst.cols);
    else
      pyrDownRows1(s0, s1, d, x, _dst.cols);
  }
#if defined(LUMIVEX_TRACKERS_NEON)
  nyx::utils::recordSimdPath(vector ? nyx::utils::SimdPath::Neon : nyx::utils::SimdPath::Portable);
#else
  (void)vector;
  nyx::utils::recordSimdPath(nyx::utils::SimdPath::Portable);
#endif
}

// The storage matrix of a bordered pyramid entry (the entry is its interior).
cv::Mat borderedStorage(cv::Mat entry, cv::Size winSize) {
  // Grows the view back over its margins. An empty entry stays empty, so the caller's size check
  // forces a fresh allocation.
  if (!entry.empty()) entry.adjustROI(winSize.height, winSize.height, winSize.width, winSize.width);
  return entry;
}

// Whether `m` lies inside a larger matrix with winSize-wide margins.
bool hasWindowMargins(const cv::Mat& m, cv::Size winSize) {
  cv::Size whole;
  cv::Point ofs;
  // locateROI gives the parent's full size and the view's offset in it. The margins must be at
  // least winSize on every side.
  m.locateROI(whole, ofs);
  return ofs.x >= winSize.width && ofs.y >= winSize.height &&
         ofs.x + m.cols + winSize.width <= whole.width && ofs.y + m.rows + winSize.height <= whole.height;
}

// ---------------------------------------------------------------- point step

// Fixed-point bilinear weights (14 fraction bits, ties to even) of the
// fraction (a, b).
struct FixedWeights {
  int w00, w01, w10, w11;
};

inline FixedWeights fixedWeights(float a, float b) {
  FixedWeights w;
  // nearbyint rounds ties to even under the default rounding mode. For a = b = 0.5, each weight is
  // 4096.
  w.w00 = static_cast<int>(std::nearbyint((1.f - a) * (1.f - b) * (1 << kWBits)));
  w.w01 = static_cast<int>(std::nearbyint(a * (1.f - b) * (1 << kWBits)));
  w.w10 = static_cast<int>(std::nearbyint((1.f - a) * b * (1 << kWBits)));
  // Taking the last weight as the remainder makes the four add up to 16384 whatever the rounding
  // did.
  w.w11 = (1 << kWBits) - w.w00 - w.w01 - w.w10;
  return w;
}

// Row `y` of `m`, which may lie in the border above the view.
template <typename T>
inline const T* rowAt(const cv::Mat& m, int y) {
  // Raw pointer arithmetic from data, so negative rows reach into the parent's margin above the
  // view.
  return reinterpret_cast<const T*>(m.data + static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(m.step));
}

// Whether the window corner `p` (floor(p) checked) keeps the window's reads
// within the level's borders; false for NaN.
inline bool windowInside(cv::Point2f p, int w4, int h4, int cols, int rows) {
  // The corner may go up to w4 left of or above the level, and its floor stays below cols and
  // rows. The window and its bilinear neighbour then read at most winSize into the margins, which
  // hasWindowMargins guarantees.
  return p.x >= static_cast<float>(-w4) && p.x < static_cast<float>(cols) &&
         p.y >= static_cast<float>(-h4) && p.y < static_cast<float>(rows);
}

// Holds per-level inputs by pointer. Every pointer refers to a local of
// calcWeightedOpticalFlowPyrLK that outlives the synchronous run call.
struct WeightedLKInvoker {
  const cv::Mat* prevImg;
  const cv::Mat* nextImg;
  const cv::Mat* prevDerivX;
  const cv::Mat* prevDerivY;
  const cv::Mat* faceWeights;  // empty without face transforms
  const cv::Point2f* prevPts;
  cv::Point2f* nextPts;
  std::uint8_t* status;
  float* err;  // null when not requested
  cv::Size winSize;
  int criteriaType;
  int maxCount;
  double epsilonSquared;
  int level;
  int maxLevel;
  int flags;
  float minEigThreshold;

  void run(int npoints) const;
};

void WeightedLKInvoker::run(int npoints) const {
  // halfWin uses the full window, but the patch is w4 x h4, which is rounded down to a multiple of
  // 4. For winSize 21, halfWin is 10 and the patch covers 20 pixels starting at the point minus
  // 10.
  const cv::Point2f halfWin((winSize.width - 1) * 0.5f, (winSize.height - 1) * 0.5f);
  const int w4 = winSize.width & ~3;
  const int h4 = winSize.height & ~3;
  const cv::Mat& I = *prevImg;
  const cv::Mat& J = *nextImg;
  const int cn = I.channels();
  const std::size_t stepI = I.step;
  const std::size_t stepJ = J.step;
  // The derivative row step in int16 elements, so the same index arithmetic works on int16
  // pointers.
  const std::size_t stepD = prevDerivX->step / sizeof(std::int16_t);
  const int elems = w4 * cn;

  cv::Mat patch(h4, w4, CV_16SC(cn));
  cv::Mat patchIx(h4, w4, CV_16SC(cn));
  cv::Mat patchIy(h4, w4, CV_16SC(cn));
  cv::Mat pixelWeights(h4, w4, CV_32FC(cn));
  const bool withFaces = !faceWeights->empty();
  // Without face weights, one radial weight 1 - 1.5 * distance / w4 is shared by all points. For
  // w4 = 20, a pixel 10 from the centre gets 0.25.
  if (!withFaces) {
    for (int r = 0; r < h4; ++r) {
      float* wr = pixelWeights.ptr<float>(r);
      for (int c = 0; c < w4; ++c) {
        const double dx = halfWin.x - c;
        const double dy = halfWin.y - r;
        const float w = static_cast<float>(1.0 - 1.5 * std::sqrt(dx * dx + dy * dy) / w4);
        for (int k = 0; k < cn; ++k) wr[c * cn + k] = w;
      }
    }
  }

  for (int i = 0; i < npoints; ++i) {
    const float scale = static_cast<float>(1. / (1 << level));
    cv::Point2f prevPt = prevPts[i] * scale;
    cv::Point2f nextPt;
    // At the coarsest level the guess is the given flow scaled down, or the start point. At finer
    // levels it is the previous level's result doubled into this level's coordinates.
    if (level == maxLevel)
      nextPt = (flags & cv::OPTFLOW_USE_INITIAL_FLOW) ? nextPts[i] * scale : prevPt;
    else
      nextPt = nextPts[i] * 2.f;
    // Stored at once, so a point skipped at this level still passes its doubled estimate to the
    // next level.
    nextPts[i] = nextPt;

    prevPt -= halfWin;
    if (!windowInside(prevPt, w4, h4, I.cols, I.rows)) {
      // Only level 0 decides the final status. A point outside a coarser level is simply not
      // refined there.
      if (level == 0) {
        status[i] = 0;
        if (err) err[i] = 0.f;
      }
      continue;
    }
    const cv::Point iprevPt(static_cast<int>(std::floor(prevPt.x)), static_cast<int>(std::floor(prevPt.y)));
    const float a = prevPt.x - iprevPt.x;
    const float b = prevPt.y - iprevPt.y;
    const FixedWeights fw = fixedWeights(a, b);

    if (withFaces) {
      // The face weights are sampled at the same sub-pixel offset as the image patch, with float
      // bilinear weights.
      const float f00 = (1.f - a) * (1.f - b), f01 = a * (1.f - b), f10 = (1.f - a) * b, f11 = a * b;
      const cv::Mat& W = *faceWeights;
      for (int r = 0; r < h4; ++r) {
        const float* w0 = rowAt<float>(W, iprevPt.y + r) + iprevPt.x;
        const float* w1 = rowAt<float>(W, iprevPt.y + r + 1) + iprevPt.x;
        float* wr = pixelWeights.ptr<float>(r);
        for (int c = 0; c < w4; ++c) {
          const float w = f00 * w0[c] + f01 * w0[c + 1] + f10 * w1[c] + f11 * w1[c + 1];
          for (int k = 0; k < cn; ++k) wr[c * cn + k] = w;
        }
      }
    }

    float A11 = 0.f, A12 = 0.f, A22 = 0.f;
    for (int r = 0; r < h4; ++r) {
      const std::uint8_t* src = rowAt<std::uint8_t>(I, iprevPt.y + r) + iprevPt.x * cn;
      const std::int16_t* dxs = rowAt<std::int16_t>(*prevDerivX, iprevPt.y + r) + iprevPt.x * cn;
      const std::int16_t* dys = rowAt<std::int16_t>(*prevDerivY, iprevPt.y + r) + iprevPt.x * cn;
      std::int16_t* ip = patch.ptr<std::int16_t>(r);
      std::int16_t* ixp = patchIx.ptr<std::int16_t>(r);
      std::int16_t* iyp = patchIy.ptr<std::int16_t>(r);
      const float* wr = pixelWeights.ptr<float>(r);
      for (int x = 0; x < elems; ++x) {
        // Shifting by kWBits - 5 keeps 5 fraction bits, so patch values are intensity * 32,
        // rounded. The derivatives drop all fraction bits.
        const int ival = (src[x] * fw.w00 + src[x + cn] * fw.w01 + src[x + stepI] * fw.w10 +
                          src[x + stepI + cn] * fw.w11 + (1 << (kWBits - 5 - 1))) >>
                         (kWBits - 5);
        const int ixval = (dxs[x] * fw.w00 + dxs[x + cn] * fw.w01 + dxs[x + stepD] * fw.w10 +
                           dxs[x + stepD + cn] * fw.w11 + (1 << (kWBits - 1))) >>
                          kWBits;
        const int iyval = (dys[x] * fw.w00 + dys[x + cn] * fw.w01 + dys[x + stepD] * fw.w10 +
                           dys[x + stepD + cn] * fw.w11 + (1 << (kWBits - 1))) >>
                          kWBits;
        ip[x] = static_cast<std::int16_t>(ival);
        ixp[x] = static_cast<std::int16_t>(ixval);
        iyp[x] = static_cast<std::int16_t>(iyval);
        const float w = wr[x];
        A11 += w * static_cast<float>(ixval * ixval);
        A12 += w * static_cast<float>(ixval * iyval);
        A22 += w * static_cast<float>(iyval * iyval);
      }
    }
    A11 *= kFltScale;
    A12 *= kFltScale;
    A22 *= kFltScale;

    // A11, A12 and A22 form the weighted gradient matrix. D is its determinant, and minEig is its
    // smaller eigenvalue divided by the patch area.
    const float D = A11 * A22 - A12 * A12;
    float minEig = 0.f;
    if (w4 > 0 && h4 > 0)
      minEig = (A22 + A11 - std::sqrt((A11 - A22) * (A11 - A22) + 4.f * A12 * A12)) /
               static_cast<float>(2 * w4 * h4);
    if (err && (flags & cv::OPTFLOW_LK_GET_MIN_EIGENVALS)) err[i] = minEig;
    // Written as negations so that a NaN eigenvalue or determinant also rejects the point. The
    // point is only marked failed at level 0.
    if (!(minEig >= minEigThreshold) || !(D >= FLT_EPSILON)) {
      if (level == 0) status[i] = 0;
      continue;
    }

    nextPt -= halfWin;
    cv::Point2f prevDelta(0.f, 0.f);
    // maxCount 0 skips refinement and leaves the guess unchanged.
    for (int j = 0; j < maxCount; ++j) {
      // Leaving the readable area at a coarse level keeps the last estimate and goes on at the
      // finer level.
      if (!windowInside(nextPt, w4, h4, J.cols, J.rows)) {
        if (level == 0) status[i] = 0;
        break;
      }
      const cv::Point inextPt(static_cast<int>(std::floor(nextPt.x)), static_cast<int>(std::floor(nextPt.y)));
      const FixedWeights jw = fixedWeights(nextPt.x - inextPt.x, nextPt.y - inextPt.y);
      float b1 = 0.f, b2 = 0.f;
      for (int r = 0; r < h4; ++r) {
        const std::uint8_t* jp = rowAt<std::uint8_t>(J, inextPt.y + r) + inextPt.x * cn;
        const std::int16_t* ip = patch.ptr<std::int16_t>(r);
        const std::int16_t* ixp = patchIx.ptr<std::int16_t>(r);
        const std::int16_t* iyp = patchIy.ptr<std::int16_t>(r);
        const float* wr = pixelWeights.ptr<float>(r);
        for (int x = 0; x < elems; ++x) {
          const int diff = ((jp[x] * jw.w00 + jp[x + cn] * jw.w01 + jp[x + stepJ] * jw.w10 +
                             jp[x + stepJ + cn] * jw.w11 + (1 << (kWBits - 5 - 1))) >>
                            (kWBits - 5)) -
                           ip[x];
          b1 += wr[x] * static_cast<float>(diff * ixp[x]);
          b2 += wr[x] * static_cast<float>(diff * iyp[x]);
        }
      }
      b1 *= kFltScale;
      b2 *= kFltScale;
      // Solves A * delta = -b with the explicit 2 x 2 inverse, which is why D must be clearly
      // above zero.
      const cv::Point2f delta((A12 * b2 - A22 * b1) / D, (A12 * b1 - A11 * b2) / D);
      nextPt += delta;
      // Written back every iteration, so a break at any point leaves the newest estimate in
      // nextPts.
      nextPts[i] = nextPt + halfWin;
      if (static_cast<double>(delta.x) * delta.x + static_cast<double>(delta.y) * delta.y <= epsilonSquared)
        break;
      // When a step almost cancels the previous one (for example +0.3 and then -0.295), the
      // estimate is oscillating. It is set halfway back and refinement stops.
      if (j > 0 && std::fabs(delta.x + prevDelta.x) < 0.01f && std::fabs(delta.y + prevDelta.y) < 0.01f) {
        nextPts[i] -= delta * 0.5f;
        break;
      }
      prevDelta = delta;
    }

    // The error is computed only for surviving points at level 0, and only when the minimum
    // eigenvalue did not already fill err.
    if (status[i] && err && level == 0 && !(flags & cv::OPTFLOW_LK_GET_MIN_EIGENVALS)) {
      const cv::Point2f q = nextPts[i] - halfWin;
      if (!windowInside(q, w4, h4, J.cols, J.rows)) {
        status[i] = 0;
        continue;
      }
      const cv::Point iq(static_cast<int>(std::floor(q.x)), static_cast<int>(std::floor(q.y)));
      const FixedWeights jw = fixedWeights(q.x - iq.x, q.y - iq.y);
      // Per-pixel largest channel difference, then the weighted sum: pixels of
      // full weight first, then the partly weighted ones.
      float sum = 0.f;
      for (int pass = 0; pass < 2; ++pass) {
        for (int r = 0; r < h4; ++r) {
          const std::uint8_t* jp = rowAt<std::uint8_t>(J, iq.y + r) + iq.x * cn;
          const std::int16_t* ip = patch.ptr<std::int16_t>(r);
          const float* wr = pixelWeights.ptr<float>(r);
          for (int c = 0; c < w4; ++c) {
            const float w = wr[c * cn];
            const bool take = pass == 0 ? w > 0.99f : (w > 0.01f && w <= 0.99f);
            if (!take) continue;
            int e = 0;
            for (int k = 0; k < cn; ++k) {
              const int x = c * cn + k;
              const int diff = ((jp[x] * jw.w00 + jp[x + cn] * jw.w01 + jp[x + stepJ] * jw.w10 +
                                 jp[x + stepJ + cn] * jw.w11 + (1 << (kWBits - 5 - 1))) >>
                                (kWBits - 5)) -
                               ip[x];
              e = std::max(e, std::abs(diff));
            }
            sum += w * static_cast<float>(e);
          }
        }
      }
      // The factor 1/32 removes the patch's 5 fraction bits, giving an 8-bit-scale weighted sum
      // rather than a mean. Pixels with weight at or below 0.01 contribute nothing.
      err[i] = sum * (1.f / 32);
    }
  }
}

// A matrix view of `rows` x `cols` elements of `type` at the start of `buffer`.
cv::Mat viewOf(cv::Mat& buffer, int rows, int cols, int type) {
  // A header over the buffer's memory without a copy. The caller sizes the buffer for the largest
  // level, and every level's view overwrites the previous one.
  return cv::Mat(rows, cols, type, buffer.data);
}

}  // namespace

// ------------------------------------------------------------------ interface

void linearPyrDown(const cv::Mat& src, cv::Mat& dst) { linearPyrDownImpl(src, dst, true); }

namespace detail {
// Same output as linearPyrDown with the NEON rows disabled, recorded as the portable path.
void linearPyrDownPortable(const cv::Mat& src, cv::Mat& dst) { linearPyrDownImpl(src, dst, false); }
}  // namespace detail

int buildOpticalFlowPyramid(const cv::Mat& img, std::vector<cv::Mat>& pyramid, cv::Size winSize,
                            int maxLevel, int pyrBorder, bool tryReuseInputImage) {
  NYX_ASSERT(img.depth() == 0 && winSize.width > 2 && winSize.height > 2, 0x00000000);
  NYX_ASSERT(maxLevel >= 0, 0x00000000);
  pyramid.resize(static_cast<std::size_t>(maxLevel) + 1);

  // The caller's image is used in place only if it already sits inside margins of winSize and no
  // isolated border was asked for.
  if (tryReuseInputImage && img.isSubmatrix() && (pyrBorder & kBorderIsolated) == 0 &&
      hasWindowMargins(img, winSize)) {
    pyramid[0] = img;
  } else {
    cv::Mat storage = borderedStorage(pyramid[0], winSize);
    const int rows = img.rows + 2 * winSize.height;
    const int cols = img.cols + 2 * winSize.width;
    // Level storage is kept across calls unless its size or type changes;
    // a buffer the list shares with a caller's image is never written.
    if (storage.type() != img.type() || storage.rows != rows || storage.cols != cols ||
        storage.isSubmatrix() || storage.datastart == img.datastart)
      storage = cv::Mat(rows, cols, img.type());
    // A transparent border copies only the interior and leaves the margins as they were. Other
    // modes extrapolate, using the image's parent pixels when it is a view.
    if (pyrBorder == kBorderTransparent)
      img.copyTo(storage(cv::Rect(winSize.width, winSize.height, img.cols, img.rows)));
    else
      cv::copyMakeBorder(img, storage, winSize.height, winSize.height, winSize.width, winSize.width,
                         pyrBorder);
    pyramid[0] = storage(cv::Rect(winSize.width, winSize.height, img.cols, img.rows));
  }

  cv::Size sz = img.size();
  for (int level = 0;; ++level) {
    sz = cv::Size(sz.width / 2, sz.height / 2);
    // Stops before a level would be no larger than the window. For example, 640 x 480 with winSize
    // 21 builds levels down to 40 x 30, keeps 5 entries and returns 4.
    if (sz.width <= winSize.width || sz.height <= winSize.height) {
      pyramid.resize(static_cast<std::size_t>(level) + 1);
      return level;
    }
    if (level + 1 > maxLevel) return maxLevel;
    cv::Mat storage = borderedStorage(pyramid[level + 1], winSize);
    const int rows = sz.height + 2 * winSize.height;
    const int cols = sz.width + 2 * winSize.width;
    if (storage.type() != img.type() || storage.rows != rows || storage.cols != cols || storage.isSubmatrix())
      storage = cv::Mat(rows, cols, img.type());
    cv::Mat thisLevel = storage(cv::Rect(winSize.width, winSize.height, sz.width, sz.height));
    // One- and three-channel images use the 2 x 2 box mean. Other channel counts go through
    // OpenCV's Gaussian pyrDown.
    if (img.channels() == 1 || img.channels() == 3)
      linearPyrDown(pyramid[level], thisLevel);
    else
      cv::pyrDown(pyramid[level], thisLevel, sz, kBorderReflect101);
    // The isolated flag makes each level's border come from its own pixels, not from the storage
    // around it.
    if (pyrBorder != kBorderTransparent)
      cv::copyMakeBorder(thisLevel, storage, winSize.height, winSize.height, winSize.width, winSize.width,
                         pyrBorder | kBorderIsolated);
    pyramid[level + 1] = thisLevel;
  }
}

void calcSharrDeriv(const cv::Mat& src, cv::Mat& dx, cv::Mat& dy) {
  const int depth = src.depth();
  NYX_ASSERT(depth == 0, 0x00000000);
  const int rows = src.rows, cols = src.cols, cn = src.channels();
  const int type = CV_MAKETYPE(CV_16S, cn);
  if (dx.empty() || dx.size() != src.size() || dx.type() != type) dx.create(rows, cols, type);
  if (dy.empty() || dy.size() != src.size() || dy.type() != type) dy.create(rows, cols, type);
  const int elems = cols * cn;
  // One element of reflection on each side of the pass rows.
  std::vector<std::int16_t> trow0(static_cast<std::size_t>(elems) + 2 * cn);
  std::vector<std::int16_t> trow1(static_cast<std::size_t>(elems) + 2 * cn);
  for (int y = 0; y < rows; ++y) {
    // Rows and columns reflect without repeating the edge, so row -1 reads row 1. A single row or
    // column reflects onto itself.
    const int above = y > 0 ? y - 1 : (rows > 1 ? 1 : 0);
    const int below = y < rows - 1 ? y + 1 : (rows > 1 ? rows - 2 : 0);
    const std::uint8_t* sa = src.ptr<std::uint8_t>(above);
    const std::uint8_t* sc = src.ptr<std::uint8_t>(y);
    const std::uint8_t* sb = src.ptr<std::uint8_t>(below);
    std::int16_t* smooth = trow0.data() + cn;
    std::int16_t* diff = trow1.data() + cn;
    for (int x = 0; x < elems; ++x) {
      // The vertical pass is 3, 10, 3 smoothing for x and a central difference for y. The largest
      // magnitude, 16 * 255 = 4080, fits int16.
      smooth[x] = static_cast<std::int16_t>((sa[x] + sb[x]) * 3 + sc[x] * 10);
      diff[x] = static_cast<std::int16_t>(sb[x] - sa[x]);
    }
    const int left = cols > 1 ? 1 : 0;
    const int right = cols > 1 ? cols - 2 : 0;
    for (int k = 0; k < cn; ++k) {
      // Fills the one-pixel padding on both sides of the pass rows. This lets the horizontal pass
      // read x - cn and x + cn without branches.
      smooth[-cn + k] = smooth[left * cn + k];
      diff[-cn + k] = diff[left * cn + k];
      smooth[elems + k] = smooth[right * cn + k];
      diff[elems + k] = diff[right * cn + k];
    }
    std::int16_t* ox = dx.ptr<std::int16_t>(y);
    std::int16_t* oy = dy.ptr<std::int16_t>(y);
    for (int x = 0; x < elems; ++x) {
      ox[x] = static_cast<std::int16_t>(smooth[x + cn] - smooth[x - cn]);
      oy[x] = static_cast<std::int16_t>((diff[x + cn] + diff[x - cn]) * 3 + diff[x] * 10);
    }
  }
}

void fillFaceWeights(const std::vector<cv::Mat>& faceTransforms, cv::Mat& weights, unsigned level,
                     cv::Size winSize) {
  NYX_ASSERT_T(weights.type() == CV_32FC1, "weights.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))",
               0x00000000);
  weights.setTo(cv::Scalar::all(0));
  const int R = weights.rows, C = weights.cols;
  if (R == 0 || C == 0) return;
  // Shifts of 31 or more bits would overflow, so those levels use scale 0. Every transform then
  // becomes degenerate and is skipped.
  const float scale = level < 31 ? 1.f / static_cast<float>(1u << level) : 0.f;
  for (const cv::Mat& transform : faceTransforms) {
    cv::Mat m;
    // Any numeric element type is accepted. Only the first 2 x 3 block is used.
    transform.reshape(1).convertTo(m, CV_32F);
    NYX_ASSERT(m.rows >= 2 && m.cols >= 3, 0x00000000);
    const float m00 = m.at<float>(0, 0) * scale, m01 = m.at<float>(0, 1) * scale,
                m02 = m.at<float>(0, 2) * scale;
    const float m10 = m.at<float>(1, 0) * scale, m11 = m.at<float>(1, 1) * scale,
                m12 = m.at<float>(1, 2) * scale;
    // The image of the unit square's centre (0.5, 0.5), shifted by winSize because the weight
    // matrix is the bordered storage.
    const float cx = 0.5f * m00 + 0.5f * m01 + m02 + static_cast<float>(winSize.width);
    const float cy = 0.5f * m10 + 0.5f * m11 + m12 + static_cast<float>(winSize.height);
    float xmin = 0.f, xmax = 0.f, ymin = 0.f, ymax = 0.f;
    bool first = true;
    // The bounding box of centre ± 0.75 of each column vector, widened by the window and clamped
    // below, limits the pixels visited.
    for (float aa : {-0.75f, 0.75f})
      for (float sgn : {-1.f, 1.f}) {
        const float x = cx + m00 * aa + sgn * 0.75f * m01;
        const float y = cy + m10 * aa + sgn * 0.75f * m11;
        if (first) {
          xmin = xmax = x;
          ymin = ymax = y;
          first = false;
        } else {
          xmin = std::min(xmin, x);
          xmax = std::max(xmax, x);
          ymin = std::min(ymin, y);
          ymax = std::max(ymax, y);
        }
      }
    const float nu = m00 * m00 + m10 * m10;
    const float nv = m01 * m01 + m11 * m11;
    // A degenerate or non-finite transform covers no pixel.
    if (!std::isfinite(xmin) || !std::isfinite(xmax) || !std::isfinite(ymin) || !std::isfinite(ymax) ||
        !(nu > 0.f) || !(nv > 0.f) || !std::isfinite(nu) || !std::isfinite(nv))
      continue;
    auto clampTo = [](float v, int hi) { return std::max(0.f, std::min(static_cast<float>(hi), v)); };
    const float x0 = clampTo(xmin - winSize.width, C - 1), x1 = clampTo(xmax + winSize.width, C - 1);
    const float y0 = clampTo(ymin - winSize.height, R - 1), y1 = clampTo(ymax + winSize.height, R - 1);
    for (int y = static_cast<int>(y0); static_cast<float>(y) <= y1; ++y) {
      float* wr = weights.ptr<float>(y);
      const float dy = static_cast<float>(y) - cy;
      for (int x = static_cast<int>(x0); static_cast<float>(x) <= x1; ++x) {
        const float dx = static_cast<float>(x) - cx;
        // Each pixel's offset is projected onto the two columns and divided by their squared
        // lengths. For orthogonal columns, this gives its coordinates in the transform's frame.
        const float u = (dx * m00 + dy * m10) / nu;
        const float v = (dx * m01 + dy * m11) / nv;
        const float d2 = u * u + v * v;
        // 0.140625 is 0.375 squared, and 7/64 brings d2 = 0.25 to zero. The weight is 1 up to a
        // radius of 0.375 and falls to 0 at 0.5. For example, u = 0.4 and v = 0 give about 0.82.
        float w = 1.f - (64.f / 7.f) * (d2 - 0.140625f);
        if (!(w > 0.f)) w = 0.f;
        if (w > 1.f) w = 1.f;
        // Overlapping transforms keep the larger weight.
        if (w > wr[x]) wr[x] = w;
      }
    }
  }
}

void calcWeightedOpticalFlowPyrLK(cv::InputArray _prevImg, cv::InputArray _nextImg,
                                  const std::vector<cv::Mat>& faceTransforms,
                                  cv::InputArray _prevPts, cv::InputOutputArray _nextPts,
                                  cv::OutputArray _status, cv::OutputArray _err, cv::Size winSize,
                                  int maxLevel, cv::TermCriteria criteria, int flags,
                                  double minEigThreshold) {
  cv::Mat prevPtsMat = _prevPts.getMat();
  NYX_ASSERT(maxLevel >= 0 && winSize.width > 2 && winSize.height > 2, 0x00000000);
  // An empty list counts as no points (OpenCV's count reports -1 for it).
  int npoints = 0;
  if (!prevPtsMat.empty())
    NYX_ASSERT((npoints = prevPtsMat.checkVector(2, 5, true)) >= 0, 0x00000000);

  if (npoints == 0) {
    _nextPts.release();
    _status.release();
    _err.release();
    return;
  }

  // With initial flow, nextPts must already hold one guess per point. Otherwise it is created with
  // the same shape as prevPts.
  if (!(flags & cv::OPTFLOW_USE_INITIAL_FLOW)) _nextPts.create(prevPtsMat.size(), prevPtsMat.type(), -1, true);
  cv::Mat nextPtsMat = _nextPts.getMat();
  NYX_ASSERT(nextPtsMat.checkVector(2, 5, true) == npoints, 0x00000000);

  const cv::Point2f* prevPts = prevPtsMat.ptr<cv::Point2f>();
  cv::Point2f* nextPts = nextPtsMat.ptr<cv::Point2f>();

  _status.create(npoints, 1, CV_8U, -1, true);
  cv::Mat statusMat = _status.getMat();
  NYX_ASSERT(statusMat.isContinuous(), 0x00000000);
  std::uint8_t* status = statusMat.ptr<std::uint8_t>();
  // Points start as tracked. Only failures at level 0 clear this.
  for (int i = 0; i < npoints; ++i) status[i] = 1;

  cv::Mat errMat;
  float* err = nullptr;
  if (_err.needed()) {
    _err.create(npoints, 1, CV_32F, -1, true);
    errMat = _err.getMat();
    NYX_ASSERT(errMat.isContinuous(), 0x00000000);
    err = errMat.ptr<float>();
  }

  std::vector<cv::Mat> prevPyr, nextPyr;
  if (_prevImg.kind() == cv::_InputArray::STD_VECTOR_MAT) {
    _prevImg.getMatVector(prevPyr);
    maxLevel = std::min(maxLevel, static_cast<int>(prevPyr.size()) - 1);
  } else {
    // Building the pyramid can lower maxLevel for small images. Both pyramids then share the
    // smaller count.
    maxLevel = buildOpticalFlowPyramid(_prevImg.getMat(), prevPyr, winSize, maxLevel, kBorderReflect101, true);
  }
  if (_nextImg.kind() == cv::_InputArray::STD_VECTOR_MAT) {
    _nextImg.getMatVector(nextPyr);
    maxLevel = std::min(maxLevel, static_cast<int>(nextPyr.size()) - 1);
  } else {
    maxLevel = buildOpticalFlowPyramid(_nextImg.getMat(), nextPyr, winSize, maxLevel, kBorderReflect101, true);
  }
  NYX_ASSERT(maxLevel >= 0, 0x00000000);

  // The point step reads up to the window outside every level: a list that
  // lacks the borders (or holds something else than 8-bit images) is refused.
  for (int level = 0; level <= maxLevel; ++level) {
    for (const cv::Mat* m : {&prevPyr[level], &nextPyr[level]}) {
      NYX_ASSERT_T(m->depth() == 0 && hasWindowMargins(*m, winSize),
                   "pyr[level].depth() == 0 && hasWindowMargins(pyr[level], winSize)", 0x00000000);
    }
  }

  // The iteration count is clamped to 0..100, with 30 when COUNT is not set. The epsilon falls
  // back to 0.01 and is clamped to [0, 10].
  const int maxCount = (criteria.type & cv::TermCriteria::COUNT) ? std::min(std::max(criteria.maxCount, 0), 100) : 30;
  double epsilon = 0.01;
  if (criteria.type & cv::TermCriteria::EPS) {
    epsilon = criteria.epsilon;
    if (!(epsilon > 0.)) epsilon = 0.;
    if (epsilon > 10.) epsilon = 10.;
  }
  const double epsilonSquared = epsilon * epsilon;

  // Derivative and weight buffers: one allocation each, viewed per level.
  std::size_t derivElems = 0, weightElems = 0;
  // Level 0 is normally the largest. Taking the maximum keeps each buffer big enough for every
  // level's bordered view.
  for (int level = 0; level <= maxLevel; ++level) {
    const cv::Mat& l = prevPyr[level];
    const std::size_t area = static_cast<std::size_t>(l.rows + 2 * winSize.height) *
                             static_cast<std::size_t>(l.cols + 2 * winSize.width);
    derivElems = std::max(derivElems, area * static_cast<std::size_t>(l.channels()));
    weightElems = std::max(weightElems, area);
  }
  cv::Mat derivXBuf(1, static_cast<int>(derivElems), CV_16S);
  cv::Mat derivYBuf(1, static_cast<int>(derivElems), CV_16S);
  cv::Mat weightBuf;
  if (!faceTransforms.empty()) weightBuf.create(1, static_cast<int>(weightElems), CV_32F);

  // Coarse to fine, because each level starts from the estimate the coarser one left in nextPts.
  for (int level = maxLevel; level >= 0; --level) {
    const cv::Mat& prevLevel = prevPyr[level];
    const int rows = prevLevel.rows + 2 * winSize.height;
    const int cols = prevLevel.cols + 2 * winSize.width;
    const cv::Rect interior(winSize.width, winSize.height, prevLevel.cols, prevLevel.rows);
    const int dtype = CV_MAKETYPE(CV_16S, prevLevel.channels());
    cv::Mat derivX = viewOf(derivXBuf, rows, cols, dtype);
    cv::Mat derivY = viewOf(derivYBuf, rows, cols, dtype);
    cv::Mat ix = derivX(interior), iy = derivY(interior);
    calcSharrDeriv(prevLevel, ix, iy);
    // Zero derivative margins make the window reads outside the level count as flat image.
    cv::copyMakeBorder(ix, derivX, winSize.height, winSize.height, winSize.width, winSize.width,
                       cv::BORDER_CONSTANT | kBorderIsolated, cv::Scalar::all(0));
    cv::copyMakeBorder(iy, derivY, winSize.height, winSize.height, winSize.width, winSize.width,
                       cv::BORDER_CONSTANT | kBorderIsolated, cv::Scalar::all(0));

    NYX_ASSERT(prevPyr[level].type() == nextPyr[level].type(), 0x00000000);

    cv::Mat weightLevel;
    if (!faceTransforms.empty()) {
      cv::Mat weights = viewOf(weightBuf, rows, cols, CV_32F);
      // The weights are painted over the whole bordered view, so windows that reach into the
      // margins still find weights there.
      fillFaceWeights(faceTransforms, weights, static_cast<unsigned>(level), winSize);
      weightLevel = weights(interior);
    }

    WeightedLKInvoker invoker{&prevLevel, &nextPyr[level], &ix, &iy, &weightLevel, prevPts, nextPts,
                              status, err, winSize, criteria.type, maxCount, epsilonSquared, level,
                              maxLevel, flags, static_cast<float>(minEigThreshold)};
    invoker.run(npoints);
  }
}

std::vector<bool> calcOpenCVOpticalFlowPyrLK(const cv::Mat& prevImg, const cv::Mat& nextImg,
                                             const std::vector<cv::Point2f>& prevPts,
                                             std::vector<cv::Point2f>& nextPts, cv::Size winSize,
                                             int maxLevel, int flags) {
  std::vector<unsigned char> status;
  std::vector<float> err;
  // Fixed settings of 30 iterations, 0.01 epsilon and a 1e-4 eigenvalue threshold. The errors are
  // computed and then discarded.
  cv::calcOpticalFlowPyrLK(prevImg, nextImg, prevPts, nextPts, status, err, winSize, maxLevel,
                           cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01),
                           flags, 1e-4);
  std::vector<bool> result(status.size());
  for (std::size_t i = 0; i < status.size(); ++i) result[i] = status[i] != 0;
  return result;
}

}  // namespace facetrackerscommon
