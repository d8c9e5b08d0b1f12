/*
 * Image-quality statistics over OpenCV matrices. The free functions are independent of one another
 * and share the helpers above them. A 256-bin gray histogram serves the moments and contrast, a
 * mirrored block comparison built on BlockLuminanceSimilarity serves the symmetry measures, and a
 * 3 x 3 second-difference filter serves the noise estimates, two of which zero the response on
 * edges. FocusMeasure builds an 8 x 8 zero-sum centre-surround kernel once. Its score compares
 * that kernel's response energy on the contrast-stretched central third of an image with the
 * energy on a blurred copy.
 */
#include "estimators/libquality/focus_measure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"

namespace nyx {

namespace {

const char* const kLocation = "libquality/src/focus";

// 256-bin histogram of channel 0 over [0, 256).
cv::Mat GreyHistogram(const cv::Mat& image) {
  cv::Mat hist;
  const int channels[] = {0};
  const int histSize[] = {256};
  const float range[] = {0.f, 256.f};
  const float* ranges[] = {range};
  // Uniform bins over [0, 256) give each 8-bit value its own bin; there is no mask and no
  // accumulation across calls.
  cv::calcHist(&image, 1, channels, cv::Mat(), hist, 1, histSize, ranges, true, false);
  return hist;
}

void HistogramMoments(const cv::Mat& image, double& mean, double& variance) {
  const cv::Mat hist = GreyHistogram(image);
  // The results are added to the caller's mean and variance, so both must start at zero; the mean
  // is complete before the variance loop reads it. n is the pixel count.
  const std::int32_t n = static_cast<std::int32_t>(cv::sum(hist)[0]);
  for (int i = 0; i < 256; ++i) mean += static_cast<double>(hist.at<float>(i)) * i / n;
  for (int i = 0; i < 256; ++i) {
    const double d = i - mean;
    variance += static_cast<double>(hist.at<float>(i)) * (d * d) / n;
  }
}

// Block-wise luminance similarity of `first` (read at the mirror position)
// against `second`; `weightShift` is added to every block weight.
double MirroredBlockSimilarity(const cv::Mat& first, const cv::Mat& second, std::int32_t s,
                               double weightShift) {
  // s is the block side. Only whole blocks are compared, so the columns and rows left over by the
  // division are skipped.
  if (s == 0) return 0.0;
  const std::int32_t nx = first.cols / s;
  const std::int32_t ny = first.rows / s;
  if (nx <= 0 || ny <= 0) return 0.0;
  std::vector<double> sims(static_cast<std::size_t>(nx) * ny, 0.0);
  std::vector<double> weights(sims.size(), 0.0);
  std::size_t k = 0;
  for (std::int32_t bx = 0; bx < nx; ++bx) {
    const std::int32_t x = bx * s;
    for (std::int32_t by = 0; by < ny; ++by, ++k) {
      const std::int32_t y = by * s;
      // Block bx is read from the right edge of first: with 60 columns and s = 10, bx = 0 compares
      // first's columns 50..59 with second's 0..9. The block's pixels themselves are not flipped.
      const cv::Mat a = first(cv::Rect(first.cols - x - s, y, s, s));
      const cv::Mat b = second(cv::Rect(x, y, s, s));
      double sa = 0.0, sb = 0.0;
      sims[k] = BlockLuminanceSimilarity(a, b, sa, sb);
      // Blocks with more texture weigh more; a negative weightShift can give flat blocks weights
      // below zero.
      weights[k] = sa * sa + sb * sb + weightShift;
    }
  }
  double w = 0.0, sum = 0.0;
  for (double v : weights) w += v;
  for (std::size_t i = 0; i < sims.size(); ++i) sum = std::fma(sims[i], weights[i], sum);
  // A total weight of zero would divide by zero, so the result is 0 instead.
  if (w == 0.0) return 0.0;
  return sum / w;
}

cv::Mat NoiseKernel() {
  // The outer product of (1, -2, 1) with itself. Its response is zero on constant regions and on
  // ramps along either axis, leaving mostly noise and fine detail.
  return (cv::Mat_<double>(3, 3) << 1, -2, 1, -2, 4, -2, 1, -2, 1);
}

cv::Mat NoiseResponse(const cv::Mat& image) {
  cv::Mat d, response;
  image.convertTo(d, CV_64F, 1.0, 0.0);
  cv::filter2D(d, response, CV_64F, NoiseKernel(), cv::Point(-1, -1), 0.0, cv::BORDER_DEFAULT);
  return response;
}

double NoiseFinish(const cv::Mat& response, const cv::Mat& image) {
  const double t = cv::sum(cv::abs(response))[0];
  // Only channel 0 of the absolute response is summed; a 10 x 10 image gives a divisor of 6 * 8 *
  // 8 = 384.
  const std::int32_t divisor = 6 * (image.cols - 2) * (image.rows - 2);
  return t * 1.2533141365994402 / static_cast<double>(divisor);
}

}  // namespace

// Values keep their order of first appearance unless sorted. The linear search makes this
// quadratic in the number of distinct values, and NaNs never compare equal, so each NaN is added.
// An empty Mat passes both checks and yields an empty vector.
std::vector<float> UniqueValues(const cv::Mat& input, bool sort) {
  NYX_ASSERT_ANON_D(input.channels() <= 1, 0xf15ce51a,
                    "This method works only with 1-channel Mat");
  NYX_ASSERT_ANON_D(input.empty() || input.depth() == CV_32F, 0x3b8f06c4,
                    "This method works only with 32-bit float Mat");
  std::vector<float> values;
  for (int r = 0; r < input.rows; ++r) {
    const float* row = input.ptr<float>(r);
    for (int c = 0; c < input.cols; ++c) {
      if (std::find(values.begin(), values.end(), row[c]) == values.end())
        values.push_back(row[c]);
    }
  }
  if (sort) std::sort(values.begin(), values.end());
  return values;
}

float MeanBrightness(const cv::Mat& image) {
  const cv::Scalar m = cv::mean(image);
  float total = 0.f;
  // cv::mean leaves absent channels at zero, so a one-channel image returns a third of its mean.
  for (int c = 0; c < 3; ++c) total = static_cast<float>(total + m[c]);
  return total / 3.f;
}

float RmsContrast(const cv::Mat& image, float level) {
  NYX_ASSERT_ANON_D(image.type() == CV_8UC3, 0x5d1e7a93,
                    "This method works only with 8-bit 3-channel Mat");
  float total = 0.f;
  std::int32_t count = 0;
  for (int r = 0; r < image.rows; ++r) {
    const std::uint8_t* row = image.ptr<std::uint8_t>(r);
    for (int c = 0; c < image.cols; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) {
        // The deviation is taken from the given level rather than from the image mean; count holds
        // the number of channel samples, three per pixel.
        const double d = std::fabs(static_cast<float>(row[3 * c + k]) - level);
        sum += d * d;
      }
      total = static_cast<float>(total + sum);
    }
    if (image.cols > 0) count += 3 * image.cols;
  }
  return static_cast<float>(std::sqrt(static_cast<double>(total / static_cast<float>(count))));
}

double IntensityRange(const cv::Mat& image) {
  double lo = 0.0, hi = 0.0;
  cv::Point loAt, hiAt;
  cv::minMaxLoc(image, &lo, &hi, &loAt, &hiAt);
  return hi - lo;
}

void HistogramMeanStd(const cv::Mat& image, double& mean, double& std) {
  // std first receives the variance, so like the mean it must start at zero.
  HistogramMoments(image, mean, std);
  std = std::sqrt(std);
}

double HistogramContrast(const cv::Mat& image) {
  double mean = 0.0, variance = 0.0;
  HistogramMoments(image, mean, variance);
  double lo = 0.0, hi = 0.0;
  cv::Point loAt, hiAt;
  cv::minMaxLoc(image, &lo, &hi, &loAt, &hiAt);
  // The spread is taken relative to the brightest value, not to the range: mean 100, std 20 and
  // maximum 200 give 0.2.
  return 2.0 * std::sqrt(variance) / hi;
}

double BlockLuminanceSimilarity(const cv::Mat& a, const cv::Mat& b, double& stdA, double& stdB) {
  cv::Scalar mA, sA, mB, sB;
  cv::meanStdDev(a, mA, sA);
  cv::meanStdDev(b, mB, sB);
  stdA = sA[0];
  stdB = sB[0];
  // Only channel 0 is compared. The ratio is 1 for equal means, and means of 100 and 50 give 10000
  // / 12500 = 0.8; two black blocks return 0.
  const double d = mA[0] * mA[0] + mB[0] * mB[0];
  if (d == 0.0) return 0.0;
  return 2.0 * mA[0] * mB[0] / d;
}

double MirrorSymmetry(const cv::Mat& image) {
  // An odd width leaves the last column out. Blocks are a twelfth of the full width, so 120
  // columns give 10-pixel blocks over two 60-column halves.
  const std::int32_t half = image.cols / 2;
  const cv::Mat left = image(cv::Rect(0, 0, half, image.rows));
  const cv::Mat right = image(cv::Rect(half, 0, half, image.rows));
  return MirroredBlockSimilarity(left, right, image.cols / 12, 0.0);
}

double BandSimilarity(const cv::Mat& image) {
  const std::int32_t c = image.cols;
  // Both bands are c/2 wide, centred horizontally and c/3 tall. The middle band starts c/4 above
  // the vertical centre, and its height follows the width, not the row count.
  const std::int32_t x0 = c / 2 - c / 4;
  const cv::Mat top = image(cv::Rect(x0, 0, c / 2, c / 3));
  const cv::Mat middle = image(cv::Rect(x0, image.rows / 2 - c / 4, c / 2, c / 3));
  // The shift of -50 lowers every weight, so blocks whose squared deviations sum below 50 weigh
  // negatively; the cap keeps the result at most 1.
  const double v = MirroredBlockSimilarity(middle, top, c / 12, -50.0);
  return std::min(v, 1.0);
}

double NoiseSigma(const cv::Mat& image) { return NoiseFinish(NoiseResponse(image), image); }

double NoiseSigmaSobelMasked(const cv::Mat& image) {
  cv::Mat d, gx, gy;
  image.convertTo(d, CV_64F, 1.0, 0.0);
  cv::Sobel(d, gx, CV_64F, 1, 0, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
  cv::Sobel(d, gy, CV_64F, 0, 1, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
  cv::Mat g = cv::abs(gx) + cv::abs(gy);
  double lo = 0.0, hi = 0.0;
  cv::minMaxIdx(g, &lo, &hi);
  // Scales the gradient magnitude to [0, 1] by its maximum, so the 0.35 cut is relative to the
  // image's strongest edge.
  g = g * (1.0 / hi);
  cv::Mat response;
  cv::filter2D(d, response, CV_64F, NoiseKernel(), cv::Point(-1, -1), 0.0, cv::BORDER_DEFAULT);
  // n counts elements including channels, and g has the same layout, so each channel is masked on
  // its own.
  const int n = response.cols * response.channels();
  for (int r = 0; r < response.rows; ++r) {
    double* out = response.ptr<double>(r);
    const double* gr = g.ptr<double>(r);
    for (int i = 0; i < n; ++i)
      if (gr[i] > 0.35) out[i] = 0.0;
  }
  // Masked pixels are zeroed but still counted in NoiseFinish's divisor.
  return NoiseFinish(response, image);
}

double NoiseSigmaCannyMasked(const cv::Mat& image) {
  cv::Mat edges;
  // Uses hysteresis thresholds of 70 and 210 with a 3 x 3 aperture; each edge pixel (255) zeroes
  // every channel of its response.
  cv::Canny(image, edges, 70, 210, 3, false);
  cv::Mat response = NoiseResponse(image);
  const int cn = response.channels();
  for (int r = 0; r < response.rows; ++r) {
    double* out = response.ptr<double>(r);
    const std::uint8_t* e = edges.ptr<std::uint8_t>(r);
    for (int c = 0; c < response.cols; ++c)
      if (e[c] == 255)
        for (int k = 0; k < cn; ++k) out[c * cn + k] = 0.0;
  }
  return NoiseFinish(response, image);
}

double BoxBlurDifference(const cv::Mat& image) {
  cv::Mat blurred, diff;
  cv::blur(image, blurred, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_DEFAULT);
  cv::absdiff(image, blurred, diff);
  const std::int32_t area = image.rows * image.cols;
  // Gives the mean absolute difference per pixel, from channel 0 only.
  return cv::sum(diff)[0] / area;
}

// The 48 cells of -1 around 16 centre cells of 3 sum to zero, so flat areas give no response; the
// 1/512 scale keeps outputs small.
FocusMeasure::FocusMeasure() : kernel(8, 8, CV_32F, cv::Scalar(-1.0)) {
  kernel(cv::Rect(2, 2, 4, 4)).setTo(cv::Scalar(3.0));
  kernel *= 1.0 / 512.0;
}

FocusMeasure::~FocusMeasure() { kernel.release(); }

void FocusMeasure::BrightnessAndContrastAuto(const cv::Mat& src, cv::Mat& dst,
                                              float clipHistPercent) {
  // A negative or NaN percentage fails this check.
  if (!(clipHistPercent >= 0))
    cv::error(cv::Error::StsAssert, "clipHistPercent >= 0", "BrightnessAndContrastAuto",
              kLocation, 52);
  if (!((src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)))
    cv::error(cv::Error::StsAssert,
              "(src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)",
              "BrightnessAndContrastAuto", kLocation, 53);

  cv::Mat grey;
  if (src.type() == CV_8UC1)
    grey = src;
  else if (src.type() == CV_8UC3)
    cv::cvtColor(src, grey, cv::COLOR_BGR2GRAY);
  else
    cv::cvtColor(src, grey, cv::COLOR_BGRA2GRAY);

  int minGray = 0, maxGray = 0;
  // With no clipping, the actual darkest and brightest levels bound the stretch.
  if (clipHistPercent == 0) {
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(grey, &lo, &hi);
    minGray = static_cast<int>(lo);
    maxGray = static_cast<int>(hi);
  } else {
    const cv::Mat hist = GreyHistogram(grey);
    float acc[256];
    acc[0] = hist.at<float>(0);
    for (int i = 1; i < 256; ++i) acc[i] = acc[i - 1] + hist.at<float>(i);
    const float max = acc[255];
    // Half the percentage is cut at each end. For 10000 pixels at 1%, clip is 50: minGray becomes
    // the first level whose cumulative count reaches 50, and maxGray the last level whose
    // cumulative count is below 9950.
    const float clip =
        static_cast<float>(static_cast<double>(max) / 100.0 * clipHistPercent) * 0.5f;
    // The upward search stops at the last bin even when the clip level is
    // above the total count.
    while (minGray < 255 && acc[minGray] < clip) ++minGray;
    maxGray = 255;
    while (maxGray > 0 && acc[maxGray] >= max - clip) --maxGray;
  }

  // A single grey level (or an empty source, or a clip that leaves no range
  // between the cut points) has no contrast to stretch.
  if (maxGray <= minGray) {
    src.copyTo(dst);
    return;
  }

  const float range = static_cast<float>(maxGray - minGray);
  const float alpha = 255.f / range;
  // Maps minGray to 0 and maxGray to 255, saturating beyond them: levels 50..200 give alpha 1.7
  // and beta -85.
  const float beta = static_cast<float>(-(minGray * alpha));

  cv::Mat sourceAlpha;
  // The alpha channel is saved before the conversion and restored after it, so only the colour
  // channels are stretched.
  if (src.channels() == 4) cv::extractChannel(src, sourceAlpha, 3);
  src.convertTo(dst, -1, alpha, beta);
  if (dst.channels() == 4) cv::insertChannel(sourceAlpha, dst, 3);
}

double FocusMeasure::score(const cv::Mat& image) const {
  // Takes a view of the central third; rows and columns left over by the division fall outside it.
  const cv::Mat crop = image(cv::Rect(image.cols / 3, image.rows / 3, image.cols / 3, image.rows / 3));
  cv::Mat n;
  BrightnessAndContrastAuto(crop, n, 1.f);
  cv::Mat blurred;
  cv::blur(n, blurred, cv::Size(16, 16), cv::Point(-1, -1), cv::BORDER_DEFAULT);
  cv::Mat f1, f2;
  // The zero-sum kernel measures local contrast. Blurring removes fine detail, so a sharp crop
  // loses more energy in f2 than a soft one does.
  cv::filter2D(n, f1, CV_32F, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_DEFAULT);
  cv::filter2D(blurred, f2, CV_32F, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_DEFAULT);
  cv::Mat s1, sq1, s2, sq2;
  cv::integral(f1, s1, sq1, CV_64F, CV_64F);
  cv::integral(f2, s2, sq2, CV_64F, CV_64F);
  // The bottom-right element of the squared integral is the sum of squares over the whole
  // response.
  const double b = sq1.ptr<double>(sq1.rows - 1)[(sq1.cols - 1) * sq1.channels()];
  const double a = sq2.ptr<double>(sq2.rows - 1)[(sq2.cols - 1) * sq2.channels()];
  // v = (1.25 - 10 a / b) * 100: a ratio of 0.05 gives 75, any ratio of 0.125 or more clamps to 0,
  // and ratios below 0.025 clamp to 100.
  const double v = std::fma(-10.0, a / b, 1.25) * 100.0;
  if (v < 0) return 0.0;
  if (v > 100) return 100.0;
  return v;
}

}  // namespace nyx
