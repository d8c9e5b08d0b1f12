// NV21 -> BGR, BGRA and half-size BGR / BGRA: the library's converter (the
// production path and each vector path on its own) next to libyuv's and
// OpenCV's conversions of the same frames, one thread.
//
// libyuv has no single call that halves and converts; its half-size columns
// halve the NV frame with NV12Scale (box filter) and then convert the half
// frame, which is how it is used for that job.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "utils/yuv_nv21_2_bgr.hpp"

#if defined(LUMIVEX_BENCH_HAVE_LIBYUV)
#include <libyuv.h>
#endif

namespace {

using namespace zorb::lumivex::yuv_nv21_2_bgr;

// Builds one NV21 frame: rows*cols luma bytes followed by rows*cols/2 interleaved chroma bytes, so
// 1920x1080 gives 2,073,600 + 1,036,800 = 3,110,400 bytes. The fixed seed 1 makes every benchmark
// convert the same content.
std::vector<unsigned char> frame(int rows, int cols) {
  std::vector<unsigned char> f(static_cast<std::size_t>(rows) * cols * 3 / 2);
  std::mt19937 rng(1);
  for (auto& b : f) b = static_cast<unsigned char>(rng());
  return f;
}

// The converter as every caller runs it (production path).
void BM_Lumivex(benchmark::State& state, bool alpha, bool half) {
  // range(0) is the width and range(1) the height, matching the {1280, 720} and {1920, 1080} pairs
  // in ARGS.
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  // A scale of 2 asks the converter for half-size output, so 1920x1080 becomes 540 rows by 960
  // columns.
  const int scale = half ? 2 : 1;
  const auto f = frame(rows, cols);
  // The Mat is created outside the timed loop, so each iteration hands the converter the Mat it
  // filled on the previous pass.
  cv::Mat out;
  for (auto _ : state) {
    convert_yuv_nv21_2_bgr(false, CONVERSION_SIMD, f.data(), rows, cols, cv::Rect(0, 0, cols, rows),
                           rows / scale, cols / scale, out, alpha);
    // DoNotOptimize keeps the conversion from being dropped as work whose result is never read.
    benchmark::DoNotOptimize(out.data);
  }
  // The label records which vector path the production call picked on this machine, so its timing
  // can be matched with a path row.
  state.SetLabel(vectorPathName(activeVectorPath()));
}

// One vector path.
void BM_LumivexPath(benchmark::State& state, VectorPath path, bool alpha, bool half) {
  // Paths the CPU lacks are reported as skipped instead of being run or failing the whole binary.
  if (!detail::isAvailable(path)) {
    state.SkipWithError("path not available on this machine");
    return;
  }
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const auto f = frame(rows, cols);
  cv::Mat out;
  for (auto _ : state) {
    // The half path takes no rectangle, while the full-size path is given a rectangle covering the
    // whole frame.
    if (half)
      detail::convertSimdHalfWith(path, false, alpha, rows, cols, f.data(), out);
    else
      detail::convertSimdCropWith(path, false, rows, cols, f.data(), cv::Rect(0, 0, cols, rows), out,
                                  alpha);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetLabel(vectorPathName(path));
}

void BM_OpenCvCvtColor(benchmark::State& state, bool alpha) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  auto f = frame(rows, cols);
  // Wraps f without copying it as one single-channel image of rows*3/2 rows, the NV21 layout
  // cvtColor takes; f is non-const because this Mat constructor takes a non-const pointer.
  cv::Mat yuv(rows * 3 / 2, cols, CV_8UC1, f.data()), out;
  const int threads = cv::getNumThreads();
  // Forces one thread so cvtColor runs single-threaded like the other columns; the saved count is
  // restored after the loop so later benchmarks keep the previous setting.
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::cvtColor(yuv, out, alpha ? cv::COLOR_YUV2BGRA_NV21 : cv::COLOR_YUV2BGR_NV21);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(threads);
}

#if defined(LUMIVEX_BENCH_HAVE_LIBYUV)
// libyuv's RGB24 is B, G, R in memory and its ARGB is B, G, R, A.
void BM_Libyuv(benchmark::State& state, bool alpha, bool half) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const auto f = frame(rows, cols);
  // area is the luma plane size, so the chroma plane starts at f.data() + area.
  const std::size_t area = static_cast<std::size_t>(rows) * cols;
  const int hr = rows / 2, hc = cols / 2;
  // Holds the halved NV frame, for example 540*960*3/2 = 777,600 bytes; an odd size is rounded
  // down by the integer halving above.
  std::vector<unsigned char> halved(static_cast<std::size_t>(hr) * hc * 3 / 2);
  // Sized for a full-size output; the half-size conversions write only the first hr*hc*(3 or 4)
  // bytes.
  std::vector<unsigned char> out(area * (alpha ? 4 : 3));
  for (auto _ : state) {
    if (half) {
      const std::size_t harea = static_cast<std::size_t>(hr) * hc;
      // Strides equal widths because the rows are packed. The scaling runs inside the timed loop,
      // so the half-size columns time both the box-filter halving and the conversion.
      libyuv::NV12Scale(f.data(), cols, f.data() + area, cols, cols, rows, halved.data(), hc,
                        halved.data() + harea, hc, hc, hr, libyuv::kFilterBox);
      if (alpha)
        libyuv::NV21ToARGB(halved.data(), hc, halved.data() + harea, hc, out.data(), hc * 4, hc, hr);
      else
        libyuv::NV21ToRGB24(halved.data(), hc, halved.data() + harea, hc, out.data(), hc * 3, hc, hr);
    } else if (alpha) {
      libyuv::NV21ToARGB(f.data(), cols, f.data() + area, cols, out.data(), cols * 4, cols, rows);
    } else {
      libyuv::NV21ToRGB24(f.data(), cols, f.data() + area, cols, out.data(), cols * 3, cols, rows);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
#endif

// Each Args pair is width then height.
#define ARGS Args({1280, 720})->Args({1920, 1080})
#if defined(LUMIVEX_BENCH_HAVE_LIBYUV)
#define LIBYUV_COLUMN(name, alpha, half) BENCHMARK_CAPTURE(BM_Libyuv, name, alpha, half)->ARGS
#else
// Expands to a no-op declaration, so the semicolon after each LIBYUV_COLUMN use stays valid at
// namespace scope when libyuv is absent.
#define LIBYUV_COLUMN(name, alpha, half) static_assert(true, "")
#endif

// Each column: ours (production path), the references, then each vector path.
BENCHMARK_CAPTURE(BM_Lumivex, bgr, false, false)->ARGS;
LIBYUV_COLUMN(bgr, false, false);
BENCHMARK_CAPTURE(BM_OpenCvCvtColor, bgr, false)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, bgr_portable, VectorPath::Portable, false, false)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, bgr_ssse3, VectorPath::Ssse3, false, false)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, bgr_avx2, VectorPath::Avx2, false, false)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, bgr_neon, VectorPath::Neon, false, false)->ARGS;

BENCHMARK_CAPTURE(BM_Lumivex, bgra, true, false)->ARGS;
LIBYUV_COLUMN(bgra, true, false);
BENCHMARK_CAPTURE(BM_OpenCvCvtColor, bgra, true)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, bgra_ssse3, VectorPath::Ssse3, true, false)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, bgra_avx2, VectorPath::Avx2, true, false)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, bgra_neon, VectorPath::Neon, true, false)->ARGS;

// The half-size columns have no OpenCV entry, because cvtColor converts at full size only.
BENCHMARK_CAPTURE(BM_Lumivex, half_bgr, false, true)->ARGS;
LIBYUV_COLUMN(half_bgr, false, true);
BENCHMARK_CAPTURE(BM_LumivexPath, half_bgr_ssse3, VectorPath::Ssse3, false, true)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, half_bgr_avx2, VectorPath::Avx2, false, true)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, half_bgr_neon, VectorPath::Neon, false, true)->ARGS;

BENCHMARK_CAPTURE(BM_Lumivex, half_bgra, true, true)->ARGS;
LIBYUV_COLUMN(half_bgra, true, true);
BENCHMARK_CAPTURE(BM_LumivexPath, half_bgra_ssse3, VectorPath::Ssse3, true, true)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, half_bgra_avx2, VectorPath::Avx2, true, true)->ARGS;
BENCHMARK_CAPTURE(BM_LumivexPath, half_bgra_neon, VectorPath::Neon, true, true)->ARGS;

#undef LIBYUV_COLUMN
#undef ARGS

}  // namespace
