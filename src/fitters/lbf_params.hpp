#pragma once
// Parameter record of the LBF landmark model, its values derived from the
// point count, and the binary parameter block that model files store.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/binary_io.hpp"

namespace nyx {
namespace fitter {

constexpr std::int32_t params_start_label = static_cast<std::int32_t>(0xf7878b0cu);
constexpr std::int32_t params_end_label = static_cast<std::int32_t>(0xf7878b0du);

struct LandmarkIds {
  std::vector<int> landmark_ids;
  cv::Vec2i eye1_range;  // [begin, end)
  cv::Vec2i eye2_range;  // [begin, end)
  int eye_step = 1;
};

// Derived values for a point count of 68, 51, 48, 37, 29 or 19; any other
// count throws std::runtime_error "number of points is incorrect!\n".
LandmarkIds landmarkIdsForCount(int num_points);

struct LbfParams {
  std::int32_t augnumber_shift = 0;
  std::int32_t augnumber_rotate = 0;
  std::int32_t augnumber_scale = 0;
  std::int32_t flipflag = 0;
  std::int32_t augnumber = 0;
  std::vector<int> landmark_ids;
  cv::Vec2i eye1_range{0, 0};
  cv::Vec2i eye2_range{0, 0};
  std::int32_t eye_step = 1;
  std::vector<int> max_numfeats;
  float bagging_overlap = 0.f;
  std::vector<float> max_raio_radius;
  std::int32_t max_numtrees = 0;
  std::int32_t max_depth = 0;
  std::int32_t max_numthreshs = 0;
  std::int32_t max_numstage = 0;
  std::int32_t num_points = 0;
  std::vector<cv::Point2f> meanshape;
  std::vector<cv::Point2f> meanshape_all;

  // Reads one parameter block (names skipped by length); replaces the
  // derived values and sets both mean shapes to the stored points
  // normalised into their bounding box.
  void load(utils::binaryio::bifstream& in);
  void load(std::istream& in);
  // Writes the block, storing meanshape_all.
  void save(std::ostream& out) const;

  // Text forms. loadText reads "key value" words (unknown words skipped; a
  // malformed number ends reading) and derives the values of num_points;
  // loadMeanShapeText reads x y pairs (x y z for 48 and 37 points) into both
  // mean shapes, normalised into their bounding box. A file that does not
  // open fails with 0xf48969e0.
  void loadText(const std::string& path);
  void loadMeanShapeText(const std::string& path);
  // dir + "/params_" + suffix + ".txt", then the mean shape file of the
  // point count read.
  void loadFromDirectory(const std::string& dir, const std::string& suffix);
  void setMeanShape(const std::vector<cv::Point2f>& shape);
  // Every stored field, one per line, to the standard error stream.
  void print() const;

 private:
  // augnumber, landmark_ids, the eye ranges and eye_step from the counts.
  void deriveValues();
};

}  // namespace fitter
}  // namespace nyx
