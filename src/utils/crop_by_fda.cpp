/*
 * Computes 2 x 3 crop-to-image matrices from face landmarks and cuts crops. Input is either the
 * 21-point scheme itself or a 470-, 31-, 101- or 47-point scheme, reduced through
 * `ReductionTable`. `crop` dispatches on the type. The insightface and mask crops fit template
 * points to image points with `estimateSimilarityRobust`. The face, eye and nose-mouth crops go to
 * `headCrop`, which turns a fixed 3D face model along the head axes and fits its scale by weighted
 * least squares. `cropFromKeyPoints` converts key points, calls `crop` with no border and warps
 * the image with the inverse map.
 */
#include "utils/crop_by_fda.hpp"

#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/similarity_fit.hpp"

namespace nyx {
namespace crop_by_fda {

namespace {

constexpr int kFda = 21;

// For one input point count, `index[i]` is the source of FDA point i, or -1 where the scheme has
// none. Slot 18 is -1 in all four tables and is always built from `mouthA` and `mouthB`.
struct ReductionTable {
  std::size_t inputCount;
  std::array<int, kFda> index;
  int mouthA, mouthB;
};

// The 31-point nose stands on point 7 of that scheme (its nose feature).
const ReductionTable kTables[] = {
    {470, {70, 105, 107, 336, 334, 300, 33, 468, 133, 362, 469, 263, 93, 218, 1, 294, 361, 78, -1, 308, 152}, 13, 14},
    {31, {0, 1, 2, 3, 4, 5, 11, 29, 14, 17, 30, 20, -1, -1, 7, -1, -1, 23, -1, 25, -1}, 27, 28},
    {101, {18, 19, 21, 22, 24, 25, 36, 68, 39, 42, 69, 45, 3, -1, 30, -1, 14, 48, -1, 54, 8}, 62, 66},
    {47, {0, -1, 2, 3, -1, 1, 8, 16, 10, 11, 17, 9, 43, 18, 20, 19, 44, 22, -1, 23, 38}, 38, 31},
};

// An exact match on the point count; any other count gives null.
const ReductionTable* tableFor(std::size_t count) {
  for (const auto& t : kTables)
    if (t.inputCount == count) return &t;
  return nullptr;
}

// Without a table (input already 21 points) nothing is a filler, and slot 18 never is. For
// example, the 31-point table has -1 at slot 12, so that slot is a filler.
bool isFiller(const ReductionTable* table, int fdaIndex) {
  return table && fdaIndex != 18 && table->index[fdaIndex] < 0;
}

// One model point per FDA slot, in slot order. Slots 0 and 5, for example, differ only in the sign
// of x. The array is built once.
const std::array<cv::Point3f, kFda>& faceModel() {
  static const std::array<cv::Point3f, kFda> m{{{-52.82f, 2.35f, 59.0f},   {-35.17f, -8.34f, 65.2f},
                                                {-16.14f, -12.2f, 59.88f}, {16.14f, -12.2f, 59.88f},
                                                {35.17f, -8.34f, 65.2f},   {52.82f, 2.35f, 59.0f},
                                                {-49.08f, 6.86f, 44.74f},  {-34.12f, -2.64f, 44.92f},
                                                {-19.73f, -0.27f, 43.7f},  {19.73f, -0.27f, 43.7f},
                                                {34.12f, -2.64f, 44.92f},  {49.08f, 6.86f, 44.74f},
                                                {-72.89f, 45.18f, 4.57f},  {-17.21f, -24.43f, 5.94f},
                                                {0.0f, -42.69f, 8.87f},    {17.21f, -24.43f, 5.94f},
                                                {72.89f, 45.18f, 4.57f},   {-26.69f, -11.26f, -27.76f},
                                                {0.0f, -26.34f, -26.91f},  {26.69f, -11.26f, -27.76f},
                                                {0.0f, -23.58f, -62.17f}}};
  return m;
}

cv::Vec3d unit(const cv::Vec3d& v) {
  const double n = std::sqrt(v.dot(v));
  return v / n;
}

// Chooses a side by visibility, takes the in-plane direction from the top axis, takes the centre
// from the points, fits the scale of the rotated model, then assembles the matrix.
cv::Matx23f headCrop(const std::vector<cv::Point2f>& P, const std::vector<float>& vis, const cv::Vec3f& a,
                     const cv::Vec3f& b, int base_crop_size, int crop_border_size, CropType type) {
  // The length of the direction vector per type: 170 for the face crop, 60 for the eye crop, 100
  // for the nose-mouth crop.
  const float k = type == FACE_CROP ? 170.f : (type == EYE_CROP ? 60.f : 100.f);
  float L, R;
  if (type == EYE_CROP) {
    L = vis[6] + vis[7] + vis[8];
    R = vis[9] + vis[10] + vis[11];
  } else {
    // Slots 0-2 and 6-8 (left) against 3-5 and 9-11 (right) are averaged, plus three lower slots
    // per side. The crop is mirrored when the left side is more visible.
    L = (vis[6] + vis[7] + vis[8] + vis[0] + vis[1] + vis[2]) / 3 + vis[12] + vis[13] + vis[17];
    R = (vis[9] + vis[10] + vis[11] + vis[3] + vis[4] + vis[5]) / 3 + vis[16] + vis[15] + vis[19];
  }
  const bool mirrored = L > R;

  // For example, with `a = (0, y, 1)` and no mirroring: `n = -1`, `o = 1`, `len = √2`, so the face
  // crop gets `e ≈ -120.2` and `d ≈ 120.2`.
  const float n = (mirrored ? a[2] : -a[2]) - a[0];
  const float o = a[2] + (mirrored ? a[0] : -a[0]);
  const double len = std::sqrt(static_cast<double>(n) * n + static_cast<double>(o) * o);
  NYX_ASSERT_ANON_D(len > 0, 0x41e8a2d7, "the head axes give no in-plane direction");
  float e, d;
  // The eye branch scales the double ratio before narrowing to float, while the others narrow
  // first, so the results may round differently.
  if (type == EYE_CROP) {
    e = static_cast<float>(k * (n / len));
    d = static_cast<float>(k * (o / len));
  } else {
    e = k * static_cast<float>(n / len);
    d = k * static_cast<float>(o / len);
  }

  double u = 0, t = 0;
  if (type == EYE_CROP) {
    // The eye centre is the midpoint of slots 1 and 7 when mirrored, else of slots 4 and 10.
    const cv::Point2f p = mirrored ? (P[1] + P[7]) * 0.5f : (P[4] + P[10]) * 0.5f;
    u = p.x;
    t = p.y;
  } else {
    static const int faceIdx[] = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    static const int noseMouthIdx[] = {13, 14, 15, 17, 18, 19};
    // The centre is the visibility-weighted mean over slots 6-20 for the face crop, or slots 13-15
    // and 17-19 for the nose-mouth crop.
    const int* idx = type == FACE_CROP ? faceIdx : noseMouthIdx;
    const int count = type == FACE_CROP ? 15 : 6;
    double sw = 0;
    for (int i = 0; i < count; ++i) {
      sw += vis[idx[i]];
      u += static_cast<double>(vis[idx[i]]) * P[idx[i]].x;
      t += static_cast<double>(vis[idx[i]]) * P[idx[i]].y;
    }
    NYX_ASSERT_ANON_D(sw > 0, 0x41e8a2d7, "all visibility weights of the crop centre are zero");
    u /= sw;
    t /= sw;
  }

  const cv::Vec3d av = unit(cv::Vec3d(a[0], a[1], a[2]));
  const cv::Vec3d bv = unit(cv::Vec3d(b[0], b[1], b[2]));
  const cv::Vec3d cross = cv::Vec3d(a[0], a[1], a[2]).cross(cv::Vec3d(b[0], b[1], b[2]));
  NYX_ASSERT_ANON_D(cross.dot(cross) > 0, 0x41e8a2d7, "the head axes are parallel");
  // Unit top axis, unit front axis and their unit normal. Each model point below becomes `x·normal
  // − y·front + z·top`, and `h` and `g` are its first and third components.
  const cv::Vec3d cv3 = unit(cross);
  double W = 0, Sh = 0, Sg = 0, Sq = 0, Spx = 0, Spy = 0, Sc = 0;
  for (int i = 0; i < kFda; ++i) {
    const cv::Point3f& m = faceModel()[i];
    const cv::Vec3d q = static_cast<double>(m.x) * cv3 - static_cast<double>(m.y) * bv + static_cast<double>(m.z) * av;
    const double h = q[0], g = q[2];
    // The weight is visibility squared, so points with zero visibility (such as fillers) drop out.
    const double w = static_cast<double>(vis[i]) * vis[i];
    W += w;
    Sh += w * h;
    Sg += w * g;
    Sq += w * (h * h + g * g);
    Spx += w * P[i].x;
    Spy += w * P[i].y;
    Sc += w * (P[i].x * h - P[i].y * g);
  }
  // Equals `W` times the weighted sum of the squared deviations of `(h, g)` from their weighted
  // mean. It is zero when the weights are all zero or the weighted points coincide.
  const double den = W * Sq - Sh * Sh - Sg * Sg;
  NYX_ASSERT_ANON_D(den != 0, 0x41e8a2d7, "the visibility weights leave the crop scale undefined");
  // The least-squares scale taking `h` to image x and `-g` to image y, with free offsets.
  const double l = (W * Sc - Sh * Spx + Sg * Spy) / den;
  const float s = static_cast<float>(l / base_crop_size);
  // The centre of the output crop in crop pixels. For example, base 112 with border 8 gives `C =
  // 64`.
  const float C = static_cast<float>(base_crop_size) / 2 + static_cast<float>(crop_border_size);
  const float uf = static_cast<float>(u), tf = static_cast<float>(t);
  if (!mirrored)
    return cv::Matx23f(s * d, s * e, uf - s * d * C - s * e * C, -s * e, s * d, tf + s * e * C - s * d * C);
  // The mirrored form negates the first column. Its offsets again send `(C, C)` to `(u, t)`.
  return cv::Matx23f(-s * d, s * e, uf + s * d * C - s * e * C, s * e, s * d, tf - s * e * C - s * d * C);
}

}  // namespace

void selectReferencePoints(const std::vector<cv::Point2f>& in, std::vector<cv::Point2f>& out) {
  const ReductionTable* table = tableFor(in.size());
  if (!table) return;
  for (int i = 0; i < kFda; ++i) out.push_back(table->index[i] < 0 ? cv::Point2f(-1, -1) : in[table->index[i]]);
  // Indexing from the end addresses the slot just appended, even when `out` already held points.
  // With 101 points, slot 18 is the midpoint of points 62 and 66.
  out[out.size() - kFda + 18] = (in[table->mouthA] + in[table->mouthB]) * 0.5f;
}

void selectReferenceValues(const std::vector<float>& in, std::vector<float>& out) {
  const ReductionTable* table = tableFor(in.size());
  if (!table) return;
  for (int i = 0; i < kFda; ++i) out.push_back(table->index[i] < 0 ? 0.f : in[table->index[i]]);
  // The mouth slot takes the less visible of its two sources.
  out[out.size() - kFda + 18] = std::min(in[table->mouthA], in[table->mouthB]);
}

cv::Matx23f estimateSimilarityRobust(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
                                     std::int32_t iterations) {
  NYX_ASSERT_ANON(src.size() == dst.size(), 0x7c2efc4a);
  // A similarity needs at least two point pairs; an unsolved fit fails with its own code.
  NYX_ASSERT_ANON(src.size() >= 2, 0xfbf84958);
  bool solved = true;
  const cv::Matx23f m = nyx::utils::fitSimilarityIrls(src, dst, iterations, &solved);
  NYX_ASSERT_ANON(solved, 0xb412a730);
  return m;
}

cv::Matx23f crop(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility,
                 const cv::Vec3f& top_axis, const cv::Vec3f& front_axis, std::int32_t base_crop_size,
                 std::int32_t crop_border_size, CropType crop_type, bool construct_fda_kps) {
  NYX_ASSERT(base_crop_size > 0, 0xb90dcb06);
  NYX_ASSERT(crop_border_size >= 0, 0x0c69a195);
  std::vector<cv::Point2f> P;
  std::vector<float> vis;
  const ReductionTable* table = nullptr;
  if (points.size() == kFda) {
    NYX_ASSERT(points_visibility.size() == 21 || construct_fda_kps, 0x127c4cf3);
    P = points;
    vis = points_visibility;
  } else {
    // The size is never 21 in this branch, so this passes only when `construct_fda_kps` is set.
    NYX_ASSERT(points.size() == 21 || construct_fda_kps, 0x027cf904);
    table = tableFor(points.size());
    NYX_ASSERT_ANON_D(table != nullptr, 0x6a1f0c3e,
                      "construct fda kps needs 470, 31, 101 or 47 points, got " << points.size());
    selectReferencePoints(points, P);
    // Visibilities are reduced only when there is one per input point. Otherwise `vis` stays empty
    // and the mask crop rejects it below.
    if (points_visibility.size() == points.size()) selectReferenceValues(points_visibility, vis);
  }

  switch (crop_type) {
    case FACE_CROP_INSIGHTFACE: {
      NYX_ASSERT_T(crop_border_size == 0, "crop_border_size == 0", 0x25e473bb);
      // The five template points lie on a 112-pixel grid scaled to the crop. For example, base 224
      // gives `f = 2` and a first point of `(76.6, 103.4)`.
      const float f = static_cast<float>(base_crop_size * (1.0 / 112));
      std::vector<cv::Point2f> tmpl{{38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
      for (auto& p : tmpl) p *= f;
      // Template points are fitted to image slots 7, 10, 14, 17 and 19, so the matrix maps crop to
      // image.
      return estimateSimilarityRobust(tmpl, {P[7], P[10], P[14], P[17], P[19]}, 10);
    }
    case MASK_CROP: {
      NYX_ASSERT(base_crop_size == 112, 0xe0b8111a);
      NYX_ASSERT_T(crop_border_size == 0, "crop_border_size == 0", 0x5299d325);
      NYX_ASSERT_ANON_D(vis.size() == kFda, 0x2c9b7d51,
                        "the mask crop needs one visibility per point, got " << points_visibility.size());
      const cv::Point2f E1 = P[7], E2 = P[10];
      const float xe = (E1.x + E2.x) / 2, ye = (E1.y + E2.y) / 2;
      cv::Point2f M;
      // The mouth is the mean of slots 17-19 when both corners are more than half visible, else
      // the more visible corner.
      if (vis[17] > 0.5f && vis[19] > 0.5f)
        M = (P[17] + P[18] + P[19]) / 3.f;
      else if (vis[17] > vis[19])
        M = P[17];
      else
        M = P[19];
      // The ratio and its tangent in double; only the tangent is narrowed.
      const float k1 = static_cast<float>(
          std::tan(static_cast<double>(E2.y - E1.y) / (static_cast<double>(E2.x - E1.x) + 1e-6)));
      // `k2` is the tangent of `k1`'s angle turned by a quarter turn.
      const float k2 = std::tan(std::atan(k1) + 1.5707964f);
      float cx = 0, cy = 0;
      int used = 0;
      for (int i = 0; i < kFda; ++i) {
        if (isFiller(table, i)) continue;  // points the scheme lacks stay out of the centroid
        cx += P[i].x;
        cy += P[i].y;
        ++used;
      }
      // `used` counts only non-filler points, so absent points do not pull the centroid toward
      // `(-1, -1)`.
      cx /= static_cast<float>(used);
      cy /= static_cast<float>(used);
      auto level = [&](float xr, float yr) {
        // Moves `(xr, yr)` along slope `k1` onto the line of slope `k2` through the centroid,
        // solving `yr + k1(x − xr) = cy + k2(x − cx)` for `x`.
        const float x = (k2 * cx - k1 * xr - (cy - yr)) / (k2 - k1);
        return cv::Point2f(x, k2 * (x - cx) + cy);
      };
      // Two template points on `x = 56` are fitted to the eye and mouth levels, with 5 iterations.
      return estimateSimilarityRobust({{56.0f, 51.5f}, {56.0f, 92.2f}}, {level(xe, ye), level(M.x, M.y)}, 5);
    }
    case FACE_CROP:
    case EYE_CROP:
    case NOSE_MOUTH_CROP:
      NYX_ASSERT_ANON_D(!construct_fda_kps, 0x3317b367,
                        "Construct fda kps supported only for FACE_CROP_INSIGHTFACE and MASK_CROP");
      return headCrop(P, vis, top_axis, front_axis, base_crop_size, crop_border_size, crop_type);
    default:
      NYX_ASSERT_ANON_D(!construct_fda_kps, 0x3317b367,
                        "Construct fda kps supported only for FACE_CROP_INSIGHTFACE and MASK_CROP");
      // Any other crop type value fails here.
      NYX_ASSERT(false, 0x8c46c545);
      return {};
  }
}

cv::Mat cropFromKeyPoints(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints,
                          std::int32_t base_crop_size, CropType crop_type, cv::Mat& transform,
                          bool construct_fda_kps, std::int32_t supersampling) {
  if (!construct_fda_kps)
    NYX_ASSERT(keypoints.points_source == nyx::fitter::NyxKeyPoints::PS_FDA, 0x57d04e12);
  if (crop_type != FACE_CROP_INSIGHTFACE) NYX_ASSERT(keypoints.with_points_visibility, 0x031a4502);
  cv::Vec3f top(0, 0, 0), front(0, 0, 0);
  if (crop_type != FACE_CROP_INSIGHTFACE && crop_type != MASK_CROP) {
    NYX_ASSERT(keypoints.with_directions, 0x428d5a98);
    // Both axes are passed to `crop` as `(x, z, −y)` of the key point directions.
    top = cv::Vec3f(keypoints.top_direction[0], keypoints.top_direction[2], -keypoints.top_direction[1]);
    front = cv::Vec3f(keypoints.front_direction[0], keypoints.front_direction[2], -keypoints.front_direction[1]);
  }
  std::vector<cv::Point2f> points;
  std::vector<float> visibility;
  for (const auto& p : keypoints.points) {
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    // Without visibilities every point gets 0; the insightface crop reads none of them.
    visibility.push_back(keypoints.with_points_visibility ? p.visibility_score : 0.f);
  }
  const cv::Matx23f m = crop(points, visibility, top, front, base_crop_size, 0, crop_type, construct_fda_kps);
  // The transform is handed back as doubles.
  cv::Mat(m).convertTo(transform, CV_64F);
  auto img = imaget::makeImageFromMat(image, false, true);
  auto warped = imaget::warpAffineImage(false, img, m, cv::Size(base_crop_size, base_crop_size), supersampling != 0,
                                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                                        cv::Scalar::all(0));
  return warped->getOriginal();
}

}  // namespace crop_by_fda
}  // namespace nyx
