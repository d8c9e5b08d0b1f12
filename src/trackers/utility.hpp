#pragma once
// Small operations shared by the face trackers: grey conversion of colour
// patches, matrix extension, integer-rectangle arithmetic, float to byte
// images, greedy farthest-point choice, a robust main value of a list, and a
// few display helpers.
#include <cstdint>
#include <exception>
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace facetrackerscommon {

// gray = (28 * blue + 151 * green + 77 * red) >> 8 for every pixel of an
// 8-bit three-channel image; gray must have the image's size.
void copyGray(const cv::Mat& image, cv::Mat& gray);

// The grey form of an 8-bit one- or three-channel image. A one-channel image
// is returned itself unless forceCopy is set; otherwise the result lies in a
// zeroed buffer with `border` columns and rows around it.
cv::Mat getGray(const cv::Mat& image, bool forceCopy, cv::Size border);

// A 3 x 3 single-precision matrix whose first rows are the given 2 x 3 one and
// whose last row is (0, 0, 1).
cv::Mat affineToHomogeneous(const cv::Mat& affine);

cv::Rect intersectRects(const cv::Rect& a, const cv::Rect& b);
cv::Rect uniteRects(const cv::Rect& a, const cv::Rect& b);
cv::Rect inflateRect(cv::Rect& rect, int margin);

// Every element becomes the low 8 bits of its value truncated to an unsigned
// 32-bit integer (negative values and NaN give 0, values from 2^32 on the
// largest such integer).
void floatToByteMat(const cv::Mat& from, cv::Mat& to);

// Greedily appends to `selected` the candidates farthest from everything
// selected so far, until it holds maxCount points or the farthest remaining
// candidate is nearer than minDistance.
void selectFarthestPoints(const std::vector<cv::Point2f>& candidates, int maxCount,
                          std::vector<cv::Point2f>& selected, float minDistance);

// The mean of the fraction of the values closest to the plain mean.
float getMainValue(const std::vector<float>& values, float fraction);

// Copies src's bytes into dst's existing buffer of the same size and type.
void copyMat(const cv::Mat& src, cv::Mat& dst);

// One red bar per value, scaled between the smallest and the largest value.
cv::Mat drawValueBars(const std::vector<int>& values, int height);

// One step of a one-dimensional search that doubles its step while it keeps
// its direction and reverses and shortens it otherwise.
void adaptStep(int direction, float& position, float& step, float minStep, float maxStep,
               float minPosition, float maxPosition);

// Each pixel divided by its local mean (plus bias) and scaled by 256.
cv::Mat normalizeLocalBrightness(const cv::Mat& src, int radius, int bias);

// The process-wide text buffer (1000 bytes with its terminating zero) and the
// queue of at most 8 lines that appendTextLines fills from it.
constexpr std::size_t kTextBufferSize = 1000;
constexpr std::size_t kMaxTextLines = 8;
// Replaces the buffer's text (cut to 999 bytes).
void writeTextBuffer(const std::string& text);
// Splits the buffer's text into lines and appends the non-empty ones to the
// queue, keeping the newest eight.
void appendTextLines();
// A copy of the queue, oldest line first.
std::vector<std::string> textLines();

// Raises the library error with code 0 whose message wraps the caught one:
// "Error 'bj<message>', error code: 0x00000000.".
[[noreturn]] void rethrowAsTrackerError(const std::exception& caught);

// Nanoseconds of the monotonic clock.
std::int64_t monotonicNanoseconds();

// The pyramid Lucas-Kanade termination of the head tracker's routines: 30
// iterations or a step below 0.01, created once per process.
const cv::TermCriteria& headFlowCriteria();

namespace detail {
// The portable twin of copyGray's vector rows.
void copyGrayPortable(const cv::Mat& image, cv::Mat& gray);
}  // namespace detail

}  // namespace facetrackerscommon
