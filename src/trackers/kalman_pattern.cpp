/*
 * Keeps a float copy of one head patch and folds each new 8-bit patch into it pixel by pixel with
 * a single shared Kalman gain. update only wraps updateImpl so that any std::exception leaves as a
 * tracker error. updateImpl first sorts every pixel into usable or occluded against a threshold
 * taken from the error history, then either refuses the whole frame or adds the gain-scaled
 * innovations and retunes variance and process noise. occlusionCounters persists between calls and
 * bounds how long one pixel can stay excluded, and patternImage rebuilds its byte copy only after
 * updateCount changes.
 */
#include "trackers/kalman_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "trackers/utility.hpp"
#include "utils/error.hpp"

namespace facetrackerscommon {

// variance and processNoise both start at measurementNoise m, so the first prediction is Pp = 2m
// and the first gain is 2m / 3m = 2/3 whatever m is.
KalmanPattern::KalmanPattern(const cv::Mat& headPatch, const cv::Mat& headMask_, int historyLength_,
                             std::uint8_t maxOccludedFrames_, float measurementNoise_, float maxProcessNoise_,
                             float minThreshold_, float thresholdFactor_, float historyScale_,
                             float minInlierFraction_)
    : channels(headPatch.channels()),
      measurementNoise(measurementNoise_),
      variance(measurementNoise_),
      processNoise(measurementNoise_),
      maxProcessNoise(maxProcessNoise_),
      minThreshold(minThreshold_),
      historyLength(historyLength_),
      maxOccludedFrames(maxOccludedFrames_),
      thresholdFactor(thresholdFactor_),
      historyScale(historyScale_),
      minInlierFraction(minInlierFraction_) {
  headMask = headMask_.clone();
  // Zeroed counters let every pixel be rejected for up to maxOccludedFrames consecutive frames
  // before it is forced back in.
  occlusionCounters = cv::Mat::zeros(headPatch.size(), CV_8UC1);
  // Stored as float with the patch's channel count so small gain-scaled corrections accumulate
  // without byte rounding.
  headPatch.convertTo(pattern, CV_MAKETYPE(CV_32F, channels));
}

float KalmanPattern::errorLevel() const {
  // NaN rather than 0, so callers can tell "no accepted update yet"; errorLevelOr255 relies on
  // this.
  if (history.empty()) return std::nanf("");
  double sum = 0;
  for (float h : history) sum += h;
  // Root of the mean entry, e.g. history {4, 16} gives sqrt(10), about 3.16.
  return static_cast<float>(std::sqrt(sum / static_cast<double>(history.size())));
}

// Before any accepted update the threshold uses 255, so nearly every pixel passes the first time.
float KalmanPattern::errorLevelOr255() const { return history.empty() ? 255.0f : errorLevel(); }

const cv::Mat& KalmanPattern::patternImage() {
  // Only accepted updates bump updateCount, so a refused frame keeps the cached bytes valid.
  if (!imageCache.empty() && cachedVersion == updateCount) return imageCache;
  floatToByteMat(pattern, imageCache);
  cachedVersion = updateCount;
  return imageCache;
}

void KalmanPattern::update(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat* occlusionMap,
                           bool* tooFewInliers) {
  try {
    updateImpl(I, externalOcclusionMap, occlusionMap, tooFewInliers);
  } catch (const std::exception& e) {
    rethrowAsTrackerError(e);
  }
}

void KalmanPattern::updateImpl(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat* occlusionMap,
                               bool* tooFewInliers) {
  NYX_ASSERT(I.size() == pattern.size(), 0x00000000);
  NYX_ASSERT(I.channels() == channels, 0x00000000);
  NYX_ASSERT_T(I.depth() == CV_8U, "I.depth() == 0", 0x00000000);
  NYX_ASSERT_T(externalOcclusionMap.empty() || externalOcclusionMap.type() == CV_8UC1,
               "externalOcclusionMap.empty() || externalOcclusionMap.type() == (((0) & ((1 << 3) - 1)) + "
               "(((1)-1) << 3))",
               0x00000000);
  const bool external = !externalOcclusionMap.empty();
  // The external map must cover the pattern for the per-pixel reads below.
  if (external && externalOcclusionMap.size() != pattern.size())
    throw nyx::utils::rassert::Error(0, "Assertion 'externalOcclusionMap.size() == pattern.size()' failed, error "
                                        "code: 0x00000000.");
  // A mask of another size than the pattern cannot say which pixels count.
  if (headMask.size() != pattern.size())
    throw nyx::utils::rassert::Error(0, "Assertion 'headMask.size() == pattern.size()' failed, error code: "
                                        "0x00000000.");

  // Predicted variance and the gain shared by every pixel and channel this frame.
  const float Pp = variance + processNoise;
  const float K = Pp / (Pp + measurementNoise);
  const float e = errorLevelOr255();
  // Example: error level 10, thresholdFactor 3, minThreshold 20 gives T = 30.
  const float T = std::max(e * thresholdFactor, minThreshold);
  if (occlusionMap) occlusionMap->create(pattern.size(), CV_8UC1);

  cv::Mat delta = cv::Mat::zeros(pattern.size(), pattern.type());
  long long inliers_count = 0, outliers_count = 0;
  double energy = 0;
  const int cn = channels;
  for (int y = 0; y < pattern.rows; ++y) {
    const float* p = pattern.ptr<float>(y);
    const std::uint8_t* x = I.ptr<std::uint8_t>(y);
    float* d_out = delta.ptr<float>(y);
    const std::uint8_t* mask = headMask.ptr<std::uint8_t>(y);
    const std::uint8_t* ext = external ? externalOcclusionMap.ptr<std::uint8_t>(y) : nullptr;
    std::uint8_t* counter = occlusionCounters.ptr<std::uint8_t>(y);
    std::uint8_t* out = occlusionMap ? occlusionMap->ptr<std::uint8_t>(y) : nullptr;
    for (int col = 0; col < pattern.cols; ++col) {
      const float* pc = p + static_cast<std::size_t>(col) * cn;
      const std::uint8_t* xc = x + static_cast<std::size_t>(col) * cn;
      float xp = 0, pp = 0;
      bool all_zero = true;
      for (int k = 0; k < cn; ++k) {
        xp += static_cast<float>(xc[k]) * pc[k];
        pp += pc[k] * pc[k];
        if (pc[k] != 0.0f) all_zero = false;
      }
      // An all-zero pattern pixel cannot give a brightness ratio, so it takes the upper clamp.
      float g = 1.1f;
      if (!all_zero) {
        // Least-squares brightness factor between the new pixel and the pattern, clamped to within
        // ten percent.
        g = xp / pp;
        g = std::min(g, 1.1f);
        g = std::max(g, 0.9f);
      }
      // Rejected when marked externally, or when any channel lies more than T from the
      // brightness-scaled pattern value.
      bool rejected = ext != nullptr && ext[col] != 0;
      for (int k = 0; k < cn && !rejected; ++k)
        if (std::fabs(static_cast<float>(xc[k]) - g * pc[k]) > T) rejected = true;
      const bool in_head = mask[col] != 0;
      // After maxOccludedFrames consecutive rejections the pixel is taken as an inlier anyway and
      // its counter restarts.
      if (rejected && counter[col] < maxOccludedFrames) {
        counter[col] = static_cast<std::uint8_t>(counter[col] + 1);
        if (out) out[col] = in_head ? 255 : 128;
        // Outliers are counted per channel, like inliers below, so the fraction compares like with
        // like.
        if (in_head) outliers_count += cn;
        continue;
      }
      counter[col] = 0;
      if (out) out[col] = 0;
      for (int k = 0; k < cn; ++k) {
        // The innovation uses the raw pattern value, not the brightness-scaled one used for the
        // test.
        const float d = static_cast<float>(xc[k]) - pc[k];
        d_out[static_cast<std::size_t>(col) * cn + k] = K * d;
        if (in_head) {
          ++inliers_count;
          energy += static_cast<double>(d) * d;
        }
      }
    }
  }
  // Only head-mask pixels are counted, so the mask must contain at least one non-zero pixel.
  NYX_ASSERT(inliers_count + outliers_count > 0, 0x00000000);
  // Example: 100 head channel values with 30 outliers and minInlierFraction 0.8 gives 70 < 80, so
  // the frame is refused.
  const bool tooFew = static_cast<double>(inliers_count) <
                      static_cast<double>(inliers_count + outliers_count) * minInlierFraction;
  if (tooFewInliers) *tooFewInliers = tooFew;
  if (tooFew) {
    // A refused frame clears all counters and leaves pattern, history, variance and processNoise
    // as they were.
    occlusionCounters.setTo(0);
    return;
  }
  // Mean squared head innovation per channel value, scaled by historyScale.
  history.push_back(static_cast<float>(energy * historyScale / static_cast<double>(inliers_count)));
  // Posterior variance, e.g. m = 1 and Pp = 2 give 2/3.
  variance = measurementNoise * Pp / (measurementNoise + Pp);
  while (history.size() > static_cast<std::size_t>(std::max(historyLength, 0))) history.pop_front();
  // 255 squared, matching errorLevelOr255, for when historyLength is 0 and the history is emptied.
  float m = 65025.0f;
  if (!history.empty()) {
    const float level = errorLevel();
    m = level * level;
  }
  // The lower bound wins because max is outermost, e.g. level 5 gives 25 - 4 - 3 = 18 for m = 4
  // and variance 3, then capped by maxProcessNoise.
  processNoise = std::max(measurementNoise, std::min(m - measurementNoise - variance, maxProcessNoise));
  // Rejected pixels have zero delta, so they keep their old pattern values.
  pattern += delta;
  ++updateCount;
}

}  // namespace facetrackerscommon
