/*
 * Converts 8-bit colour images to grey and provides small matrix, rectangle, statistics, drawing,
 * step-search and text-queue helpers for the trackers. The grey conversion handles eight pixels at
 * a time with NEON when the build has it, finishes each row with the scalar formula, and reports
 * which path ran to recordSimdPath. Most helpers are stateless. The exception is the text buffer
 * and its line queue, which sit in one process-wide state guarded by a mutex. writeTextBuffer
 * fills the buffer, appendTextLines splits it into the queue, and textLines reads the queue back.
 */
#include "trackers/utility.hpp"

#include <chrono>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <utility>

#include "utils/error.hpp"
#include "utils/simd_path.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define LUMIVEX_TRACKERS_NEON 1
#endif

namespace facetrackerscommon {

namespace {

// The weights add up to 256, so a white pixel gives (255 * 256) >> 8 = 255 and the result always
// fits a byte. Channel 0 is taken as blue and channel 2 as red.
inline std::uint8_t grayOf(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((28 * p[0] + 151 * p[1] + 77 * p[2]) >> 8);
}

// Starts at `from` so it only finishes the columns the vector loop left. With from == count it
// writes nothing.
void grayRowScalar(const std::uint8_t* src, std::uint8_t* dst, int from, int count) {
  for (int x = from; x < count; ++x) dst[x] = grayOf(src + 3 * x);
}

#if defined(LUMIVEX_TRACKERS_NEON)
// Eight pixels at a time: 16-bit products, the sum fits 16 bits (at most
// 255 * 256), narrowed by the shift.
int grayRowNeon(const std::uint8_t* src, std::uint8_t* dst, int count) {
  const uint8x8_t k0 = vdup_n_u8(28), k1 = vdup_n_u8(151), k2 = vdup_n_u8(77);
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const uint8x8x3_t p = vld3_u8(src + 3 * x);
    uint16x8_t s = vmull_u8(p.val[0], k0);
    s = vmlal_u8(s, p.val[1], k1);
    s = vmlal_u8(s, p.val[2], k2);
    vst1_u8(dst + x, vshrn_n_u16(s, 8));
  }
  // The number of pixels done, a multiple of 8. For 21 columns it returns 16, and the scalar loop
  // then does columns 16 to 20.
  return x;
}
#endif

// A size mismatch throws std::runtime_error, while a wrong type fails the assertion. `vector`
// selects the NEON rows; both paths give the same bytes because they use the same weights and
// shift.
void copyGrayChecked(const cv::Mat& image, cv::Mat& gray, bool vector) {
  if (gray.size() != image.size())
    throw std::runtime_error("gray.size() != image.size() in copyGray in utility.cpp");
  NYX_ASSERT_T(image.type() == CV_8UC3 && gray.type() == CV_8UC1,
               "image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3)) && gray.type() == "
               "(((0) & ((1 << 3) - 1)) + (((1)-1) << 3))",
               0x00000000);
  const int cols = image.cols;
  for (int y = 0; y < image.rows; ++y) {
    const std::uint8_t* src = image.ptr<std::uint8_t>(y);
    std::uint8_t* dst = gray.ptr<std::uint8_t>(y);
    int x = 0;
#if defined(LUMIVEX_TRACKERS_NEON)
    // Without NEON in the build, x stays 0 and the scalar loop converts the whole row.
    if (vector) x = grayRowNeon(src, dst, cols);
#endif
    grayRowScalar(src, dst, x, cols);
  }
#if defined(LUMIVEX_TRACKERS_NEON)
  // Reports the path once per image, not once per row. On builds without NEON the flag is ignored
  // and the portable path is always reported.
  nyx::utils::recordSimdPath(vector ? nyx::utils::SimdPath::Neon : nyx::utils::SimdPath::Portable);
#else
  (void)vector;
  nyx::utils::recordSimdPath(nyx::utils::SimdPath::Portable);
#endif
}

}  // namespace

void copyGray(const cv::Mat& image, cv::Mat& gray) { copyGrayChecked(image, gray, true); }

namespace detail {
void copyGrayPortable(const cv::Mat& image, cv::Mat& gray) { copyGrayChecked(image, gray, false); }
}  // namespace detail

cv::Mat getGray(const cv::Mat& image, bool forceCopy, cv::Size border) {
  // Returns the header of the input itself, so the caller's pixels are shared and no border is
  // added.
  if (image.type() == CV_8UC1 && !forceCopy) return image;
  NYX_ASSERT_T(border.width >= 0 && border.height >= 0, "border.width >= 0 && border.height >= 0",
               0x00000000);
  // The zeroed margins belong to the parent buffer. A caller can reach them through the returned
  // view, for example with adjustROI. For a 640 x 480 image and border (8, 8), the buffer is 656 x
  // 496 and the view starts at (8, 8).
  cv::Mat buffer = cv::Mat::zeros(image.rows + 2 * border.height, image.cols + 2 * border.width,
                                  CV_8UC1);
  cv::Mat result = buffer(cv::Rect(border.width, border.height, image.cols, image.rows));
  if (image.type() == CV_8UC1)
    image.copyTo(result);
  else
    copyGray(image, result);
  return result;
}

cv::Mat affineToHomogeneous(const cv::Mat& affine) {
  NYX_ASSERT_T(affine.type() == CV_32FC1 && affine.rows == 2 && affine.cols == 3,
               "affine.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) && affine.rows == 2 && "
               "affine.cols == 3",
               0x00000000);
  cv::Mat result(3, 3, CV_32F);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) result.at<float>(r, c) = affine.at<float>(r, c);
  result.at<float>(2, 0) = 0.f;
  result.at<float>(2, 1) = 0.f;
  result.at<float>(2, 2) = 1.f;
  return result;
}

// Disjoint or touching rectangles give width and height 0. The corner stays at the larger x and y
// rather than being reset.
cv::Rect intersectRects(const cv::Rect& a, const cv::Rect& b) {
  cv::Rect r;
  r.x = std::max(a.x, b.x);
  r.y = std::max(a.y, b.y);
  r.width = std::min(a.x + a.width, b.x + b.width) - r.x;
  r.height = std::min(a.y + a.height, b.y + b.height) - r.y;
  if (r.width <= 0 || r.height <= 0) {
    r.width = 0;
    r.height = 0;
  }
  return r;
}

// The bounding box of both rectangles. A zero-size rectangle still pulls the box toward its
// corner.
cv::Rect uniteRects(const cv::Rect& a, const cv::Rect& b) {
  cv::Rect r;
  r.x = std::min(a.x, b.x);
  r.y = std::min(a.y, b.y);
  r.width = std::max(a.x + a.width, b.x + b.width) - r.x;
  r.height = std::max(a.y + a.height, b.y + b.height) - r.y;
  return r;
}

// Changes the caller's rectangle and also returns the new value. A negative margin shrinks it.
cv::Rect inflateRect(cv::Rect& rect, int margin) {
  rect.x -= margin;
  rect.y -= margin;
  rect.width += 2 * margin;
  rect.height += 2 * margin;
  return rect;
}

namespace {
// Truncation toward zero to an unsigned 32-bit integer with the saturation
// written out: NaN and negative values give 0, values from 2^32 on the
// largest value.
inline std::uint8_t lowByteOfTruncated(float v) {
  // Also catches NaN, because every comparison with NaN is false.
  if (!(v > 0.f)) return 0;
  // Values of 2^32 and above would overflow the unsigned cast, so they are mapped to 0xff here.
  if (v >= 4294967296.f) return 0xff;
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xffu);
}
}  // namespace

void floatToByteMat(const cv::Mat& from, cv::Mat& to) {
  NYX_ASSERT_T(!from.empty() && from.depth() == CV_32F, "!from.empty() && from.depth() == 5",
               0x00000000);
  const int type = CV_MAKETYPE(CV_8U, from.channels());
  // Reuses the destination's buffer when its size and type already match.
  if (to.rows != from.rows || to.cols != from.cols || to.type() != type)
    to.create(from.rows, from.cols, type);
  int rows = from.rows;
  int elems = from.cols * from.channels();
  // When both matrices are continuous, the whole image is handled as one long row.
  if (from.isContinuous() && to.isContinuous()) {
    elems *= rows;
    rows = 1;
  }
  for (int y = 0; y < rows; ++y) {
    const float* src = from.ptr<float>(y);
    std::uint8_t* dst = to.ptr<std::uint8_t>(y);
    // For example, 300.7 truncates to 300 and keeps 300 & 0xff = 44, while -5 gives 0.
    for (int x = 0; x < elems; ++x) dst[x] = lowByteOfTruncated(src[x]);
  }
}

namespace {
inline float pointDistance(const cv::Point2f& a, const cv::Point2f& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
}
}  // namespace

void selectFarthestPoints(const std::vector<cv::Point2f>& candidates, int maxCount,
                          std::vector<cv::Point2f>& selected, float minDistance) {
  const std::size_t n = candidates.size();
  // 1e9 stands for "no selected point yet". With an empty `selected`, every distance ties and the
  // first candidate wins.
  std::vector<float> dist(n, 1e9f);
  std::vector<char> used(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (const cv::Point2f& s : selected) dist[i] = std::min(dist[i], pointDistance(candidates[i], s));
  // The comparison is done in long long so that a negative maxCount stops at once instead of
  // converting to a huge unsigned count.
  while (static_cast<long long>(selected.size()) < maxCount) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i)
      if (!used[i] && (best == n || dist[i] > dist[best])) best = i;
    // Stops when all candidates are used or the best remaining distance is below minDistance.
    // Candidates that coincide with points already in `selected` have distance 0.
    if (best == n || dist[best] < minDistance) break;
    selected.push_back(candidates[best]);
    used[best] = 1;
    // Only unused candidates need their distance to the nearest selected point lowered by the new
    // pick.
    for (std::size_t j = 0; j < n; ++j) {
      if (used[j]) continue;
      const float d = pointDistance(candidates[j], candidates[best]);
      if (d < dist[j]) dist[j] = d;
    }
  }
}

float getMainValue(const std::vector<float>& values, float fraction) {
  if (values.empty()) throw std::runtime_error("getMainValue got empty vector");
  const std::size_t n = values.size();
  float sum = 0.f;
  for (float v : values) sum += v;
  // Values are weighed by their distance from this plain mean, so a few outliers shift the mean
  // but fall out of the final average.
  const float mean = sum / static_cast<float>(n);
  // k = trunc(fraction * n), at least 1; a fraction above 1 takes every value.
  const float kf = fraction * static_cast<float>(n);
  std::size_t k;
  if (!(kf >= 1.f))
    k = 1;
  else if (kf >= static_cast<float>(n))
    k = n;
  else
    k = static_cast<std::size_t>(kf);
  std::vector<std::pair<float, float>> pairs(n);
  for (std::size_t i = 0; i < n; ++i) pairs[i] = {std::fabs(values[i] - mean), values[i]};
  // Puts the k pairs with the smallest distance first, with ties broken by value. For {1, 2, 3,
  // 10} and fraction 0.5: the mean is 4, k = 2, the kept values are 3 and 2, and the result is
  // 2.5.
  std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k - 1), pairs.end());
  float main = 0.f;
  for (std::size_t i = 0; i < k; ++i) main += pairs[i].second;
  return main / static_cast<float>(k);
}

void copyMat(const cv::Mat& src, cv::Mat& dst) {
  // Never reallocates, so views into a larger matrix keep pointing at the same memory.
  if (dst.size() != src.size() || dst.type() != src.type())
    throw std::runtime_error("copyMat got dst.size != src.size");
  const std::size_t rowBytes = static_cast<std::size_t>(src.cols) * src.elemSize();
  if (src.isContinuous() && dst.isContinuous()) {
    // memmove allows src and dst to overlap, for example two views of one buffer.
    if (rowBytes != 0 && src.rows > 0) std::memmove(dst.data, src.data, rowBytes * src.rows);
    return;
  }
  for (int y = 0; y < src.rows; ++y) std::memmove(dst.ptr(y), src.ptr(y), rowBytes);
}

cv::Mat drawValueBars(const std::vector<int>& values, int height) {
  NYX_ASSERT_T(height >= 1, "height >= 1", 0x00000000);
  // One column per value, with 20 extra black rows below the bars. An empty list gives a
  // zero-width image.
  cv::Mat image = cv::Mat::zeros(height + 20, static_cast<int>(values.size()), CV_8UC3);
  if (values.empty()) return image;
  const auto mm = std::minmax_element(values.begin(), values.end());
  const long long lo = *mm.first;
  // Adding 1 keeps every fraction below 1. Doing the arithmetic in long long avoids overflow
  // between INT_MIN and INT_MAX.
  const float range = static_cast<float>(static_cast<long long>(*mm.second) - lo + 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float fraction = static_cast<float>(values[i] - lo) / range;
    // For example, with values {0, 9} and height 11, the range is 10. Value 9 has fraction 0.9 and
    // its bar reaches row 1; value 0 is a single pixel at row 10.
    const int top = static_cast<int>((1.f - fraction) * static_cast<float>(height - 1));
    const int x = static_cast<int>(i);
    cv::line(image, cv::Point(x, height - 1), cv::Point(x, top), cv::Scalar(0, 0, 255), 1, cv::LINE_8);
  }
  return image;
}

void adaptStep(int direction, float& position, float& step, float minStep, float maxStep,
               float minPosition, float maxPosition) {
  if (direction == 0) return;
  // The same sign doubles the step. Otherwise the step is reversed and cut to 0.3 of its size. For
  // example, step 0.5 with direction -1 becomes -0.15 before clamping.
  const float s = static_cast<float>(direction) * step > 0.f ? step * 2.f : step * -0.3f;
  // A zero step can never grow again, because direction * 0 is never positive.
  if (s == 0.f) {
    step = 0.f;
  } else {
    // Clamps the magnitude to [minStep, maxStep] and then restores the sign. For example, -0.15
    // with minStep 0.2 becomes -0.2.
    const float magnitude = std::max(minStep, std::min(maxStep, std::fabs(s)));
    step = s > 0.f ? magnitude : -magnitude;
  }
  // The position is clamped after every step, so it never leaves [minPosition, maxPosition].
  position = std::max(minPosition, std::min(maxPosition, position + step));
}

cv::Mat normalizeLocalBrightness(const cv::Mat& src, int radius, int bias) {
  NYX_ASSERT_T(!src.empty() && src.depth() == CV_8U && radius >= 0,
               "!src.empty() && src.depth() == 0 && radius >= 0", 0x00000000);
  const int rows = src.rows, cols = src.cols, cn = src.channels();
  // Integral image of the per-pixel channel sums; 64-bit so large images do
  // not wrap.
  std::vector<std::int64_t> integral(static_cast<std::size_t>(rows + 1) * (cols + 1), 0);
  const std::size_t stride = static_cast<std::size_t>(cols) + 1;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* p = src.ptr<std::uint8_t>(y);
    std::int64_t rowSum = 0;
    for (int x = 0; x < cols; ++x) {
      for (int c = 0; c < cn; ++c) rowSum += p[x * cn + c];
      // rowSum is the prefix of the current row, so each entry adds the one above and holds the
      // sum of everything above and to the left.
      integral[(y + 1) * stride + x + 1] = integral[y * stride + x + 1] + rowSum;
    }
  }
  cv::Mat dst(rows, cols, src.type());
  for (int y = 0; y < rows; ++y) {
    // The window is clipped at the image edges, so n is smaller near the borders instead of being
    // padded.
    const int y0 = std::max(0, y - radius), y1 = std::min(rows, y + radius + 1);
    const std::uint8_t* p = src.ptr<std::uint8_t>(y);
    std::uint8_t* q = dst.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) {
      const int x0 = std::max(0, x - radius), x1 = std::min(cols, x + radius + 1);
      const std::int64_t n = static_cast<std::int64_t>(y1 - y0) * (x1 - x0) * cn;
      const std::int64_t s = integral[y1 * stride + x1] - integral[y0 * stride + x1] -
                             integral[y1 * stride + x0] + integral[y0 * stride + x0];
      const std::int64_t d = s + n * bias;
      // scale = 65536 / (mean + bias) in integer arithmetic. A window whose sum plus bias is 0
      // gives 0 for all its channels.
      const std::int64_t scale = d == 0 ? 0 : (n * 65536) / d;
      for (int c = 0; c < cn; ++c) {
        // v = 256 * pixel / (local mean + bias). For example, with bias 0, a pixel of 50 in a
        // window whose mean is 100 becomes 128, and a pixel at the mean clamps to 255. A negative
        // d clamps to 0.
        const std::int64_t v = (p[x * cn + c] * scale) >> 8;
        q[x * cn + c] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
  return dst;
}

namespace {
// One shared buffer and line queue for the whole process. Every access goes through `lock`.
struct TextState {
  std::mutex lock;
  char buffer[kTextBufferSize] = {0};
  std::deque<std::string> lines;
};
TextState& textState() {
  // A function-local static is created once, on first use, and its initialisation is thread-safe.
  static TextState state;
  return state;
}
}  // namespace

void writeTextBuffer(const std::string& text) {
  TextState& st = textState();
  std::lock_guard<std::mutex> guard(st.lock);
  // Keeps at least one byte for the terminating zero, so longer text is cut.
  const std::size_t n = std::min(text.size(), kTextBufferSize - 1);
  std::memcpy(st.buffer, text.data(), n);
  st.buffer[n] = '\0';
}

void appendTextLines() {
  TextState& st = textState();
  std::lock_guard<std::mutex> guard(st.lock);
  std::string line;
  for (std::size_t i = 0;; ++i) {
    // Reading past the buffer's end acts as a terminator, so the loop ends even without a zero.
    const char ch = i < kTextBufferSize ? st.buffer[i] : '\0';
    if (ch == '\0' || ch == '\n') {
      if (!line.empty()) st.lines.push_back(line);
      line.clear();
      if (ch == '\0') break;
    } else if (ch == ' ') {
      // Runs of spaces collapse to one.
      if (line.empty() || line.back() != ' ') line += ' ';
    } else if (ch == '\t') {
      // A tab pads the line to the next multiple of three characters, always at least one. For
      // example, "ab\t" becomes "ab " and "abc\t" becomes "abc" followed by three spaces.
      do {
        line += ' ';
      } while (line.size() % 3 != 0);
    } else {
      line += ch;
    }
  }
  while (st.lines.size() > kMaxTextLines) st.lines.pop_front();
}

std::vector<std::string> textLines() {
  TextState& st = textState();
  std::lock_guard<std::mutex> guard(st.lock);
  // Returns a copy, so callers can read it without holding the lock.
  return std::vector<std::string>(st.lines.begin(), st.lines.end());
}

void rethrowAsTrackerError(const std::exception& caught) {
  throw nyx::utils::rassert::Error(0, std::string("Error 'bj") + caught.what() + "', error code: 0x00000000.");
}

std::int64_t monotonicNanoseconds() {
  // The steady clock's epoch is unspecified, so only differences between two calls carry meaning.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const cv::TermCriteria& headFlowCriteria() {
  // Built on first call and shared by all later callers.
  static const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
  return criteria;
}

}  // namespace facetrackerscommon
