// The head tracker's colour-pattern, hybrid and hybrid Kalman routines, and
// the colour-pattern motion step they share.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "trackers/color_pattern_search.hpp"
#include "trackers/feature_points.hpp"
#include "trackers/head_geometry.hpp"
#include "trackers/head_tracker.hpp"
#include "trackers/head_transform.hpp"
#include "trackers/utility.hpp"
#include "trackers/weighted_optical_flow.hpp"
#include "utils/error.hpp"

namespace korrintracker {

using namespace facetrackerscommon;

namespace {

// Returns 8-bit three-channel frames unchanged, sharing their data. Single-channel frames are
// first brought to 8-bit depth by convertTo, which saturates rather than rescales, and are then
// replicated into three channels.
cv::Mat asColour(const cv::Mat& frame) {
  if (frame.type() == CV_8UC3) return frame;
  cv::Mat converted;
  if (frame.channels() == 1) {
    cv::Mat bytes;
    frame.convertTo(bytes, CV_8U);
    cv::cvtColor(bytes, converted, cv::COLOR_GRAY2BGR);
  } else {
    frame.convertTo(converted, CV_8UC3);
  }
  return converted;
}

// Maps full-image coordinates into a crop resized by s: x' = s·(x − crop.x), and likewise for y.
// With crop.x = 100 and s = 0.5, image x = 140 lands at 20.
cv::Mat cropTransform(const cv::Rect& crop, float s) {
  return (cv::Mat_<float>(3, 3) << s, 0.f, -static_cast<float>(crop.x) * s, 0.f, s, -static_cast<float>(crop.y) * s,
          0.f, 0.f, 1.f);
}

cv::Mat inverseOf(const cv::Mat& m) {
  cv::Mat inverse;
  cv::invert(cloneAsFloat(m), inverse, cv::DECOMP_LU);
  return inverse;
}

// The output size is the crop's size times s, rounded and kept at least one pixel, so a 90x30 crop
// at s = 0.01 becomes 1x1 rather than empty.
cv::Mat scaledCrop(const cv::Mat& image, const cv::Rect& crop, float s) {
  const cv::Size size(std::max(1, cvRound(crop.width * s)), std::max(1, cvRound(crop.height * s)));
  cv::Mat out;
  cv::resize(image(crop), out, size, 0, 0, cv::INTER_LINEAR);
  return out;
}

// Expands the rectangle by by pixels on every side. The result can reach past the frame, so
// callers intersect it with frameRect.
cv::Rect grown(const cv::Rect& r, int by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

cv::Rect frameRect(const cv::Mat& frame) { return {0, 0, frame.cols, frame.rows}; }

// True only for a non-empty rectangle; an intersection that misses the frame has zero width or
// height.
bool positive(const cv::Rect& r) { return r.width > 0 && r.height > 0; }

// Asserts that crop lies wholly inside image; first only selects which set of messages is
// reported.
void checkCrop(const cv::Rect& crop, const cv::Mat& image, bool first) {
  if (first) {
    NYX_ASSERT_T(crop.x >= 0, "cropFirst.x >= 0", 0x00000000);
    NYX_ASSERT_T(crop.y >= 0, "cropFirst.y >= 0", 0x00000000);
    NYX_ASSERT_T(crop.width > 0, "cropFirst.width > 0", 0x00000000);
    NYX_ASSERT_T(crop.height > 0, "cropFirst.height > 0", 0x00000000);
    NYX_ASSERT_T(crop.x + crop.width - 1 < image.cols, "cropFirst.x + cropFirst.width - 1 < inputFirst.cols",
                 0x00000000);
    NYX_ASSERT_T(crop.y + crop.height - 1 < image.rows, "cropFirst.y + cropFirst.height - 1 < inputFirst.rows",
                 0x00000000);
  } else {
    NYX_ASSERT_T(crop.x >= 0, "cropSecond.x >= 0", 0x00000000);
    NYX_ASSERT_T(crop.y >= 0, "cropSecond.y >= 0", 0x00000000);
    NYX_ASSERT_T(crop.width > 0, "cropSecond.width > 0", 0x00000000);
    NYX_ASSERT_T(crop.height > 0, "cropSecond.height > 0", 0x00000000);
    NYX_ASSERT_T(crop.x + crop.width - 1 < image.cols, "cropSecond.x + cropSecond.width - 1 < inputSecond.cols",
                 0x00000000);
    NYX_ASSERT_T(crop.y + crop.height - 1 < image.rows, "cropSecond.y + cropSecond.height - 1 < inputSecond.rows",
                 0x00000000);
  }
}

void checkSquare(const cv::Mat& m) { NYX_ASSERT_T(m.rows == 3 && m.cols == 3, "src.rows == 3 && src.cols == 3", 0x00000000); }

// Outlines the head's quadrilateral, joining the last corner back to the first, then draws its
// ellipse.
void drawHead(cv::Mat& debug, const cv::Mat& position, const cv::Scalar& colour, int thickness) {
  const std::vector<cv::Point2f> corners = headCorners(position);
  for (std::size_t k = 0; k < corners.size(); ++k)
    cv::line(debug, corners[k], corners[(k + 1) % corners.size()], colour, thickness, cv::LINE_8);
  cv::ellipse(debug, headRotatedRect(position), colour, thickness, cv::LINE_8);
}

}  // namespace

// Finds how a head's colour pattern moved from the first image to the second and returns a 3x3
// float motion in second-image coordinates. When wholeFirst is false, both inputs are frames that
// are cropped and scaled by scale. When it is true, inputFirst is used as it is and position is in
// its coordinates. mask must be CV_8UC1 and at least as large as the first scaled image.
cv::Mat estimateColorPatternMotion(const cv::Mat& position, const cv::Mat& inputFirst, bool wholeFirst,
                                   const cv::Mat& inputSecond, cv::Mat& mask, const cv::Rect& cropFirst,
                                   const cv::Rect& cropSecond, const cv::Rect& search, double angle, float scale,
                                   int p1, int p2, int p3, int p4, bool s1, bool s2, bool s3, bool s4, float* score) {
  const float s = scale;
  if (!wholeFirst) checkCrop(cropFirst, inputFirst, true);
  const cv::Mat F1 = wholeFirst ? inputFirst : scaledCrop(inputFirst, cropFirst, s);
  NYX_ASSERT(mask.type() == CV_8UC1 && F1.cols <= mask.cols && F1.rows <= mask.rows, 0x00000000);
  // MV is a view into the caller's mask, so the ellipse drawn here lands in that buffer, and the
  // next call overwrites it.
  cv::Mat MV = mask(cv::Rect(0, 0, F1.cols, F1.rows));
  checkCrop(cropSecond, inputSecond, false);
  const cv::Mat F2 = scaledCrop(inputSecond, cropSecond, s);
  const cv::Mat M1 = wholeFirst ? cv::Mat::eye(3, 3, CV_32F) : cropTransform(cropFirst, s);
  const cv::Mat M2 = cropTransform(cropSecond, s);
  cv::Mat P = cloneAsFloat(position);
  // Brings the head into the scaled first crop's coordinates so its ellipse can be drawn on MV.
  if (!wholeFirst) P = M1 * P;
  // The head's own ellipse only: drawings of earlier heads are cleared.
  MV.setTo(0);
  const cv::RotatedRect rr = headRotatedRect(P);
  cv::ellipse(MV, rr, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  const cv::Point centre(cvRound(rr.center.x), cvRound(rr.center.y));
  // The search window's top-left relative to the second crop, scaled and truncated toward zero.
  // For example, search.x = 80, cropSecond.x = 100 and s = 0.5 give −10.
  const cv::Point offset(static_cast<int>((search.x - cropSecond.x) * s), static_cast<int>((search.y - cropSecond.y) * s));
  const cv::Size size(static_cast<int>(search.width * s + 2), static_cast<int>(search.height * s + 2));
  const cv::Mat A = findColorPattern(F1, MV, centre, F2, offset, size, p1, p2, wholeFirst ? angle : 0.0, p3, p4, s1,
                                     s2, s3, s4, score);
  cv::Mat A3 = cv::Mat::eye(3, 3, CV_32F);
  // findColorPattern's result is taken as six values and laid into the top two rows of an
  // identity, giving a homogeneous affine.
  cloneAsFloat(A.reshape(1, 2)).copyTo(A3(cv::Rect(0, 0, 3, 2)));
  // With a frame as first input, the product runs image → first crop → matched second crop →
  // image. With a pattern image, a turn by −angle about the head's centre replaces M1, so the
  // result maps pattern points onto the second frame.
  const cv::Mat right = wholeFirst ? headAdjustment(P, static_cast<float>(-angle), 0, 0, 1, 1) : M1;
  cv::Mat result = inverseOf(M2) * A3 * cloneAsFloat(right);
  return cloneAsFloat(result);
}

// Marks a pixel 255 when both recorded points nearest to it are invisible, and 0 otherwise, by a
// brute-force search over every point for each pixel. With a single point the second distance
// stays infinite and counts as visible, so the map is all zero. On equal distances, the point met
// first stays nearest.
cv::Mat occlusionMapFromPoints(const std::vector<OcclusionRecord>& points, cv::Size size) {
  NYX_ASSERT(!points.empty(), 0x00000000);
  cv::Mat map(size, CV_8UC1);
  for (int r = 0; r < size.height; ++r) {
    std::uint8_t* row = map.ptr<std::uint8_t>(r);
    for (int c = 0; c < size.width; ++c) {
      double nearest = INFINITY, second = INFINITY;
      bool nearestVisible = true, secondVisible = true;
      for (const OcclusionRecord& p : points) {
        const float dx = p.point.x - static_cast<float>(c), dy = p.point.y - static_cast<float>(r);
        const double d = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
        if (d < nearest) {
          second = nearest;
          secondVisible = nearestVisible;
          nearest = d;
          nearestVisible = p.visible != 0;
        } else if (d < second) {
          second = d;
          secondVisible = p.visible != 0;
        }
      }
      row[c] = (!nearestVisible && !secondVisible) ? 255 : 0;
    }
  }
  return map;
}

// Tracks heads by colour pattern only. Each head gets a coarse match, then a finer one when enough
// of it lies in the frame. Frames are first turned into 8-bit colour, and heads flagged lost are
// handed to eraseFlaggedHeads after the loop.
void HeadTracker::trackHeads_colorPattern(const cv::Mat& previousIn, const cv::Mat& currentIn,
                                          std::vector<FaceHead>& list, cv::Mat*) {
  if (list.empty()) return;
  const cv::Mat previous = asColour(previousIn), current = asColour(currentIn);
  std::vector<bool> lost(list.size(), false);
  // A single mask buffer is shared by every call below, and each call clears and redraws it.
  // Scales are capped at 1, so each scaled crop of previous fits in this previous-sized mask.
  cv::Mat mask = cv::Mat::zeros(previous.size(), CV_8UC1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    FaceHead& head = list[i];
    const cv::RotatedRect rr = headRotatedRect(head.transform);
    // m is the ellipse's longer side and sets the margin and scales; m = 160 gives a coarse scale
    // of 40/160 = 0.25 and a fine one of 0.5.
    const float m = std::max(rr.size.width, rr.size.height);
    const int margin = static_cast<int>(m * patternMarginScale);
    const cv::Rect R0 = grown(headBoundingRect(head.transform), 5) & frameRect(previous);
    const cv::Rect R1 = headRect(head, margin, true, false) & frameRect(current);
    // A head that has left the previous frame has nothing to learn from.
    if (static_cast<long long>(R1.width) * R1.height < 400 || !positive(R0)) {
      lost[i] = true;
      continue;
    }
    const cv::Rect R2 = headRect(head, margin, true, true);
    const cv::Mat T1 = estimateColorPatternMotion(head.transform, previous, false, current, mask, R0, R1, R2, 0,
                                                  std::min(1.0f, 40.0f / m), 20, 60, 200, 10, true, true, true, true,
                                                  nullptr);
    // The coarse motion is applied at once, so R3 and R4 are placed around the moved head.
    head.transform = T1 * cloneAsFloat(head.transform);
    head.lastMotion = T1;
    const cv::Rect R3 = headRect(head, 30, false, false) & frameRect(current);
    // Windows under 1600 pixels (40x40) keep only the coarse result.
    if (static_cast<long long>(R3.width) * R3.height < 1600) continue;
    const cv::Rect R4 = headRect(head, 30, false, true);
    const cv::Mat T2 = estimateColorPatternMotion(head.transform, previous, false, current, mask, R0, R3, R4, 0,
                                                  std::min(1.0f, 80.0f / m), 20, 60, 200, 20, true, true, true, false,
                                                  nullptr);
    // T2 replaces T1 instead of stacking on it: T1⁻¹ takes the head back to its starting position
    // before T2 is applied.
    head.transform = (T2 * inverseOf(head.lastMotion)) * head.transform;
    head.lastMotion = T2;
  }
  eraseFlaggedHeads(list, lost, false);
}

// Tracks heads by a hybrid method. A colour-pattern match predicts each head's position, and
// optical flow on crops scaled so the head is about 50 pixels refines it. The colour motion alone
// is kept when flow fails, and the head is flagged lost when its crops leave the frame or both
// methods fail. Frames must be CV_8UC3 and of equal size, or std::runtime_error is thrown.
void HeadTracker::trackHeads_hybrid(const cv::Mat& previous, const cv::Mat& current, std::vector<FaceHead>& list,
                                    cv::Mat* debug) {
  if (list.empty()) return;
  if (previous.rows != current.rows || previous.cols != current.cols)
    throw std::runtime_error("HeadTracker::trackHeads_hybrid got images of different sizes");
  if (previous.type() != CV_8UC3 || current.type() != CV_8UC3)
    throw std::runtime_error("HeadTracker::trackHeads_hybrid got not CV_8UC3 image");
  std::vector<bool> lost(list.size(), false);
  cv::Mat mask = cv::Mat::zeros(previous.size(), CV_8UC1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    FaceHead& head = list[i];
    const cv::RotatedRect rr = headRotatedRect(head.transform);
    // t scales the longer side e to at most 50 pixels, and u is a 7-pixel margin at that scale
    // expressed in full-size pixels: e = 200 gives t = 0.25 and u = 28.
    const float e = std::max(rr.size.width, rr.size.height);
    const float t = std::min(1.0f, 50.0f / e);
    const int u = static_cast<int>(7.0f / t);
    const cv::Rect R0 = grown(headBoundingRect(head.transform), u) & frameRect(previous);
    if (!positive(R0)) {
      lost[i] = true;
      continue;
    }
    const int margin = static_cast<int>(e * patternMarginScale);
    const cv::Rect R1 = headRect(head, margin, true, false) & frameRect(current);
    cv::Mat M;
    bool colourOK = false;
    // The colour pass needs a window larger than 156 pixels (13x13 = 169 passes) and runs at half
    // the flow scale, 25/e.
    if (positive(R1) && static_cast<long long>(R1.width) * R1.height > 156) {
      const cv::Rect R2 = headRect(head, margin, true, true);
      M = estimateColorPatternMotion(head.transform, previous, false, current, mask, R0, R1, R2, 0,
                                     std::min(1.0f, 25.0f / e), 20, 30, 1000000, 9, false, false, true, true, nullptr);
      colourOK = !M.empty();
    }
    if (colourOK && debug)
      cv::ellipse(*debug, headRotatedRect(M * cloneAsFloat(head.transform)), cv::Scalar(0, 255, 255), 2);
    const cv::Mat P = colourOK ? cv::Mat(M * cloneAsFloat(head.transform)) : cloneAsFloat(head.transform);
    // The current-frame crop gets 10 more scaled pixels of margin than R0: with t = 0.25, u2 = 28
    // + 40 = 68.
    const int u2 = static_cast<int>(static_cast<float>(u) + 10.0f / t);
    const cv::Rect R3 = grown(headBoundingRect(P), u2) & frameRect(current);
    if (!positive(R3)) {
      lost[i] = true;
      continue;
    }
    cv::Mat K0, K1;
    cv::resize(previous(R0), K0, cv::Size(), t, t, cv::INTER_LINEAR);
    cv::resize(current(R3), K1, cv::Size(), t, t, cv::INTER_LINEAR);
    // S0 and S1 take frame points into K0 and K1. G is the prediction in K1, and head.transform
    // moves into K0, so trackWithPoints works entirely in the scaled crops.
    const cv::Mat S0 = cropTransform(R0, t), S1 = cropTransform(R3, t);
    const cv::Mat G = S1 * P;
    head.transform = S0 * cloneAsFloat(head.transform);
    const cv::Mat B = head.transform.clone();
    bool flowOK = false;
    std::vector<cv::Point2f> F;
    getFeatures(head, K0, F);
    if (F.size() >= static_cast<std::size_t>(FaceHead::minTrackPoints)) {
      // Each feature's start guess in K1 is carried through the head's unit square, out of K0 via
      // B and into K1 via the prediction G.
      std::vector<cv::Point2f> next = headToImage(G, imageToHead(B, F));
      std::vector<unsigned char> status;
      calcWeightedOpticalFlowPyrLK(K0, K1, std::vector<cv::Mat>{head.transform.clone()}, F, next, status,
                                   cv::noArray(), cv::Size(13, 13), 1, headFlowCriteria(), 4, 1e-4);
      std::vector<cv::Point2f> first, second;
      for (std::size_t k = 0; k < F.size(); ++k)
        if (status[k] != 0) {
          first.push_back(F[k]);
          second.push_back(next[k]);
        }
      if (first.size() >= static_cast<std::size_t>(FaceHead::minTrackPoints))
        flowOK = head.trackWithPoints(first, second, debug, nullptr);
    }
    // After a successful flow pass the head lies in K1 coordinates, and S1⁻¹ returns it to the
    // frame. lastMotion, a K0-to-K1 motion, becomes frame-to-frame as S1⁻¹·motion·S0.
    if (flowOK) {
      const cv::Mat S1inv = inverseOf(S1);
      head.transform = S1inv * head.transform;
      head.lastMotion = S1inv * cloneAsFloat(head.lastMotion) * S0;
    } else if (colourOK) {
      // S0⁻¹ undoes the move into K0 before the colour motion M is applied.
      head.transform = M * (inverseOf(S0) * head.transform);
      head.lastMotion = M;
    } else {
      lost[i] = true;
    }
  }
  eraseFlaggedHeads(list, lost, false);
}

// Tracks heads by a hybrid method against a per-head KalmanPattern, created from the previous
// frame on first use. Each head is matched to the current frame by colour pattern and by optical
// flow from that pattern, with flow preferred. The chosen motion is kept only if the pattern's
// update reports no occlusion. No head is removed here; failure raises untrackedFrames. Any
// std::exception is passed to rethrowAsTrackerError.
void HeadTracker::trackHeads_hybridKalman(const cv::Mat& previous, const cv::Mat& current,
                                          std::vector<FaceHead>& list, cv::Mat* debug) {
  if (list.empty()) return;
  try {
    if (previous.rows != current.rows || previous.cols != current.cols)
      throw std::runtime_error("HeadTracker::trackHeads_hybridKalman got images of different sizes");
    if (previous.type() != CV_8UC3 || current.type() != CV_8UC3)
      throw std::runtime_error("HeadTracker::trackHeads_hybridKalman got not CV_8UC3 image");
    constexpr float kBorder = 2.0f;
    for (FaceHead& head : list) {
      const cv::RotatedRect rr = headRotatedRect(head.transform);
      const float e = std::max(rr.size.width, rr.size.height);
      // PS is the ellipse scaled so its longer side is 50: a 200x150 ellipse gives 50x37.5.
      const cv::Size2f PS(rr.size.width * 50.0f / e, rr.size.height * 50.0f / e);
      // Q·transform places the head inside the pattern image; it is used for the mask ellipse here
      // and as H below.
      const cv::Mat Q(headNormalizingTransform(head.transform, PS, kBorder));
      if (!head.kalman) {
        const cv::Mat I0 = cutNormalizedHead(head.transform, previous, PS, cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                                             cv::Scalar(0), cv::Size(0, 0), kBorder);
        cv::Mat M0 = cv::Mat::zeros(I0.size(), CV_8UC1);
        cv::ellipse(M0, headRotatedRect(Q * cloneAsFloat(head.transform)), cv::Scalar(255), cv::FILLED, cv::LINE_8);
        head.kalman = cv::makePtr<KalmanPattern>(I0, M0, 11, 3, 30, 100, 10, 2, 0.9545f, 0.5f);
      }
      const cv::Mat patternMap = head.kalman->patternImage().clone();
      NYX_ASSERT(patternMap.cols > 0 && patternMap.rows > 0, 0x00000000);
      const cv::Mat H = Q * cloneAsFloat(head.transform);
      cv::Mat MK = cv::Mat::zeros(patternMap.size(), CV_8UC1);
      std::vector<cv::Mat> pyramid;
      buildOpticalFlowPyramid(patternMap, pyramid, cv::Size(13, 13), 1, cv::BORDER_REFLECT_101, true);

      bool colourOK = false;
      cv::Mat C;
      const int margin = static_cast<int>(e * patternMarginScale);
      const cv::Rect R1 = headRect(head, margin, true, false) & frameRect(current);
      if (positive(R1)) {
        const cv::Rect R2 = headRect(head, margin, true, true);
        cv::Mat half;
        if (pyramid.size() >= 2)
          half = pyramid[1];
        else
          cv::resize(patternMap, half, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
        // H2 halves H to match the half-size image half.
        const cv::Mat H2 = (cv::Mat_<float>(3, 3) << 0.5f, 0.f, 0.f, 0.f, 0.5f, 0.f, 0.f, 0.f, 1.f) * H;
        // s starts far above the acceptance bound of 25, so the colour match is rejected unless
        // findColorPattern writes a lower score.
        float s = 1e20f;
        const cv::Mat E = estimateColorPatternMotion(H2, asColour(half), true, current, MK, cv::Rect(), R1, R2,
                                                     -(rr.angle * CV_PI / 180.0), 25.0f / e, 20, 30, 1000000, 9, false,
                                                     false, true, true, &s);
        colourOK = !E.empty() && s < 25.0f;
        // C is a frame-to-frame motion: T⁻¹ takes the old frame into the head's unit square, H2
        // takes it into the half pattern, and E takes it onto the current frame.
        if (colourOK) C = E * H2 * inverseOf(head.transform);
      }
      if (colourOK && debug) drawHead(*debug, C * cloneAsFloat(head.transform), cv::Scalar(0, 255, 255), 1);

      bool flowOK = false;
      cv::Mat L;
      std::vector<OcclusionRecord> records;
      const cv::Mat P = colourOK ? cv::Mat(C * cloneAsFloat(head.transform)) : cloneAsFloat(head.transform);
      // J is the current frame cut at the predicted head P at the pattern's normalised size; G
      // places P in J's coordinates.
      const cv::Mat J = cutNormalizedHead(P, current, PS, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0),
                                          cv::Size(0, 0), kBorder);
      const cv::Mat QP(headNormalizingTransform(P, PS, kBorder));
      const cv::Mat G = QP * P;
      std::vector<cv::Point2f> features;
      {
        // getFeatures reads head.transform, so it is pointed at the pattern for the call and
        // restored afterwards.
        const cv::Mat saved = head.transform;
        head.transform = H;
        getFeatures(head, patternMap, features);
        head.transform = saved;
      }
      if (features.size() >= static_cast<std::size_t>(FaceHead::minTrackPoints)) {
        std::vector<cv::Point2f> next = headToImage(G, imageToHead(H, features));
        std::vector<unsigned char> status;
        calcWeightedOpticalFlowPyrLK(pyramid, J, std::vector<cv::Mat>{H.clone()}, features, next, status,
                                     cv::noArray(), cv::Size(13, 13), 1, headFlowCriteria(), 4, 1e-4);
        std::vector<cv::Point2f> first, second;
        for (std::size_t k = 0; k < features.size(); ++k) {
          // records keeps every feature, in feature order, with its flow status as visibility.
          records.push_back({features[k], static_cast<std::uint8_t>(status[k] != 0)});
          if (status[k] != 0) {
            first.push_back(features[k]);
            second.push_back(next[k]);
          }
        }
        if (first.size() >= static_cast<std::size_t>(FaceHead::minTrackPoints)) {
          checkSquare(head.lastMotion);
          const cv::Mat savedPosition = head.transform, savedMotion = head.lastMotion;
          // trackWithPoints runs in pattern-to-J coordinates. The position and motion are saved
          // first and restored once its motion F is read.
          head.transform = H.clone();
          std::vector<bool> goodPoints;
          flowOK = head.trackWithPoints(first, second, debug, &goodPoints);
          NYX_ASSERT_T(goodPoints.size() == first.size(), "goodPoints.size() == featuresOnPatternMap.size()",
                       0x00000000);
          std::size_t j = 0;
          // goodPoints holds one entry per kept point in the order first was filled, so j advances
          // only on visible records.
          for (OcclusionRecord& r : records) {
            if (!r.visible) continue;
            NYX_ASSERT(j < goodPoints.size(), 0x00000000);
            r.visible = goodPoints[j++] ? 1 : 0;
          }
          const cv::Mat F = cloneAsFloat(head.lastMotion);
          checkSquare(F);
          head.transform = savedPosition;
          head.lastMotion = savedMotion;
          // L = QP⁻¹·F·Q takes a frame point into the pattern, moves it by the flow into J, and
          // maps it back out to the frame.
          L = inverseOf(QP) * F * Q;
        }
      }
      if (flowOK && debug) drawHead(*debug, L * cloneAsFloat(head.transform), cv::Scalar(0, 0, 255), 1);

      cv::Mat M;
      if (flowOK)
        M = L;
      else if (colourOK)
        M = C;
      bool counted = true;
      if (!M.empty()) {
        head.transform = M * cloneAsFloat(head.transform);
        head.lastMotion = M;
        const cv::Mat O = cutNormalizedHead(head.transform, current, PS, cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                                            cv::Scalar(0), head.kalman->patternSize(), kBorder);
        cv::Mat Z;
        // Z is built only when flow succeeded with enough records; otherwise an empty Mat is
        // passed.
        if (flowOK && records.size() >= static_cast<std::size_t>(FaceHead::minTrackPoints))
          Z = occlusionMapFromPoints(records, patternMap.size());
        bool occluded = false;
        head.kalman->update(O, Z, nullptr, &occluded);
        if (!occluded) {
          head.untrackedFrames = 0;
          counted = false;
        } else {
          // An occluded update undoes the motion on the position, while lastMotion keeps M.
          head.transform = inverseOf(M) * head.transform;
        }
      }
      if (counted) {
        // untrackedSince, in seconds from monotonicNanoseconds, is set on the first untracked
        // frame of a run and kept while untrackedFrames grows.
        if (head.untrackedFrames == 0) head.untrackedSince = static_cast<double>(monotonicNanoseconds()) / 1e9;
        ++head.untrackedFrames;
      }
    }
  } catch (const std::exception& e) {
    rethrowAsTrackerError(e);
  }
}

}  // namespace korrintracker
