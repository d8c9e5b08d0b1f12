/*
 * Maps each fitter's own landmark indices onto 21 shared named face points. A static table per
 * fitter type gives one source index for each named point, or -1 where the point is the mean of an
 * eye or mouth group. getAlignmentPoints picks the table by the keypoints' "fitter_type", reads
 * normalised "proj" values from keypoints["points"] and scales them. constructFdaPoints2Context
 * stores the named points back in normalised form. getFaceAlignTransform takes five of them in
 * image pixels to build the alignment transform.
 */
#include "modules/fitting/keypoint_tables.hpp"

#include <array>

#include "utils/error.hpp"
#include "utils/face_alignment.hpp"

namespace nyx {
namespace modules {

namespace {

// Positions in fdaPointNames: 7 is left_eye, 10 is right_eye and 18 is mouth, the three points
// built from groups.
constexpr int kNamedPoints = 21;
constexpr int kLeftEye = 7;
constexpr int kRightEye = 10;
constexpr int kMouth = 18;

// single holds one source index per named point. The three groups list the source points averaged
// into left_eye, right_eye and mouth.
struct SourceTable {
  std::array<int, kNamedPoints> single;  // -1 where the point is a group mean
  std::vector<int> leftEye, rightEye, mouth;
};

// Inclusive at both ends: range(36, 40) gives 36..40, five indices.
std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

const SourceTable& meshTable() {
  static const SourceTable t{{70, 105, 107, 336, 334, 300, 33, -1, 133, 362, -1, 263, 93, 218, 1, 294, 361, 78, -1,
                              308, 152},
                             {160, 158, 144, 153},
                             {385, 387, 380, 373},
                             {13, 14}};
  return t;
}

const SourceTable& tddfaTable() {
  static const SourceTable t{{17, 19, 21, 22, 24, 26, 36, -1, 39, 42, -1, 45, 2, 31, 30, 35, 14, 48, -1, 54, 8},
                             range(36, 40),
                             range(42, 46),
                             range(48, 67)};
  return t;
}

const SourceTable& fdaTable() {
  // FDA points already are the 21 named points in order, so this table is the identity and needs
  // no groups.
  static const SourceTable t{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {}, {}, {}};
  return t;
}

// Normalised (x, y) of fitter point `index` in keypoints["points"].
cv::Point2d projOf(const Context& keypoints, int index) {
  const Context& proj = keypoints["points"][index]["proj"];
  return {proj[0].get<double>(), proj[1].get<double>()};
}

}  // namespace

const std::vector<std::string>& fdaPointNames() {
  static const std::vector<std::string> names{
      "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left",
      "right_eye_brow_up",  "right_eye_brow_right", "left_eye_left", "left_eye",
      "left_eye_right",     "right_eye_left",   "right_eye",         "right_eye_right",
      "left_ear_bottom",    "nose_left",        "nose",              "nose_right",
      "right_ear_bottom",   "mouth_left",       "mouth",             "mouth_right",
      "chin"};
  return names;
}

cv::Point2f meanPoint(const Context& keypoints, const std::vector<int>& indices, cv::Size scale) {
  double sx = 0, sy = 0;
  for (int i : indices) {
    const cv::Point2d p = projOf(keypoints, i);
    sx += p.x;
    sy += p.y;
  }
  const double n = static_cast<double>(indices.size());
  // Mean, then scale; for example, x values 0.4 and 0.6 with width 640 give 0.5 * 640 = 320.
  return {static_cast<float>(sx / n * scale.width), static_cast<float>(sy / n * scale.height)};
}

void getAlignmentPoints(const Context& keypoints, std::vector<cv::Point2f>& out, int width, int height) {
  const std::string fitterType = keypoints["fitter_type"].get<std::string>();
  const SourceTable* table = nullptr;
  if (fitterType == "mesh")
    table = &meshTable();
  else if (fitterType == "tddfa")
    table = &tddfaTable();
  else if (fitterType == "fda")
    table = &fdaTable();
  // Any other fitter_type fails with 0x2d7c9e14.
  NYX_ASSERT_ANON_D(table != nullptr, 0x2d7c9e14, "unknown fitter_type '" << fitterType << "'");

  std::vector<cv::Point2f> points(kNamedPoints);
  for (int j = 0; j < kNamedPoints; ++j) {
    // The -1 slots stay (0, 0) here and are filled by the group means below for mesh and tddfa.
    if (table->single[j] < 0) continue;
    const cv::Point2d p = projOf(keypoints, table->single[j]);
    points[j] = cv::Point2f(static_cast<float>(p.x * width), static_cast<float>(p.y * height));
  }
  // FDA has no -1 slots, so no means are needed.
  if (fitterType != "fda") {
    const cv::Size scale(width, height);
    points[kMouth] = meanPoint(keypoints, table->mouth, scale);
    points[kLeftEye] = meanPoint(keypoints, table->leftEye, scale);
    points[kRightEye] = meanPoint(keypoints, table->rightEye, scale);
  }
  // Appended, not replaced: points already in out are kept ahead of the 21.
  out.insert(out.end(), points.begin(), points.end());
}

void setNamedPoint(Context& keypoints, const cv::Point2f& point, const std::string& name) {
  Context proj;
  proj.push_back(static_cast<double>(point.x));
  proj.push_back(static_cast<double>(point.y));
  keypoints[name]["proj"] = proj;
}

void constructFdaPoints2Context(Context& keypoints) {
  const auto& names = fdaPointNames();
  std::vector<cv::Point2f> points;
  // Width and height of 1 keep the coordinates normalised.
  getAlignmentPoints(keypoints, points, 1, 1);
  for (std::size_t j = 0; j < points.size(); ++j) setNamedPoint(keypoints, points[j], names[j]);
}

cv::Matx23f getFaceAlignTransform(const Context& keypoints, const cv::Mat& image, int cropSize) {
  std::vector<cv::Point2f> named;
  getAlignmentPoints(keypoints, named, image.cols, image.rows);
  // left_eye, right_eye, nose, mouth_left and mouth_right, in that order.
  const std::vector<cv::Point2f> detected{named[7], named[10], named[14], named[17], named[19]};
  return estimateSimilarityTransform(alignmentReference(cropSize), detected, 10);
}

}  // namespace modules
}  // namespace nyx
