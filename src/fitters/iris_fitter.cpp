/*
 * Fits five iris and fifteen eyelid points per eye from a face's landmark set. The constructor
 * takes a cached network and checks its sizes against the id's parameters. fitOnKeyPoints converts
 * the image to RGB and cuts a 300 x 300 face crop aligned to the landmarks. Around each usable eye
 * landmark it resizes an eye region, runs the network and maps the unpacked points back through
 * the eye-crop and face-crop transforms. An eye that cannot be cropped keeps its 20 points at
 * zero.
 */
#include "fitters/iris_fitter.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "utils/crop_by_fda.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace fitter {

namespace {

constexpr int EYES_COUNT = 2;
constexpr int face_crop_size = 300;

int intParam(const data::context::v2::Context& params, const char* key) { return params.at(key).get<int>(); }

// A packed output length as an int: finite, whole-number range only.
int lengthValue(float v) {
  // The negated test also rejects NaN, and -1 then fails the length check in fitOnKeyPoints; e.g.
  // 45.7 gives 45.
  if (!(v >= 0.f && v < 1e9f)) return -1;
  return static_cast<int>(v);
}

}  // namespace

IrisParams getIrisParams(std::int32_t fitter_id) {
  NYX_ASSERT_T(fitter_id == 2, "false", 0x46389452);
  IrisParams p;
  // The 40 points are two blocks of 20, each holding the 5 iris points followed by the 15 eyelid
  // points.
  p.points_count = 40;
  p.cnn_input_size = 64;
  p.cnn_input_channels = 3;
  p.cnn_output_channels = 228;
  p.additional_params["iris_points"] = 5;
  p.additional_params["eye_contour_points"] = 15;
  p.additional_params["eye_points_count"] = 20;
  p.unused = -1.f;
  return p;
}

IrisFitter::Shape::Shape(const std::vector<cv::Point3f>& points3d_, std::int32_t fitter_id_)
    : points3d(points3d_), fitter_id(fitter_id_) {
  points.reserve(points3d.size());
  for (const auto& p : points3d) points.emplace_back(p.x, p.y);
  const IrisParams fitter_params = getIrisParams(fitter_id);
  NYX_ASSERT_T(points.size() == static_cast<std::size_t>(fitter_params.points_count),
               "points.size() == fitter_params.points_count", 0x2f0a9669);
}

NyxKeyPoints IrisFitter::Shape::getKeyPoints() const { return keyPointsFromIris40(points, {}); }

void IrisFitter::Shape::getEyes(cv::Point2f& first, cv::Point2f& second) const {
  first = points[0];
  second = points[20];
}

IrisFitter::IrisFitter(std::int32_t fitter_id_, const std::string& model_path,
                       const utils::InferenceSettings& settings, bool smooth_crop_)
    : fitter_id(fitter_id_), smooth_crop(smooth_crop_) {
  // The model is taken before the try so that any failed check below can hand it back to the
  // cache.
  acquireModel(model_handle, IrisFitterModelKey{fitter_id_, model_path, settings});
  try {
    NYX_ASSERT_ANON(model_handle.network, 0x2af73ec5);
    the_cnn = model_handle.network;
    fitter_params = getIrisParams(fitter_id);
    const cnn::Size in = the_cnn->input_size();
    const cnn::Size out = the_cnn->output_size();
    NYX_ASSERT_T(in.rows == std::uint64_t(fitter_params.cnn_input_size),
                 "the_cnn.input_size().rows == fitter_params.cnn_input_size", 0x5eea4819);
    NYX_ASSERT_T(in.cols == std::uint64_t(fitter_params.cnn_input_size),
                 "the_cnn.input_size().cols == fitter_params.cnn_input_size", 0x0aa3e565);
    NYX_ASSERT_T(in.channels == std::uint64_t(fitter_params.cnn_input_channels),
                 "the_cnn.input_size().channels == fitter_params.cnn_input_channels", 0xff4ab532);
    NYX_ASSERT_T(out.rows == 1, "the_cnn.output_size().rows == 1", 0x186ed61a);
    NYX_ASSERT_T(out.cols == 1, "the_cnn.output_size().cols == 1", 0x9907f4ff);
    NYX_ASSERT_T(out.channels == std::uint64_t(fitter_params.cnn_output_channels),
                 "the_cnn.output_size().channels == fitter_params.cnn_output_channels", 0x2d84ed45);
    const auto& a = fitter_params.additional_params;
    NYX_ASSERT_T(intParam(a, "eye_points_count") == intParam(a, "iris_points") + intParam(a, "eye_contour_points"),
                 "fitter_params.additional_params.at(\"eye_points_count\").get<int>() == "
                 "fitter_params.additional_params.at(\"iris_points\").get<int>() + "
                 "fitter_params.additional_params.at(\"eye_contour_points\").get<int>()",
                 0x81c64f48);
  } catch (...) {
    // Drops this fitter's reference, then releases the handle so the cache's use count is not left
    // raised by a fitter that was never built.
    the_cnn.release();
    releaseModel(model_handle);
    throw;
  }
}

IrisFitter::~IrisFitter() {
  // Buffers and this fitter's network reference go before the handle is released; a failing
  // release is swallowed because a destructor must not throw.
  buffer_pool = cnn::BufferPool();
  the_cnn.release();
  try {
    releaseModel(model_handle);
  } catch (...) {
  }
}

// Rect and focal are ignored; fitByEyes also ends here, and with no landmarks fitOnKeyPoints
// returns the 40 zero points.
cv::Ptr<IShape> IrisFitter::fit(imaget::ImagePtr image, cv::RotatedRect, float) {
  return fitOnKeyPoints(image, NyxKeyPoints());
}

cv::Ptr<IShape> IrisFitter::fitWithParams(imaget::ImagePtr image, cv::RotatedRect, NyxKeyPoints key_points, float) {
  return fitOnKeyPoints(image, key_points);
}

cv::Ptr<IShape> IrisFitter::fitByEyes(imaget::ImagePtr image, cv::Point2f first_eye, cv::Point2f second_eye,
                                      float focal) {
  return fit(std::move(image), rectFromEyes(first_eye, second_eye), focal);
}

NyxKeyPoints::Point IrisFitter::transformPoint(const cv::Mat& matrix_transform, bool invert, double x, double y) {
  // Three rows are required, so a 2 x 3 affine matrix must first get a (0, 0, 1) row; only the
  // first two rows are applied, with no perspective divide.
  NYX_ASSERT(matrix_transform.rows == 3, 0x6d9971c8);
  cv::Mat m;
  matrix_transform.convertTo(m, CV_32F);
  if (invert) m = m.inv(cv::DECOMP_LU);
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  NyxKeyPoints::Point p;
  p.x = m.at<float>(0, 0) * fx + m.at<float>(0, 1) * fy + m.at<float>(0, 2);
  p.y = m.at<float>(1, 0) * fx + m.at<float>(1, 1) * fy + m.at<float>(1, 2);
  return p;
}

void IrisFitter::cropEye(const cv::Point2d& c, const cv::Mat& face_crop, cv::Mat& eye_crop,
                         cv::Matx33f& inverse) const {
  NYX_ASSERT_T(face_crop_size == face_crop.size().height, "face_crop_size == face_crop.size().height", 0xc8eaeb43);
  NYX_ASSERT_T(face_crop_size == face_crop.size().width, "face_crop_size == face_crop.size().width", 0xc8eaeb43);
  // m is the distance from c to the nearest border, so a square of side 2m centred on c stays
  // inside the crop.
  const double m = std::min(std::min(c.x, c.y), std::min(face_crop_size - c.x - 1, face_crop_size - c.y - 1));
  float side = static_cast<float>(2 * m);
  float half;
  int width;
  // The cap keeps the region centred; e.g. c = (150, 120) gives m = 120, side 240 capped to 135,
  // left 82, top 52, while c = (10, 150) gives m = 10, side 20, left 0, top 140.
  if (side > 135.f) {
    side = 135.f;
    half = 67.5f;
    width = 135;
  } else {
    half = side * 0.5f;
    width = static_cast<int>(side);
  }
  eye_crop.release();
  // A region narrower than one pixel (the eye within half a pixel of the
  // border) leaves the eye unfitted.
  if (width < 1) return;
  const int left = static_cast<int>(c.x - half);
  const int top = static_cast<int>(c.y - half);
  // The intersection with the crop bounds keeps the slice inside the image even after truncation.
  const cv::Rect region = cv::Rect(left, top, width, width) & cv::Rect(0, 0, face_crop.cols, face_crop.rows);
  if (region.width < 1 || region.height < 1) return;
  const int size = fitter_params.cnn_input_size;
  cv::resize(face_crop(region), eye_crop, cv::Size(size, size), 0, 0, cv::INTER_LINEAR);
  // forward maps face-crop (x, y) to (v(x - left), v(y - top)) in eye-crop pixels, e.g. v = 3.2
  // for side 20 and a 64-pixel input. Its inverse takes network coordinates back to the face crop.
  const float v = static_cast<float>(size) / side;
  const cv::Matx33f forward(v, 0.f, -v * static_cast<float>(left), 0.f, v, -v * static_cast<float>(top), 0.f, 0.f,
                            1.f);
  inverse = forward.inv(cv::DECOMP_LU);
}

cv::Ptr<IShape> IrisFitter::fitOnKeyPoints(const imaget::ImagePtr& image, const NyxKeyPoints& key_points) {
  NYX_ASSERT(image, 0x1e2fe622);
  const auto& a = fitter_params.additional_params;
  std::vector<cv::Point3f> results(static_cast<std::size_t>(fitter_params.points_count), cv::Point3f(0, 0, 0));
  // Without landmarks there is nothing to align the face crop to.
  if (key_points.empty()) return cv::makePtr<Shape>(results, fitter_id);

  cv::Mat rgb = image->getBgr().clone();
  cv::cvtColor(rgb, rgb, rgb.type() != CV_8UC1 ? cv::COLOR_BGR2RGB : cv::COLOR_GRAY2RGB);
  cv::Mat t_mat;
  // t_mat is used as the face-crop-to-image transform: image points enter the crop through its
  // inverse and fitted points leave through it.
  const cv::Mat face_cropped = crop_by_fda::cropFromKeyPoints(rgb, key_points, face_crop_size,
                                                              crop_by_fda::FACE_CROP_INSIGHTFACE, t_mat, true,
                                                              smooth_crop ? 1 : 0);
  NYX_ASSERT(t_mat.rows == 2, 0x86422936);
  NYX_ASSERT(t_mat.cols == 3, 0x206e93c3);
  cv::Mat M;
  t_mat.convertTo(M, CV_64F);
  M.push_back(cv::Mat((cv::Mat_<double>(1, 3) << 0, 0, 1)));
  NYX_ASSERT(face_cropped.type() == CV_8UC3, 0xff39b6e9);

  struct EyeRecord {
    float z = 0.f;
    cv::Matx33f inverse = cv::Matx33f::eye();
    cv::Mat crop;
    int feature = -1;
  };
  EyeRecord records[EYES_COUNT];
  for (const auto& point : key_points.points) {
    if (point.feature != NyxKeyPoints::FF_LEFT_EYE && point.feature != NyxKeyPoints::FF_RIGHT_EYE) continue;
    const NyxKeyPoints::Point c = transformPoint(M, true, point.x, point.y);
    // Eye landmarks with a visibility score under 0.3, or outside the face crop, are skipped and
    // leave their block at zero.
    if (point.visibility_score < 0.3f) continue;
    if (c.x < 0 || c.x > double(face_cropped.cols - 1) || c.y < 0 || c.y > double(face_cropped.rows - 1)) continue;
    cv::Mat eye_crop;
    cv::Matx33f inverse;
    cropEye(cv::Point2d(c.x, c.y), face_cropped, eye_crop, inverse);
    // The assertion requires the right-eye feature value to be the left-eye one plus one; a
    // repeated eye feature overwrites the earlier record.
    const int idx = point.feature - NyxKeyPoints::FF_LEFT_EYE;
    NYX_ASSERT(idx >= 0 && idx < EYES_COUNT, 0x0cfd7d19);
    // The landmark's z becomes the z of all 20 fitted points of that eye; the network's third
    // value per point is not read.
    records[idx].z = static_cast<float>(point.z);
    records[idx].inverse = inverse;
    records[idx].crop = eye_crop;
    records[idx].feature = point.feature;
  }

  const cnn::Size in_size = the_cnn->input_size();
  const int input_rows = static_cast<int>(in_size.rows);
  const int input_cols = static_cast<int>(in_size.cols);
  cv::Mat M_float;
  M.convertTo(M_float, CV_32F);
  std::size_t base = 0;
  for (EyeRecord& record : records) {
    if (record.crop.empty()) {
      // An unfitted eye still advances base by 20, so the right eye always fills slots 20-39.
      base += static_cast<std::size_t>(intParam(a, "eye_points_count"));
      continue;
    }
    // T chains eye crop to face crop (inverse) and face crop to image (M), so network outputs land
    // in image coordinates.
    const cv::Mat T = M_float * cv::Mat(record.inverse);
    cv::Mat cv_input = record.crop;
    NYX_ASSERT(cv_input.isContinuous(), 0xc3f41ba8);
    NYX_ASSERT(cv_input.rows == input_rows, 0xf2bdb8de);
    NYX_ASSERT(cv_input.cols == input_cols, 0xd9e9bd51);
    // Scales 0..255 to -1..1 (factor 2/255).
    cv_input.convertTo(cv_input, CV_32FC3, 0.00784313725490196, -1.0);
    const std::uint64_t n_values = in_size.total();
    NYX_ASSERT_T(n_values == cv_input.total() * std::uint64_t(cv_input.channels()), "cv_input.total() == input_size",
                 0xf2bdb8de);
    cnn::Tensor input;
    input.setStorage(cnn::BufferPool::getBuffer(buffer_pool, n_values));
    input.setSize(in_size);
    std::copy(cv_input.ptr<float>(), cv_input.ptr<float>() + n_values, input.data());
    cnn::Tensor output;
    the_cnn->forward(input, output, &buffer_pool);
    NYX_ASSERT(output.size().rows == 1, 0x705dfe95);
    NYX_ASSERT(output.size().cols == 1, 0x1523ba85);
    NYX_ASSERT_T(output.size().channels == std::uint64_t(fitter_params.cnn_output_channels),
                 "output.size().channels == fitter_params.cnn_output_channels", 0x4b629f4d);
    const float* out = output.data();
    const int iris_points = intParam(a, "iris_points");
    const int eye_contour_points = intParam(a, "eye_contour_points");
    const std::int64_t output_length = static_cast<std::int64_t>(output.size().channels);
    // The packed layout: two lengths, the contour block, the iris block.
    const int n = lengthValue(out[0]);
    const int n_iris = lengthValue(out[1]);
    // Each point takes three values, hence the lower bounds of 3 x 15 and 3 x 5; e.g. n = 45 and
    // n_iris = 15 need 62 of the 228 values.
    NYX_ASSERT_TD(n >= 3 * eye_contour_points && n_iris >= 3 * iris_points &&
                      2 + std::int64_t(n) + std::int64_t(n_iris) <= output_length,
                  "n >= 3 * eye_contour_points && m >= 3 * iris_points && 2 + n + m <= output_length", 0x5c0b7e21,
                  "packed output lengths " << out[0] << " and " << out[1] << " in " << output_length << " values");
    // The iris block starts after the two lengths and the n contour values, so iris point i is
    // read at n + 2 + 3i and fills slot i, 0-4, of the eye block.
    for (int i = 0; i < iris_points; ++i) {
      const NyxKeyPoints::Point p = transformPoint(T, false, out[n + 2 + 3 * i], out[n + 3 + 3 * i]);
      results[base + static_cast<std::size_t>(i)] = cv::Point3f(float(p.x), float(p.y), record.z);
    }
    for (int j = 0; j < eye_contour_points; ++j) {
      const NyxKeyPoints::Point p = transformPoint(T, false, out[2 + 3 * j], out[3 + 3 * j]);
      // contour_order keeps outputs 0-8 in place and reverses 9-14, e.g. output 9 goes to slot 14
      // and output 14 to slot 9, at block index 5 + slot.
      const int slot = contour_order[static_cast<std::size_t>(j)];
      results[base + static_cast<std::size_t>(iris_points + slot)] = cv::Point3f(float(p.x), float(p.y), record.z);
    }
    base += static_cast<std::size_t>(iris_points + eye_contour_points);
  }
  return cv::makePtr<Shape>(results, fitter_id);
}

}  // namespace fitter
}  // namespace nyx
