// NV21 -> BGR: the library's converter next to OpenCV's and libyuv's on the
// same frames.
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

std::vector<unsigned char> frame(int rows, int cols) {
  std::vector<unsigned char> f(static_cast<std::size_t>(rows) * cols * 3 / 2);
  std::mt19937 rng(1);
  for (auto& b : f) b = static_cast<unsigned char>(rng());
  return f;
}

void BM_Lumivex(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const auto f = frame(rows, cols);
  cv::Mat out;
  for (auto _ : state) {
    convert_yuv_nv21_2_bgr(false, CONVERSION_SIMD, f.data(), rows, cols, cv::Rect(0, 0, cols, rows), rows,
                           cols, out, false);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetLabel(vectorPathName(activeVectorPath()));
}

void BM_LumivexHalf(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const auto f = frame(rows, cols);
  cv::Mat out;
  for (auto _ : state) {
    convert_yuv_nv21_2_bgr(false, CONVERSION_SIMD, f.data(), rows, cols, cv::Rect(0, 0, cols, rows), rows / 2,
                           cols / 2, out, false);
    benchmark::DoNotOptimize(out.data);
  }
}

void BM_LumivexPortable(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const auto f = frame(rows, cols);
  cv::Mat out;
  for (auto _ : state) {
    detail::convertSimdCropWith(VectorPath::Portable, false, rows, cols, f.data(), cv::Rect(0, 0, cols, rows),
                                out, false);
    benchmark::DoNotOptimize(out.data);
  }
}

void BM_OpenCvCvtColor(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  auto f = frame(rows, cols);
  cv::Mat yuv(rows * 3 / 2, cols, CV_8UC1, f.data()), out;
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::cvtColor(yuv, out, cv::COLOR_YUV2BGR_NV21);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(threads);
}

#if defined(LUMIVEX_BENCH_HAVE_LIBYUV)
void BM_Libyuv(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const auto f = frame(rows, cols);
  std::vector<unsigned char> out(static_cast<std::size_t>(rows) * cols * 3);
  for (auto _ : state) {
    // libyuv's RGB24 is B, G, R in memory.
    libyuv::NV21ToRGB24(f.data(), cols, f.data() + static_cast<std::size_t>(rows) * cols, cols, out.data(),
                        cols * 3, cols, rows);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Libyuv)->Args({1280, 720})->Args({1920, 1080});
#endif

BENCHMARK(BM_Lumivex)->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(BM_LumivexPortable)->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(BM_LumivexHalf)->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(BM_OpenCvCvtColor)->Args({1280, 720})->Args({1920, 1080});

}  // namespace
