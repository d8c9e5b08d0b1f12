#pragma once
// Operations on head transforms (3x3 single-precision matrices mapping a
// head's unit square onto the image) and on motions (image to image):
// deep float copies, making one from a rectangle, applying, shifting,
// blending, carrying a detection across frames, and the adjustment that turns
// a head about its centre and scales it along its own axes.
#include <opencv2/core.hpp>

namespace facetrackerscommon {

// Width and height factors of the face inside a detector's rectangle, and
// their single-precision inverses.
constexpr float kFaceWidthFactor = 0.76f;
constexpr float kFaceHeightFactor = 0.95f;
constexpr float kFaceWidthInverse = 1.3157895f;
constexpr float kFaceHeightInverse = 1.0526316f;

cv::Mat cloneAsFloat(const cv::Mat& source);
void assignCloneAsFloat(cv::Mat& target, const cv::Mat& source);
cv::Mat identityTransform();
cv::Mat transformFromRect(const cv::Rect& rect);
// transform = motion * transform.
void applyMotion(cv::Mat& transform, const cv::Mat& motion);
void shiftTransform(cv::Mat& transform, float dx, float dy);
cv::Mat blendTransforms(const cv::Mat& first, const cv::Mat& second, float a, float b);
// current * base^-1 * detection.
cv::Mat transferTransform(const cv::Mat& base, const cv::Mat& current, const cv::Mat& detection);
// The motion that scales the head by (sx, sy) along its own axes about its
// centre, turns it by angle (radians) about that centre and shifts it.
cv::Mat headAdjustment(const cv::Mat& transform, float angle, float dx, float dy, float sx, float sy);
void shrinkToFace(cv::Mat& transform, float angle);
void growFromFace(cv::Mat& transform);
void drawTransformQuad(const cv::Mat& transform, cv::Mat& image, const cv::Scalar& colour, int thickness);

}  // namespace facetrackerscommon
