/*
 * Reads and writes the LBF parameter record in two forms: a labelled binary block inside model
 * files, where each value follows a stored name that is read and discarded, and text files of
 * key/value words plus a separate mean-shape file. After either kind of load, deriveValues fills
 * augnumber, the landmark indices and the eye ranges from num_points, so a count outside the
 * supported list throws. Mean shapes are normalised into their bounding box, and save writes the
 * binary block in the exact order load reads it.
 */
#include "fitters/lbf_params.hpp"

#include <climits>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fitters/lbf_shape_geometry.hpp"
#include "utils/coded_assertion.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace fitter {

namespace bio = nyx::utils::binaryio;

namespace {

// Ids run from begin to end - 1; iota(17, 68) gives the 51 ids 17 to 67.
std::vector<int> iota(int begin, int end) {
  std::vector<int> ids(static_cast<std::size_t>(end - begin));
  std::iota(ids.begin(), ids.end(), begin);
  return ids;
}

// Reads a count that decides an allocation: it must be non-negative and, on
// a stream that can tell, backed by the bytes left.
std::int32_t loadCount(bio::bifstream& in, std::int64_t bytes_each) {
  const std::int32_t count = loadIntBin(in);
  NYX_ASSERT(count >= 0, 0x00000000);
  const std::int64_t remaining = in.remaining();
  // Example: 10 points at 8 bytes each need 80 bytes left; a negative remaining means the stream
  // cannot report its size, and then only the sign check applies.
  NYX_ASSERT_T(remaining < 0 || static_cast<std::int64_t>(count) * bytes_each <= remaining,
               "file.good()", 0x00000000);
  return count;
}

}  // namespace

// Ids index a 68-point layout, and eye ranges are positions within those ids. For 51 points,
// positions 19 to 24 are ids 36 to 41, the same first eye as in the 68-point case.
LandmarkIds landmarkIdsForCount(int num_points) {
  LandmarkIds out;
  switch (num_points) {
    case 68:
      out.landmark_ids = iota(0, 68);
      out.eye1_range = {36, 42};
      out.eye2_range = {42, 48};
      break;
    case 51:
      out.landmark_ids = iota(17, 68);
      out.eye1_range = {19, 25};
      out.eye2_range = {25, 31};
      break;
    case 48:
    case 37:
      out.landmark_ids = iota(0, num_points);
      out.eye1_range = {14, 15};
      out.eye2_range = {16, 17};
      break;
    case 29: {
      // 11 listed ids, then 13 from 36 to 48, then five more; positions 11 to 16 are ids 36 to 41
      // and positions 17 to 22 are ids 42 to 47.
      out.landmark_ids = {17, 19, 21, 22, 24, 26, 27, 29, 31, 33, 35};
      for (int i = 36; i <= 48; ++i) out.landmark_ids.push_back(i);
      for (int i : {51, 54, 57, 62, 66}) out.landmark_ids.push_back(i);
      out.eye1_range = {11, 17};
      out.eye2_range = {17, 23};
      break;
    }
    case 19:
      out.landmark_ids = iota(0, 19);
      out.eye1_range = {7, 8};
      out.eye2_range = {10, 11};
      break;
    default:
      throw std::runtime_error("number of points is incorrect!\n");
  }
  out.eye_step = 1;
  return out;
}

void LbfParams::load(bio::bifstream& in) {
  NYX_ASSERT(in.is_open() && in.good(), 0x00000000);
  const std::int32_t start_label = bio::loadIntBin(in);
  NYX_ASSERT(start_label == params_start_label, 0x00000000);

  // Each value follows a stored name that is read and discarded, so the order of these fields is
  // the file order.
  std::int32_t* const head[] = {&augnumber_shift, &augnumber_rotate, &augnumber_scale, &flipflag,
                                &num_points};
  for (std::int32_t* field : head) {
    bio::loadStringBin(in);
    *field = bio::loadIntBin(in);
  }
  bio::loadStringBin(in);
  // The radius count, at 4 bytes each, is checked against the bytes left before the vector is
  // sized.
  const std::int32_t radii = loadCount(in, 4);
  std::vector<float> radius(static_cast<std::size_t>(radii));
  for (float& r : radius) r = bio::loadFloatBin(in);
  std::int32_t* const tail[] = {&max_numtrees, &max_depth, &max_numthreshs, &max_numstage};
  for (std::int32_t* field : tail) {
    bio::loadStringBin(in);
    *field = bio::loadIntBin(in);
  }
  NYX_ASSERT(in.is_open() && in.good(), 0x00000000);
  // Mean-shape points take 8 bytes each.
  const std::int32_t count = loadCount(in, 8);
  LbfShape points(static_cast<std::size_t>(count));
  for (cv::Point2f& p : points) {
    p.x = bio::loadFloatBin(in);
    p.y = bio::loadFloatBin(in);
  }
  const std::int32_t end_label = bio::loadIntBin(in);
  NYX_ASSERT(end_label == params_end_label, 0x00000000);

  // Runs before max_raio_radius and the mean shapes are replaced, so an unsupported num_points
  // throws with those left as they were; the integer fields are already overwritten by then.
  deriveValues();
  max_raio_radius = std::move(radius);
  meanshape = normalizeShapeToBoundingBox(points);
  // meanshape_all keeps the full set; LbfRegressor::load narrows meanshape afterwards.
  meanshape_all = meanshape;
}

void LbfParams::deriveValues() {
  // Three factors of up to 2^31 each can overflow even 64 bits: multiplied
  // with an overflow check.
  std::int64_t product = 0;
  // augnumber = (shift + 1)(rotate + 1)(scale + 1); for example 2, 1 and 0 give 3 * 2 * 1 = 6. The
  // product must also fit in 32 bits.
  const bool overflow =
      __builtin_mul_overflow(static_cast<std::int64_t>(augnumber_shift) + 1,
                             static_cast<std::int64_t>(augnumber_rotate) + 1, &product) ||
      __builtin_mul_overflow(product, static_cast<std::int64_t>(augnumber_scale) + 1, &product);
  NYX_ASSERT_D(!overflow && product >= INT32_MIN && product <= INT32_MAX, 0x6b3e05d4,
               "augmentation counts out of range");
  augnumber = static_cast<std::int32_t>(product);
  // Throws for a point count outside landmarkIdsForCount's list.
  LandmarkIds ids = landmarkIdsForCount(num_points);
  landmark_ids = std::move(ids.landmark_ids);
  eye1_range = ids.eye1_range;
  eye2_range = ids.eye2_range;
  eye_step = ids.eye_step;
}

void LbfParams::load(std::istream& in) {
  bio::bifstream file(in);
  load(file);
}

void LbfParams::save(std::ostream& out) const {
  const auto* file = dynamic_cast<const std::ofstream*>(&out);
  const bool open = file == nullptr || file->is_open();
  NYX_ASSERT_T(open && out.good(), "out.is_open() && out.good()", 0x00000000);
  bio::saveIntBin(params_start_label, out);
  // These names match the field names and are what load skips.
  const std::pair<const char*, std::int32_t> head[] = {{"augnumber_shift", augnumber_shift},
                                                       {"augnumber_rotate", augnumber_rotate},
                                                       {"augnumber_scale", augnumber_scale},
                                                       {"flipflag", flipflag},
                                                       {"num_points", num_points}};
  for (const auto& field : head) {
    bio::saveStringBin(field.first, out);
    bio::saveIntBin(field.second, out);
  }
  bio::saveStringBin("max_raio_radius", out);
  bio::saveIntBin(static_cast<std::int32_t>(max_raio_radius.size()), out);
  for (float r : max_raio_radius) bio::saveFloatBin(r, out);
  const std::pair<const char*, std::int32_t> tail[] = {{"max_numtrees", max_numtrees},
                                                       {"max_depth", max_depth},
                                                       {"max_numthreshs", max_numthreshs},
                                                       {"max_numstage", max_numstage}};
  for (const auto& field : tail) {
    bio::saveStringBin(field.first, out);
    bio::saveIntBin(field.second, out);
  }
  // meanshape_all is written, not meanshape, so the full stored set survives the narrowing done
  // after loading.
  bio::saveIntBin(static_cast<std::int32_t>(meanshape_all.size()), out);
  for (const cv::Point2f& p : meanshape_all) {
    bio::saveFloatBin(p.x, out);
    bio::saveFloatBin(p.y, out);
  }
  bio::saveIntBin(params_end_label, out);
}

namespace {

std::ifstream openText(const std::string& path) {
  std::ifstream in(path);
  if (!(in.is_open() && in.good()))
    throw utils::fileOpenError("in.is_open() && in.good()", path, 0xf48969e0);
  return in;
}

// Numbers up to the end of the line; false when one is malformed.
template <class T>
bool readLineList(std::istream& in, std::vector<T>& out) {
  out.clear();
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  T value;
  while (words >> value) out.push_back(value);
  // True when extraction stopped at the end of the line: "1 2 " and an empty line pass, while "1 x
  // 3" fails after storing 1.
  return words.eof();
}

}  // namespace

void LbfParams::loadText(const std::string& path) {
  std::ifstream in = openText(path);
  std::int32_t* const ints[] = {&augnumber_shift, &augnumber_rotate, &augnumber_scale, &flipflag,
                                &num_points,      &max_numtrees,     &max_depth,       &max_numthreshs,
                                &max_numstage};
  const char* const int_keys[] = {"augnumber_shift", "augnumber_rotate", "augnumber_scale",
                                  "flipflag",        "num_points",       "max_numtrees",
                                  "max_depth",       "max_numthreshs",   "max_numstage"};
  std::string word;
  bool reading = true;
  // Stops at end of file or at the first value that fails to parse. An unknown key is skipped as a
  // single word, so its value is then read as a word and skipped too.
  while (reading && in >> word) {
    if (word == "bagging_overlap") {
      float value = 0.f;
      reading = static_cast<bool>(in >> value);
      if (reading) bagging_overlap = value;
    } else if (word == "max_numfeats") {
      reading = readLineList(in, max_numfeats);
    } else if (word == "max_raio_radius") {
      reading = readLineList(in, max_raio_radius);
    } else {
      for (std::size_t k = 0; k < sizeof ints / sizeof ints[0]; ++k) {
        // Only the first matching key is used, and its value is stored only when it parses.
        if (word != int_keys[k]) continue;
        std::int32_t value = 0;
        reading = static_cast<bool>(in >> value);
        if (reading) *ints[k] = value;
        break;
      }
    }
  }
  // Runs even when reading stopped early, so only the values read so far are used.
  deriveValues();
}

void LbfParams::loadMeanShapeText(const std::string& path) {
  std::ifstream in = openText(path);
  // Depends on num_points, so loadText must have run first; for 48 and 37 points each point has a
  // third value that is read and dropped.
  const bool with_third = num_points == 48 || num_points == 37;
  LbfShape points;
  float x = 0.f, y = 0.f, third = 0.f;
  if (in >> x) {
    // Stops at the first incomplete pair or triple, and a trailing lone value is dropped.
    while (in >> y && (!with_third || in >> third)) {
      points.emplace_back(x, y);
      if (!(in >> x)) break;
    }
  }
  meanshape = normalizeShapeToBoundingBox(points);
  meanshape_all = meanshape;
}

void LbfParams::loadFromDirectory(const std::string& dir, const std::string& suffix) {
  loadText(dir + "/params_" + suffix + ".txt");
  const char* name = "/initial_shape_68.txt";
  // Any other count, including 51 and 29, uses the 68-point file.
  if (num_points == 48 || num_points == 37)
    name = "/initial_shape_48_(id_157).dat";
  else if (num_points == 19)
    name = "/initial_shape_19.txt";
  loadMeanShapeText(dir + name);
}

// Sets only meanshape; meanshape_all, which save writes, keeps its value.
void LbfParams::setMeanShape(const std::vector<cv::Point2f>& shape) { meanshape = shape; }

void LbfParams::print() const {
  std::ostream& out = std::cerr;
  out << "augnumber_shift = " << augnumber_shift << "\n";
  out << "augnumber_rotate = " << augnumber_rotate << "\n";
  out << "augnumber_scale = " << augnumber_scale << "\n";
  out << "flipflag = " << flipflag << "\n";
  out << "num_points = " << num_points << "\n";
  out << "max_numfeats = ";
  for (int v : max_numfeats) out << v << " ";
  out << "\n";
  out << "bagging_overlap = " << bagging_overlap << "\n";
  out << "max_raio_radius = ";
  for (float v : max_raio_radius) out << v << " ";
  out << "\n";
  out << "max_numtrees = " << max_numtrees << "\n";
  out << "max_depth = " << max_depth << "\n";
  out << "max_numthreshs = " << max_numthreshs << "\n";
  out << "max_numstage = " << max_numstage << "\n";
}

}  // namespace fitter
}  // namespace nyx
