#pragma once
// Geometry of LBF shapes (ordered lists of 2D points): bounding boxes,
// normalising and placing shapes, eye centres, the face rectangle made from
// two eye points, and the helpers that prepare training samples.

#include <vector>

#include <opencv2/core.hpp>

namespace nyx {
namespace fitter {

struct LbfParams;

using LbfShape = std::vector<cv::Point2f>;

struct ShapeBox {
  double min_x, max_x, min_y, max_y;
};

// Fails on an empty shape.
ShapeBox shapeBoundingBox(const LbfShape& shape);
// The shape scaled into the unit square (double arithmetic). A shape of zero
// width or height fails with 0x5e0b7a93.
LbfShape normalizeShapeToBoundingBox(const LbfShape& shape);
// The shape stretched so that its bounding box fills box (zero extent fails
// with 0x5e0b7a93).
LbfShape placeShapeInBox(const LbfShape& shape, const cv::Rect2f& box);
cv::Rect2f squareBoxOfShape(const LbfShape& shape);
// The two eye centres by point count (68, 51, 31, 48, 37, 29, 19); any other
// count fails with 0x2d9c41e6.
void eyeCentres(const LbfShape& shape, cv::Point2f& eye1, cv::Point2f& eye2);
cv::Rect2f squareAroundRect(int imageWidth, int imageHeight, double x, double y, double width,
                            double height);
// Face rectangle from two eye points by the mean shape of params.
cv::RotatedRect rotatedRectByEyes(const LbfParams& params, const cv::Point2f& eye1,
                                  const cv::Point2f& eye2, int imageWidth, int imageHeight);

// Sample preparation (draws from the C library generator without reseeding).
int randomBit();
float randomUniform(float x);
cv::Rect2f randomScaleRect(const cv::Rect2f& rect, float lo, float hi);
void randomShiftShape(LbfShape& shape);
// rect scaled by s about its centre (floored), clipped to the image.
cv::Rect scaleRectAboutCentre(const cv::Rect& rect, int imageWidth, int imageHeight, float s);
// The shape's bounding box grown by s of its size on every side, clipped.
cv::Rect enlargedShapeBox(const LbfShape& shape, int imageWidth, int imageHeight, float s);
void transformPoints(const cv::Mat& matrix, const LbfShape& src, LbfShape& dst);
void swapPoints(LbfShape& shape, int i, int j);
void eyeCentresByRanges(const LbfShape& points, const cv::Vec2i& range1, const cv::Vec2i& range2,
                        int step, cv::Point2f& out1, cv::Point2f& out2);
// Scales the first num_points of shape (19 counts as 18) about their centroid
// to the reference's eye distance and moves their eye midpoint onto the
// reference's (eye ranges and step of params); returns the square box of the
// shape clipped to [1, imageWidth] x [1, imageHeight]. Other counts return a
// zero rectangle and leave shape alone. The two trailing values are accepted
// and not used. A shape whose eye centres coincide fails with 0x3c6f0a27.
cv::Rect2f alignShapeByEyes(const LbfShape& reference, LbfShape& shape, const LbfParams& params,
                            int imageWidth, int imageHeight, float, float);
LbfShape mirrorShape68(const LbfShape& shape);
LbfShape mirrorShape19(const LbfShape& shape);
LbfShape mirrorShape48(const LbfShape& shape);

}  // namespace fitter
}  // namespace nyx
