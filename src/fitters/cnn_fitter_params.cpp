/*
 * Builds the parameter records of the two built-in CNN fitters from constant tables. The FDAParams
 * and MeshParams constructors fill the numeric fields, write named output offsets and index lists
 * into the params map, and then call setTables, which turns each row of three (x, y) means into a
 * nested Context list and pairs every point with a weight. getFitterParams picks the constructor
 * by fitter id and returns the base record by value. The mesh table supplies only three rows, so
 * the remaining mesh points are padded with zero means.
 */
#include "fitters/cnn_fitter_params.hpp"

#include <vector>

#include <opencv2/core.hpp>

#include "utils/error.hpp"

namespace nyx {
namespace fitter {

using data::context::v2::Context;

namespace {

// Each table row holds this many (x, y) pairs, so a row is 2 * 3 = 6 floats.
constexpr int kMeansCount = 3;

// The FDA means (x, y of means 0, 1, 2) in network pixels of the 96 x 96 input.
constexpr float kFdaMeans[21][6] = {
    {25.487f, 26.4462f, 38.9005f, 26.0136f, 35.1109f, 28.2147f},
    {32.0786f, 24.694f, 46.2166f, 24.3599f, 35.3388f, 26.233f},
    {39.9238f, 26.1005f, 52.1322f, 26.1776f, 37.3478f, 27.2907f},
    {55.0762f, 26.1005f, 57.6522f, 27.2907f, 42.8678f, 26.1776f},
    {62.9214f, 24.694f, 59.6612f, 26.233f, 48.7834f, 24.3599f},
    {69.513f, 26.4462f, 59.8891f, 28.2147f, 56.0995f, 26.0136f},
    {28.6788f, 33.3306f, 39.947f, 32.8934f, 38.2665f, 34.3722f},
    {34.1276f, 33.0277f, 44.9199f, 33.2755f, 38.3291f, 33.8703f},
    {39.2738f, 33.527f, 47.3897f, 33.6807f, 41.0777f, 33.5556f},
    {55.7262f, 33.527f, 53.9223f, 33.5556f, 47.6103f, 33.6807f},
    {60.8724f, 33.0277f, 56.6709f, 33.8703f, 50.0801f, 33.2755f},
    {66.3212f, 33.3306f, 56.7335f, 34.3722f, 55.053f, 32.8934f},
    {17.5258f, 52.1484f, 7.0238f, 49.7386f, 41.5566f, 58.9654f},
    {40.5599f, 49.8004f, 49.46f, 50.9623f, 37.3347f, 52.6532f},
    {47.5f, 49.119f, 60.9458f, 49.8359f, 34.0542f, 49.8359f},
    {54.4401f, 49.8004f, 57.6653f, 52.6532f, 45.54f, 50.9623f},
    {77.4742f, 52.1484f, 53.4434f, 58.9654f, 87.9761f, 49.7386f},
    {37.2145f, 61.8715f, 44.6773f, 63.3005f, 44.1787f, 70.5494f},
    {47.5f, 62.6069f, 52.6913f, 63.3543f, 42.3087f, 63.3543f},
    {57.7855f, 61.8715f, 50.8213f, 70.5494f, 50.3227f, 63.3005f},
    {47.5f, 80.8645f, 46.5121f, 81.3101f, 48.4879f, 81.3101f},
};

constexpr float kSixth = 1.f / 6.f;
constexpr float kThird = 1.f / 3.f;
// Points 0 to 11 weigh 1/6, points 12, 16 and 20 weigh 1, and points 13 to 15 and 17 to 19 weigh
// 1/3.
constexpr float kFdaWeights[21] = {kSixth, kSixth, kSixth, kSixth, kSixth, kSixth, kSixth,
                                   kSixth, kSixth, kSixth, kSixth, kSixth, 1.f,    kThird,
                                   kThird, kThird, 1.f,    kThird, kThird, kThird, 1.f};

// The first mesh means; the rows after them belong to a mesh model and are
// zeros here.
constexpr float kMeshMeans[3][6] = {
    {95.5f, 146.656f, 95.5f, 108.653f, 106.427f, 96.3528f},
    {95.5f, 131.687f, 95.5f, 93.2068f, 106.762f, 79.5565f},
    {95.5f, 135.408f, 95.5f, 97.7957f, 106.174f, 85.1484f},
};

// Wraps each int in its own Context and stores the vector as a list; an empty input gives an empty
// list.
Context intList(const std::vector<int>& values) {
  Context list;
  std::vector<Context> elements;
  for (const int v : values) {
    Context c;
    c = v;
    elements.push_back(std::move(c));
  }
  list = std::move(elements);
  return list;
}

// Reads 2 * kMeansCount floats; for example, the row {25.487, 26.4462, 38.9005, 26.0136, 35.1109,
// 28.2147} becomes the points (25.487, 26.4462), (38.9005, 26.0136) and (35.1109, 28.2147).
Context meansEntry(const float* row) {
  std::vector<Context> means;
  for (int m = 0; m < kMeansCount; ++m) {
    Context c;
    c = cv::Point2f(row[2 * m], row[2 * m + 1]);
    means.push_back(std::move(c));
  }
  Context entry;
  entry = std::move(means);
  return entry;
}

// Rows past rows.size() are replaced by zeros, and a null weights pointer gives every point
// uniform_weight; a non-null weights array must hold points_count values. For the mesh, 470 points
// and 3 rows give 467 points with (0, 0) means, and every point gets a weight of 1/3.
void setTables(Context& params, const std::vector<const float*>& rows, int points_count,
               const float* weights, float uniform_weight) {
  // One static zero row of six floats is shared by every padded point.
  static const float kZeros[6] = {0, 0, 0, 0, 0, 0};
  std::vector<Context> mean_points;
  std::vector<Context> points_weights;
  mean_points.reserve(static_cast<std::size_t>(points_count));
  points_weights.reserve(static_cast<std::size_t>(points_count));
  for (int i = 0; i < points_count; ++i) {
    const float* row = i < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(i)] : kZeros;
    mean_points.push_back(meansEntry(row));
    Context w;
    w = weights ? weights[i] : uniform_weight;
    points_weights.push_back(std::move(w));
  }
  // These keys overwrite any values already stored under the same names.
  params["means_count"] = kMeansCount;
  params["mean_points"] = std::move(mean_points);
  params["points_weights"] = std::move(points_weights);
}

}  // namespace

// With 21 points, the visibility outputs starting at 48 fill channels 48 to 68, and the face
// visibility at 69 is the last of the 70 channels.
FDAParams::FDAParams() {
  points_count = 21;
  cnn_input_size = 96;
  cnn_input_channels = 1;
  cnn_output_channels = 70;
  input_rr_size = 70.f;
  params["cnn_output_directions_offset"] = 42;
  params["cnn_output_points_visiblity_offset"] = 48;
  params["cnn_output_face_visibility_offset"] = 69;
  std::vector<const float*> rows;
  // The pointers refer to a constexpr table with static storage, so they remain valid after the
  // constructor returns.
  for (const auto& row : kFdaMeans) rows.push_back(row);
  setTables(params, rows, points_count, kFdaWeights, 0.f);
}

// The score offset 1404 is the last of the 1405 output channels.
MeshParams::MeshParams() {
  points_count = 470;
  cnn_input_size = 192;
  cnn_input_channels = 3;
  cnn_output_channels = 1405;
  input_rr_size = 192.f;
  params["cnn_output_score_offset"] = 1404;
  params["right_eye_indexes"] = intList({385, 387, 380, 373});
  params["left_eye_indexes"] = intList({160, 158, 144, 153});
  params["mouth_indexes"] = intList({61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291});
  std::vector<const float*> rows;
  for (const auto& row : kMeshMeans) rows.push_back(row);
  setTables(params, rows, points_count, nullptr, kThird);
}

// Ids other than 0 and 1 reach the assertion. Returning *built copies only the CNNFitterParams
// part, which is all the derived classes hold.
CNNFitterParams getFitterParams(std::int32_t fitter_id) {
  cv::Ptr<CNNFitterParams> built;
  if (fitter_id == 0)
    built = cv::makePtr<FDAParams>();
  else if (fitter_id == 1)
    built = cv::makePtr<MeshParams>();
  else
    NYX_ASSERT(false, 0x35377c0e);
  return *built;
}

}  // namespace fitter
}  // namespace nyx
