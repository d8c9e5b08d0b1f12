/*
 * Implements the face sample behind the object interface. The constructor checks the sample type
 * against its landmarks and asks DownscaleParams whether the face region is large enough,
 * reporting a too-small face through too_small instead of throwing. Every stored coordinate is in
 * sample-image pixels; toFrame and mapToFrame turn them into frame pixels, and every getter that
 * returns positions goes through them. Most interface operations run inside wrapApiCall with their
 * own wrap code. toContext writes a normalized description of the sample, and computeFaceCut
 * derives the similarity transform and size of each face cut that getFaceCutRectangle reports.
 */
#include "sample/raw_sample.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/context.hpp"
#include "sample/downscale_params.hpp"
#include "utils/error.hpp"
#include "utils/similarity_transform.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::fitter::NyxKeyPoints;

using namespace raw_sample_wrap;

// The cast turns negative values into huge unsigned ones, so one comparison accepts only 0, 1 and
// 2; for example -1 becomes 4294967295 and is rejected.
bool isSampleType(std::int32_t type) { return static_cast<std::uint32_t>(type) <= 2u; }

// A double as int32, truncated toward zero; NaN gives 0, values beyond the
// int32 range saturate.
std::int32_t truncToInt32(double v) {
  // Only NaN compares unequal to itself.
  if (!(v == v)) return 0;
  // The range checks must come before the cast, because casting an out-of-range double to int32 is
  // undefined behaviour; 3e9 returns INT32_MAX here.
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Plain Euclidean distance, used as the eye distance in the frontal cuts.
double distance(const cv::Point2d& a, const cv::Point2d& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
}

// The names of the 21 points of the "fda" landmark set, by position.
const std::array<std::string, 21>& fdaPointNames() {
  // Built once on first use; toContext matches these names to keypoints by index, so their order
  // must follow the order of the landmark set.
  static const std::array<std::string, 21> names = {
      "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left",
      "right_eye_brow_up",  "right_eye_brow_right", "left_eye_left", "left_eye",
      "left_eye_right",     "right_eye_left",   "right_eye",          "right_eye_right",
      "left_ear_bottom",    "nose_left",        "nose",               "nose_right",
      "right_ear_bottom",   "mouth_left",       "mouth",              "mouth_right",
      "chin"};
  return names;
}

}  // namespace

// --- construction -------------------------------------------------------------

RawSample::RawSample(const imaget::ImagePtr& source_image, const NyxKeyPoints& keypoints,
                     const cv::RotatedRect& rrect, std::int32_t id, std::int32_t type, bool& too_small,
                     const NyxKeyPoints& iris_keypoints, double yaw, double pitch, double roll, float score,
                     float face_visibility_score) {
  // Cleared first, so a sample that is built fully reports false; it is set to true only on the
  // early return below.
  too_small = false;
  NYX_ASSERT(source_image, 0x658a917a);
  NYX_ASSERT_T(isSampleType(type),
               "type == RawSample::SAMPLE_TYPE_FRONTAL || type == RawSample::SAMPLE_TYPE_LEFT_PROFILE || type "
               "== RawSample::SAMPLE_TYPE_RIGHT_PROFILE",
               0x2abd4848);
  // Profile samples must come without landmarks, while frontal samples need both eyes, which the
  // frontal face cuts and getLeftEye/getRightEye rely on.
  if (type != SAMPLE_TYPE_FRONTAL) {
    NYX_ASSERT(keypoints.empty(), 0x23d44664);
  } else {
    NYX_ASSERT(!keypoints.empty(), 0xbcdb45ce);
    NYX_ASSERT(keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE), 0xfa5ac433);
    NYX_ASSERT(keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE), 0xab3184bf);
  }

  const imaget::ImagePtr region_source = source_image;
  // When the face region is too small, the constructor returns before any field is set, leaving a
  // default sample whose empty() is true.
  const DownscaleParams params(region_source, keypoints, iris_keypoints, rrect, type != SAMPLE_TYPE_FRONTAL);
  if (params.fail_low_size) {
    too_small = true;
    return;
  }

  _id = id;
  _type = type;
  _yaw = yaw;
  _pitch = pitch;
  _roll = roll;
  _score = score;
  _face_visibility_score = face_visibility_score;
  // The sample keeps a clone rather than the caller's image; _image_offset and _image_scale keep
  // their defaults, so toFrame is the identity for a newly built sample.
  _image = imaget::cloneImage(source_image);
  _keypoints = keypoints;
  _iris_keypoints = iris_keypoints;
  _rrect = rrect;
}

// --- accessors ----------------------------------------------------------------

cv::Point2d RawSample::toFrame(double x, double y) const {
  // Example: with scale 0.5 and offset (100, 40), sample point (20, 10) maps to frame point (140,
  // 60).
  return {x / _image_scale + _image_offset.x, y / _image_scale + _image_offset.y};
}

// Only the centre is shifted by the offset; the sizes are only divided by the scale, and the angle
// is kept because the scaling is uniform.
cv::RotatedRect RawSample::rotatedRectInFrame() const {
  const cv::Point2d c = toFrame(_rrect.center.x, _rrect.center.y);
  return cv::RotatedRect(cv::Point2f(static_cast<float>(c.x), static_cast<float>(c.y)),
                         cv::Size2f(static_cast<float>(_rrect.size.width / _image_scale),
                                    static_cast<float>(_rrect.size.height / _image_scale)),
                         _rrect.angle);
}

// Only x and y of each point are mapped. The flags and scores are copied before setPoints and
// check, so the check sees the same metadata as the source set.
NyxKeyPoints RawSample::mapToFrame(const NyxKeyPoints& set) const {
  std::vector<NyxKeyPoints::Point> points = set.getPoints();
  for (NyxKeyPoints::Point& p : points) {
    const cv::Point2d f = toFrame(p.x, p.y);
    p.x = f.x;
    p.y = f.y;
  }
  NyxKeyPoints result;
  result.points_source = set.points_source;
  result.with_directions = set.with_directions;
  result.top_direction = set.top_direction;
  result.front_direction = set.front_direction;
  result.with_face_visibility = set.with_face_visibility;
  result.face_visibility_score = set.face_visibility_score;
  result.with_points_visibility = set.with_points_visibility;
  result.setPoints(points);
  result.check();
  return result;
}

NyxKeyPoints RawSample::irisKeypointsInFrame() const { return mapToFrame(_iris_keypoints); }

// Profile samples hold an empty set, so this and keypointsInFrame raise 0x229242c5 for them.
const NyxKeyPoints& RawSample::keypoints() const {
  NYX_ASSERT_TD(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE) &&
                    _keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE) && !_keypoints.empty(),
                "_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE) && "
                "_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE) && !_keypoints.empty()",
                0x229242c5, "landmarks requested from raw sample without landmarks" << " ");
  return _keypoints;
}

NyxKeyPoints RawSample::keypointsInFrame() const { return mapToFrame(keypoints()); }

// Raises for an empty sample, for example one whose constructor reported too_small.
imaget::ImagePtr RawSample::image() const {
  NYX_ASSERT_D(_image, 0xf0a62746, "broken sample" << " ");
  return _image;
}

RawSample& toRawSample(RawSampleImpl& sample) {
  // Both overloads raise the same code when the handle is a different RawSampleImpl.
  RawSample* ptr2 = dynamic_cast<RawSample*>(&sample);
  NYX_ASSERT_D(ptr2, 0x6001ae69, "wrong sample" << " ");
  return *ptr2;
}

const RawSample& toRawSample(const RawSampleImpl& sample) {
  const RawSample* ptr2 = dynamic_cast<const RawSample*>(&sample);
  NYX_ASSERT_D(ptr2, 0x6001ae69, "wrong sample" << " ");
  return *ptr2;
}

// --- interface operations -----------------------------------------------------

void RawSample::getRectangle(std::int32_t* x, std::int32_t* y, std::int32_t* width, std::int32_t* height,
                             apiException** out_exception) const {
  // Gives the frame-aligned box around the rotated rectangle. Each corner is mapped to the frame,
  // left and top are floored, and right and bottom are ceiled. The +1 makes both edges inclusive;
  // for example x from 10.2 to 19.7 gives x = 10 and width 20 - 10 + 1 = 11.
  wrapApiCall<void>(out_exception, kWrapGetRectangle, [&] {
    cv::Point2f corners[4];
    _rrect.points(corners);
    // The sentinels are always replaced, because all four corners are compared.
    float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
    for (const cv::Point2f& c : corners) {
      const cv::Point2d f = toFrame(c.x, c.y);
      const float fx = static_cast<float>(f.x), fy = static_cast<float>(f.y);
      min_x = std::min(min_x, fx);
      min_y = std::min(min_y, fy);
      max_x = std::max(max_x, fx);
      max_y = std::max(max_y, fy);
    }
    const double left = std::floor(static_cast<double>(min_x)), top = std::floor(static_cast<double>(min_y));
    *x = truncToInt32(left);
    *y = truncToInt32(top);
    *width = truncToInt32(std::ceil(static_cast<double>(max_x)) - left + 1);
    *height = truncToInt32(std::ceil(static_cast<double>(max_y)) - top + 1);
  });
}

// An empty set still calls back, with null and count 0. Otherwise the count is in floats, not
// points: 21 points give 63. z is passed on without the frame scale, and the buffer is local, so
// the data is valid only during the callback.
void RawSample::landmarkBuffer(const NyxKeyPoints& set, void* user_data, LandmarksCallback callback) const {
  const std::vector<cv::Point3d> points = set.getPoints3D();
  if (points.empty()) {
    callback(user_data, nullptr, 0);
    return;
  }
  std::vector<float> buffer;
  buffer.reserve(points.size() * 3);
  for (const cv::Point3d& p : points) {
    const cv::Point2d f = toFrame(p.x, p.y);
    buffer.push_back(static_cast<float>(f.x));
    buffer.push_back(static_cast<float>(f.y));
    buffer.push_back(static_cast<float>(p.z));
  }
  callback(user_data, buffer.data(), static_cast<std::int32_t>(buffer.size()));
}

// Landmarks must be present here; the iris variant below only checks the type, so an empty iris
// set reaches the callback as null and 0.
void RawSample::getLandmarks(void* user_data, LandmarksCallback callback, apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapGetLandmarks, [&] {
    NYX_ASSERT_TD(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, "_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL",
                  0xabc18deb,
                  "RawSample::getLandmarks error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles"
                      << " ");
    NYX_ASSERT_D(!_keypoints.empty(), 0x8e66a97a,
                 "RawSample::getLandmarks error: keypoints must not be empty" << " ");
    landmarkBuffer(_keypoints, user_data, callback);
  });
}

void RawSample::getIrisLandmarks(void* user_data, LandmarksCallback callback,
                                 apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapGetIrisLandmarks, [&] {
    NYX_ASSERT_TD(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, "_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL",
                  0x3d05d0a5,
                  "RawSample::getIrisLandmarks error: only SAMPLE_TYPE_FRONTAL sample have iris landmarks"
                      << " ");
    landmarkBuffer(_iris_keypoints, user_data, callback);
  });
}

// The landmark is rounded to float before mapping, and the result is rounded again on output.
void RawSample::getLeftEye(float* x, float* y, apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapGetLeftEye, [&] {
    NYX_ASSERT_TD(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, "_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL",
                  0xe9069113,
                  "RawSample::getLeftEye error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles"
                      << " ");
    NYX_ASSERT_D(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE), 0x83ec4b94,
                 "RawSample::getLeftEye error: RawSample does not contain left eye" << " ");
    const cv::Point2d p = _keypoints.getPoint(NyxKeyPoints::FF_LEFT_EYE);
    const cv::Point2d f = toFrame(static_cast<float>(p.x), static_cast<float>(p.y));
    *x = static_cast<float>(f.x);
    *y = static_cast<float>(f.y);
  });
}

void RawSample::getRightEye(float* x, float* y, apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapGetRightEye, [&] {
    NYX_ASSERT_TD(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, "_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL",
                  0x987d3789,
                  "RawSample::getRightEye error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles"
                      << " ");
    NYX_ASSERT_D(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE), 0x93ba8c98,
                 "RawSample::getRightEye error: RawSample does not contain right eye" << " ");
    const cv::Point2d p = _keypoints.getPoint(NyxKeyPoints::FF_RIGHT_EYE);
    const cv::Point2d f = toFrame(static_cast<float>(p.x), static_cast<float>(p.y));
    *x = static_cast<float>(f.x);
    *y = static_cast<float>(f.y);
  });
}

// Angles are kept as doubles and narrowed to float only here.
void RawSample::getAngles(float* yaw, float* pitch, float* roll, apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapGetAngles, [&] {
    NYX_ASSERT_TD(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, "_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL",
                  0x09e19948,
                  "RawSample::getAngles error: only SAMPLE_TYPE_FRONTAL sample have landmarks and angles" << " ");
    *yaw = static_cast<float>(_yaw);
    *pitch = static_cast<float>(_pitch);
    *roll = static_cast<float>(_roll);
  });
}

std::int32_t RawSample::getID(apiException** out_exception) const {
  return wrapApiCall<std::int32_t>(out_exception, kWrapGetId, [&] { return _id; });
}

std::int32_t RawSample::getType(apiException** out_exception) const {
  return wrapApiCall<std::int32_t>(out_exception, kWrapGetType, [&] { return _type; });
}

float RawSample::getScore(apiException** out_exception) const {
  return wrapApiCall<float>(out_exception, kWrapGetScore, [&] { return _score; });
}

// No wrapApiCall here: out_exception is never written, and reading the field cannot raise.
float RawSample::getFaceVisibilityScore(apiException** /*out_exception*/) const { return _face_visibility_score; }

// The unsigned cast rejects negative cut types as well as values above 2. The cut image's corners
// are listed in the order top-left, bottom-left, bottom-right, top-right, taken through the cut
// transform into the sample image and then into the frame. `corners` receives 8 floats as x, y
// pairs in that order.
void RawSample::getFaceCutRectangle(std::int32_t cut_type, float* corners, apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapGetFaceCutRectangle, [&] {
    NYX_ASSERT_TD(static_cast<std::uint32_t>(cut_type) <= 2u,
                  "cut_type == FACE_CUT_BASE || cut_type == FACE_CUT_FULL_FRONTAL || cut_type == FACE_CUT_TOKEN_FRONTAL",
                  0xacff4729, "wrong cut type" << " ");
    const FaceCut cut = computeFaceCut(cut_type);
    const float w = static_cast<float>(cut.width), h = static_cast<float>(cut.height);
    const std::vector<cv::Point2f> cut_corners = {{0, 0}, {0, h - 1}, {w - 1, h - 1}, {w - 1, 0}};
    std::vector<cv::Point2f> corners_on_image;
    cv::transform(cut_corners, corners_on_image, cv::Mat(cut.transform));
    NYX_ASSERT(corners_on_image.size() == 4, 0xcb3f8b13);
    for (std::size_t i = 0; i < 4; ++i) {
      const cv::Point2d f = toFrame(corners_on_image[i].x, corners_on_image[i].y);
      corners[2 * i] = static_cast<float>(f.x);
      corners[2 * i + 1] = static_cast<float>(f.y);
    }
  });
}

std::int32_t RawSample::getFrameID(apiException** out_exception) const {
  return wrapApiCall<std::int32_t>(out_exception, kWrapGetFrameId, [&] { return _frame_id; });
}

// True once setOriginalImage has stored a frame; the constructor never sets it.
bool RawSample::hasOriginalImage(apiException** out_exception) const {
  return wrapApiCall<bool>(out_exception, kWrapHasOriginalImage, [&] { return static_cast<bool>(_original_image); });
}

// Only 8-bit one- or three-channel continuous data is handed out, so a caller can read rows x cols
// x channels bytes straight from *data. rows and cols come from the image object, not from the
// Mat.
void RawSample::getOriginalImage(std::int32_t* rows, std::int32_t* cols, std::int32_t* format,
                                 const unsigned char** data, apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapGetOriginalImage, [&] {
    NYX_ASSERT_D(_original_image, 0xe7964ca1,
                 "RawSample::getOriginalImage error: original_image dosen't set" << " ");
    const cv::Mat cv_original_image = _original_image->getOriginal();
    NYX_ASSERT_TD(cv_original_image.type() == CV_8UC1 || cv_original_image.type() == CV_8UC3,
                  "cv_original_image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)) || "
                  "cv_original_image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))",
                  0xb4da840a,
                  "RawSample::getOriginalImage error: only CV_8UC1 or CV_8UC3 images are supported" << " ");
    NYX_ASSERT_D(cv_original_image.isContinuous(), 0xc7de8eab,
                 "RawSample::getOriginalImage error: the image must be continuous" << " ");
    *rows = _original_image->rows;
    *cols = _original_image->cols;
    *format = _original_image->original_format;
    *data = cv_original_image.data;
  });
}

// --- Context form -------------------------------------------------------------

void RawSample::toContext(nyx::data::context::v2::Context& ctx, apiException** out_exception) const {
  // The box is zero-initialized so that x, y, width and height hold defined values when
  // getRectangle reports an error through out_exception.
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  getRectangle(&x, &y, &width, &height, out_exception);

  float W, H;
  // A downscaled sample normalizes by the size of the frame it came from; otherwise the sample
  // image is the reference. Example: with W = 640, x = 64 and width = 128, the horizontal entries
  // are 0.1 and 0.3.
  if (_downscaled) {
    W = static_cast<float>(_source_width);
    H = static_cast<float>(_source_height);
  } else {
    const imaget::ImagePtr img = image();
    W = static_cast<float>(img->cols);
    H = static_cast<float>(img->rows);
  }

  auto& bbox = ctx["bbox"];
  bbox.push_back(static_cast<double>(static_cast<float>(x) / W));
  bbox.push_back(static_cast<double>(static_cast<float>(y) / H));
  // The right and bottom edges in 64 bits: x + width may pass the int32 range.
  bbox.push_back(static_cast<double>(static_cast<float>(std::int64_t{x} + width) / W));
  bbox.push_back(static_cast<double>(static_cast<float>(std::int64_t{y} + height) / H));

  ctx["confidence"] = static_cast<double>(_score);
  ctx["class"] = std::string("face");
  auto& keypoints_ctx = ctx["keypoints"];
  keypoints_ctx["fitter_type"] = std::string("fda");

  // keypointsInFrame raises for profile samples, after bbox, confidence, class and fitter_type
  // have already been written.
  const std::vector<NyxKeyPoints::Point> points = keypointsInFrame().getPoints();
  const auto& names = fdaPointNames();
  // Names are added only when the set has at most 21 points, as the name table does; a larger set
  // is written to the "points" list only.
  const bool named = points.size() <= names.size();
  const double w = W, h = H;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double px = points[i].x / w, py = points[i].y / h;
    nyx::data::context::v2::Context point;
    auto& proj = point["proj"];
    proj.push_back(px);
    proj.push_back(py);
    if (named) {
      auto& named_proj = keypoints_ctx[names[i]]["proj"];
      named_proj.push_back(px);
      named_proj.push_back(py);
    }
    keypoints_ctx["points"].push_back(std::move(point));
  }

  // The pose angles are written as stored, with no normalization.
  auto& pose = ctx["pose"];
  pose["yaw"] = _yaw;
  pose["pitch"] = _pitch;
  pose["roll"] = _roll;
  ctx["id"] = static_cast<std::int64_t>(_id);
}

// --- face cut geometry --------------------------------------------------------

FaceCut RawSample::computeFaceCut(std::int32_t cut_type) const {
  FaceCut cut;
  double width = 0, height = 0;
  switch (cut_type) {
    // The upright box is 1.5 times the rectangle's width and gains half that width in height; the
    // rectangle's angle is dropped. Example: w = 100 and h = 120 give a 150 x 170 cut. For an
    // angle-0 box, corners[0] is bottom-left and corners[1] is top-left, so cut (0, H) and (0, 0)
    // map onto them.
    case FACE_CUT_BASE: {
      const double cx = _rrect.center.x, cy = _rrect.center.y;
      const double w = _rrect.size.width, h = _rrect.size.height;
      const float W = static_cast<float>(w + 0.5 * w);
      const float H = static_cast<float>(h + 0.5 * w);
      const cv::RotatedRect box(cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)), cv::Size2f(W, H), 0);
      cv::Point2f box_corners[4];
      box.points(box_corners);
      cut.transform = similarityTransformBy2Points(cv::Point2d(0, H), cv::Point2d(0, 0),
                                                   cv::Point2d(box_corners[0].x, box_corners[0].y),
                                                   cv::Point2d(box_corners[1].x, box_corners[1].y));
      width = std::floor(static_cast<double>(W) + 0.5);
      height = std::floor(static_cast<double>(H) + 0.5);
      break;
    }
    // The side S is four eye distances, and the eyes sit at 0.375 S and 0.625 S on row 0.6 S,
    // which is 0.25 S = d apart, so the transform has scale 1. Example: d = 50 gives S = 200, eyes
    // at (75, 120) and (125, 120), and a 200 x 267 size, which becomes 200 x 268.
    case FACE_CUT_TOKEN_FRONTAL: {
      NYX_ASSERT_TD(_type == SAMPLE_TYPE_FRONTAL, "_type == SAMPLE_TYPE_FRONTAL", 0x84f9cf1b,
                    "Token Frontal cut supports only Frontal samples" << " ");
      NYX_ASSERT(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE), 0x83167a34);
      NYX_ASSERT(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE), 0x71654c0a);
      const cv::Point2d L = _keypoints.getPoint(NyxKeyPoints::FF_LEFT_EYE);
      const cv::Point2d R = _keypoints.getPoint(NyxKeyPoints::FF_RIGHT_EYE);
      const double S = 4 * distance(L, R);
      cut.transform =
          similarityTransformBy2Points(cv::Point2d(0.375 * S, 0.6 * S), cv::Point2d(0.625 * S, 0.6 * S), L, R);
      width = std::floor(S + 0.5);
      height = std::floor(S / 0.75 + 0.5);
      break;
    }
    case FACE_CUT_FULL_FRONTAL: {
      NYX_ASSERT_TD(_type == SAMPLE_TYPE_FRONTAL, "_type == SAMPLE_TYPE_FRONTAL", 0xa6cbf4e4,
                    "Full Frontal cut supports only Frontal samples" << " ");
      NYX_ASSERT(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE), 0x9cf8f676);
      NYX_ASSERT(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE), 0xf5d59d5e);
      const cv::Point2d L = _keypoints.getPoint(NyxKeyPoints::FF_LEFT_EYE);
      const cv::Point2d R = _keypoints.getPoint(NyxKeyPoints::FF_RIGHT_EYE);
      const double d = distance(L, R);
      // E places the eyes at (-d/2, 0) and (d/2, 0) without scaling, so y_max is how far the
      // lowest landmark lies below the eye line and x_max is the widest half-extent. Both start at
      // 0, so landmarks above the eyes add nothing.
      const cv::Matx23f E = similarityTransformBy2Points(L, R, cv::Point2d(-d / 2, 0), cv::Point2d(d / 2, 0));
      std::vector<cv::Point2d> points;
      for (const cv::Point2d& p : _keypoints.getPoints2D())
        points.emplace_back(static_cast<double>(E(0, 0)) * p.x + static_cast<double>(E(0, 1)) * p.y + E(0, 2),
                            static_cast<double>(E(1, 0)) * p.x + static_cast<double>(E(1, 1)) * p.y + E(1, 2));
      NYX_ASSERT(points.size() > 2, 0x23e4ebd2);
      double y_max = 0, x_max = 0;
      for (const cv::Point2d& p : points) {
        y_max = std::max(y_max, p.y);
        x_max = std::max(x_max, std::abs(p.x));
      }
      // B and F are at least 2d and 2.86d. The eight rows say: u lies between max(1.82F, 1.25P)
      // and min(2.6F, 1.43P); u - 2v lies between 2(P - B) and 3.333(P - B); v is at least 0; and
      // v - u is at most P.
      const double B = std::max(y_max, 2 * d);
      const double F = 2 * std::max(x_max, 1.43 * d);
      const double P = 1.9 * B;
      const double a[8] = {-1, 1, -1, 1, -1, 1, 0, -1};
      const double b[8] = {0, 0, 0, 0, 2, -2, -1, 1};
      const double c[8] = {-1.82 * F, 2.6 * F, -1.25 * P, 1.43 * P, -2 * (P - B), 3.333 * (P - B), 0, P};
      double u = 1.34 * P, v = 0.5 * (1.34 * P - P);
      double best_error = 1e9, best_u = 0, best_v = 0;
      // Twenty steps of gradient descent on the sum of squared constraint violations; the best
      // point seen is kept, and the loop stops early once nothing is violated. Example: with d =
      // 50, y_max = 80 and x_max = 60, B = 100, F = 143 and P = 190. The start value u = 254.6
      // breaks only u >= 260.26, and each step closes 20% of the gap, so best_u is about 260.18.
      // That gives height 260 and width 200.
      for (int iteration = 0; iteration < 20; ++iteration) {
        double Q = 0, gu = 0, gv = 0;
        for (int k = 0; k < 8; ++k) {
          const double s = a[k] * u + b[k] * v;
          if (s > c[k]) {
            const double r = s - c[k];
            Q += r * r;
            gu += 2 * r * a[k];
            gv += 2 * r * b[k];
          }
        }
        if (Q < best_error) {
          best_error = Q;
          best_u = u;
          best_v = v;
        }
        if (Q == 0) break;
        u = u - 0.1 * gu;
        v = v - 0.1 * gv;
      }
      // u becomes the cut height and 0.77 u its width. The eye row is v below the top plus P - B;
      // in the example above, 32.3 + 90 = 122.3.
      width = std::floor(0.77 * best_u + 0.5);
      height = std::floor(best_u + 0.5);
      const double row = best_v + P - B;
      const double int_width = truncToInt32(width);
      // The eyes are placed symmetrically about the middle of the truncated width and keep their
      // distance d, so the cut has the sample's scale.
      cut.transform = similarityTransformBy2Points(cv::Point2d(int_width / 2 - d / 2, row),
                                                   cv::Point2d(int_width / 2 + d / 2, row), L, R);
      break;
    }
    default:
      // getFaceCutRectangle filters cut types beforehand, so this is reached only by other callers
      // of computeFaceCut.
      throw NYX_ERROR("wrong cut type", 0x83eaad76);
  }
  // Sizes are kept below the int32 limit so that the even rounding cannot
  // overflow.
  constexpr double kLargestSide = std::numeric_limits<std::int32_t>::max() - 1;
  cut.width = truncToInt32(std::min(width, kLargestSide));
  cut.height = truncToInt32(std::min(height, kLargestSide));
  // An odd size grows by one, for example 267 becomes 268; the clamp above leaves room for this
  // step.
  cut.width += cut.width % 2;
  cut.height += cut.height % 2;
  return cut;
}

}  // namespace lumivex
}  // namespace zorb
