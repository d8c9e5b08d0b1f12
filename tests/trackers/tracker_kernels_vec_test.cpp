// The vector rows of the pyramid step and the grey conversion against their
// portable twins, byte for byte, and against the formulas.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <random>

#include "trackers/utility.hpp"
#include "trackers/weighted_optical_flow.hpp"
#include "utils/simd_path.hpp"

using namespace facetrackerscommon;
using nyx::utils::SimdPath;
using nyx::utils::takeSimdPath;

namespace {

// Fills every byte of each row with output from a seeded Mersenne Twister, so each run gets the
// same pseudo-random pixels for a given seed.
cv::Mat randomImage(int rows, int cols, int type, unsigned seed) {
  cv::Mat m(rows, cols, type);
  std::mt19937 rng(seed);
  for (int y = 0; y < rows; ++y) {
    unsigned char* p = m.ptr<unsigned char>(y);
    for (size_t x = 0; x < static_cast<size_t>(cols) * m.elemSize(); ++x) p[x] = static_cast<unsigned char>(rng());
  }
  return m;
}

// An infinity-norm of zero means no element differs, which is a byte-for-byte match once size and
// type also agree.
bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// On AArch64 with NEON the public kernels are expected to report the Neon path, and on any other
// build they report the portable one.
constexpr SimdPath kVectorPath =
#if defined(__aarch64__) && defined(__ARM_NEON)
    SimdPath::Neon;
#else
    SimdPath::Portable;
#endif

}  // namespace

TEST(TrackerKernelsVecTest, LinearPyrDownVectorMatchesPortableAndFormula) {
  // Widths around the 8-pixel step, odd sizes, and a region of a larger image.
  for (int channels : {1, 3}) {
    // A width of 16 is a whole number of vector steps, 37 and 65 leave a scalar tail, 2×2 is the
    // smallest input, and the odd heights 9 and 31 leave a last row that is dropped.
    for (cv::Size size : {cv::Size(16, 4), cv::Size(37, 9), cv::Size(65, 31), cv::Size(2, 2)}) {
      const int type = CV_MAKETYPE(CV_8U, channels);
      cv::Mat big = randomImage(size.height + 6, size.width + 10, type, 7u + size.width);
      // The source is a region at offset (5, 3) inside a larger image, so its row stride is wider
      // than its rows and the kernels must follow the step.
      cv::Mat src = big(cv::Rect(5, 3, size.width, size.height));
      cv::Mat vec(size.height / 2, size.width / 2, type), ref(size.height / 2, size.width / 2, type);
      // Reading the path once before the call ensures that the value read after it belongs to this
      // kernel alone.
      takeSimdPath();
      linearPyrDown(src, vec);
      EXPECT_EQ(takeSimdPath(), kVectorPath);
      detail::linearPyrDownPortable(src, ref);
      EXPECT_EQ(takeSimdPath(), SimdPath::Portable);
      ASSERT_TRUE(sameBytes(vec, ref)) << channels << " " << size;
      for (int y = 0; y < ref.rows; ++y)
        for (int x = 0; x < ref.cols * channels; ++x) {
          const int c = x % channels, px = x / channels;
          // Each output byte is the sum of its 2×2 source block in the same channel, shifted right
          // by 2. For example, 1 + 2 + 3 + 4 = 10 gives 2.
          const int s = src.ptr<uchar>(2 * y)[2 * px * channels + c] + src.ptr<uchar>(2 * y)[(2 * px + 1) * channels + c] +
                        src.ptr<uchar>(2 * y + 1)[2 * px * channels + c] +
                        src.ptr<uchar>(2 * y + 1)[(2 * px + 1) * channels + c];
          ASSERT_EQ(ref.ptr<uchar>(y)[x], s >> 2);
        }
    }
  }
}

TEST(TrackerKernelsVecTest, CopyGrayVectorMatchesPortableAndFormula) {
  // The primaries and white in a 37-pixel row (vector steps and a tail).
  cv::Mat image = randomImage(3, 37, CV_8UC3, 11u);
  const cv::Vec3b colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  // The weights 28, 151 and 77 are applied to B, G and R and add up to 256. Pure blue gives 28·255
  // >> 8 = 27, green gives 150, red gives 76, and white gives exactly 255.
  const int expected[] = {27, 150, 76, 255};
  for (int i = 0; i < 4; ++i) {
    image.at<cv::Vec3b>(0, i) = colours[i];        // first vector step
    image.at<cv::Vec3b>(0, 33 + i) = colours[i];   // scalar tail
  }
  cv::Mat vec(image.size(), CV_8UC1), ref(image.size(), CV_8UC1);
  takeSimdPath();
  copyGray(image, vec);
  EXPECT_EQ(takeSimdPath(), kVectorPath);
  detail::copyGrayPortable(image, ref);
  ASSERT_TRUE(sameBytes(vec, ref));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(vec.at<uchar>(0, i), expected[i]);
    EXPECT_EQ(vec.at<uchar>(0, 33 + i), expected[i]);
  }
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
      // Every pixel, random ones included, must match the fixed-point formula, not just the four
      // colours set above.
      ASSERT_EQ(ref.at<uchar>(y, x), (28 * p[0] + 151 * p[1] + 77 * p[2]) >> 8);
    }
}
