/*
 * Fits face landmarks by running a cached, shared network on a rotated crop of the image. The
 * constructor takes the network from the model cache and checks its sizes. fitWithPrior gets an
 * affine map from network pixels to image points from cropTransform, warps the image through it,
 * scales the pixels into a tensor and runs the network. By fitter id, decodeFda or decodeMesh maps
 * the output points back through the same map and derives the angles. Both decoders write the pose
 * as x, y, 0, roll, yaw, pitch, the layout cropTransform reads back from previous_pose.
 */
#include "fitters/cnn_fitter.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {
namespace fitter {

using data::context::v2::Context;

namespace {

constexpr double kPi = 3.141592653589793;

float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

// Factor of a head angle in degrees for the tracking crop's enlargement.
float angleFactor(float degrees) {
  const float magnitude = std::fabs(degrees);
  // Rises linearly as |degrees| / 90 up to 60 degrees, then holds at 2/3; e.g. 30 gives 1/3, and
  // -75 gives 2/3.
  return magnitude >= 60.f ? 2.f / 3.f : magnitude / 90.f;
}

cv::Vec3f normalized(float a, float b, float c) {
  // Sums the squares in double, then divides each component by the length.
  const double length = std::sqrt(double(a) * a + double(b) * b + double(c) * c);
  return cv::Vec3f(static_cast<float>(a / length), static_cast<float>(b / length),
                   static_cast<float>(c / length));
}

int intParam(const Context& params, const char* key) {
  // Passes -1 as the default; the callers assert the value is positive, so the default fails those
  // checks.
  return data::context::v2::getRetypedContextValue<int>(params, key, -1);
}

}  // namespace

HeadAngles anglesFromDirections(const cv::Vec3f& t, const cv::Vec3f& f) {
  // The search starts with alpha from t's x and z, and beta and gamma at 0.
  float alpha = std::atan2(t[0], t[2]);
  float beta = 0.f;
  float gamma = 0.f;
  float best = -1e9f;
  HeadAngles result;
  float kept_alpha = alpha, kept_beta = beta, kept_gamma = gamma;
  // Gradient ascent of up to 100 steps with step 0.1. Steps 0 to 10 continue even without
  // improvement; after that, the first step that does not improve the score ends the search.
  for (int i = 0; i < 100; ++i) {
    const float sa = std::sin(alpha), ca = std::cos(alpha);
    const float sb = std::sin(beta), cb = std::cos(beta);
    const float sg = std::sin(gamma), cg = std::cos(gamma);
    const cv::Vec3f A(sa * cb, sb, ca * cb);
    const cv::Vec3f B(ca * sg + sa * sb * cg, -cb * cg, ca * sb * cg - sa * sg);
    // Network axes to image axes: image (x, y, z) = network (x, -z, y).
    result.top_direction = cv::Vec3f(A[0], -A[2], A[1]);
    result.front_direction = cv::Vec3f(B[0], -B[2], B[1]);
    // Each dot product is at most 1 for unit t and f, so a score of 2 means A matches t and B
    // matches f.
    const float score = (t[0] * A[0] + t[1] * A[1] + t[2] * A[2]) + (f[0] * B[0] + f[1] * B[1] + f[2] * B[2]);
    if (i == 0 || score > best) {
      best = score;
      kept_alpha = alpha;
      kept_beta = beta;
      kept_gamma = gamma;
      if (i == 99) break;
    } else if (i > 10) {
      break;
    }
    // Partial derivatives of the score with respect to alpha, beta and gamma.
    const float d_alpha = t[0] * ca * cb - t[2] * sa * cb + f[0] * (-sa * sg + ca * sb * cg) +
                          f[2] * (-sa * sb * cg - ca * sg);
    const float d_beta = -t[0] * sa * sb + t[1] * cb - t[2] * ca * sb + f[0] * (sa * cb * cg) +
                         f[1] * (sb * cg) + f[2] * (ca * cb * cg);
    const float d_gamma = f[0] * (ca * cg - sa * sb * sg) + f[1] * (cb * sg) + f[2] * (-ca * sb * sg - sa * cg);
    alpha += 0.1f * d_alpha;
    beta += 0.1f * d_beta;
    gamma += 0.1f * d_gamma;
  }
  // Roll, yaw and pitch come from the best angles kept, and pitch gets a fixed 0.2617994 rad
  // offset.
  result.roll = kept_alpha;
  result.yaw = kept_gamma;
  result.pitch = kept_beta + 0.2617994f;
  return result;
}

CNNFitter::CNNFitter(std::int32_t fitter_id_, const std::string& model_path, bool smooth_crop_,
                     bool use_mobile_gpu)
    : CNNFitterBase(fitter_id_, smooth_crop_) {
  // Acquired outside the try: if acquiring fails, the handle holds no network and there is nothing
  // to give back.
  acquireModel(model_handle, CNNFitterModelKey{fitter_id_, model_path, use_mobile_gpu});
  // Any failed size check releases the network and the cache use, then rethrows, so the cache
  // count stays balanced.
  try {
    the_cnn = model_handle.network;
    NYX_ASSERT_ANON(the_cnn, 0x2af73ec5);
    const cnn::Size in = the_cnn->input_size();
    const cnn::Size out = the_cnn->output_size();
    // The network input must be cnn_input_size square with cnn_input_channels channels, and the
    // output one cell of cnn_output_channels values.
    NYX_ASSERT_T(in.rows == std::uint64_t(fitter_params.cnn_input_size),
                 "the_cnn.input_size().rows == fitter_params.cnn_input_size", 0x98ec165d);
    NYX_ASSERT_T(in.cols == std::uint64_t(fitter_params.cnn_input_size),
                 "the_cnn.input_size().cols == fitter_params.cnn_input_size", 0xc9ae0657);
    NYX_ASSERT_T(in.channels == std::uint64_t(fitter_params.cnn_input_channels),
                 "the_cnn.input_size().channels == fitter_params.cnn_input_channels", 0x394d7df1);
    NYX_ASSERT_T(out.rows == 1, "the_cnn.output_size().rows == 1", 0xc3f04434);
    NYX_ASSERT_T(out.cols == 1, "the_cnn.output_size().cols == 1", 0x9fe6446d);
    NYX_ASSERT_T(out.channels == std::uint64_t(fitter_params.cnn_output_channels),
                 "the_cnn.output_size().channels == fitter_params.cnn_output_channels", 0xc62b0b52);
  } catch (...) {
    the_cnn.release();
    releaseModel(model_handle);
    throw;
  }
}

CNNFitter::~CNNFitter() {
  the_cnn.release();
  try {
    // Errors are swallowed because an exception escaping a destructor would terminate the program.
    releaseModel(model_handle);
  } catch (...) {
  }
}

std::uint32_t CNNFitter::get_cnn_mini_hash() const {
  return static_cast<std::uint32_t>(the_cnn->mini_hash());
}

cv::Matx23f CNNFitter::cropTransform(const cv::RotatedRect& rect, const NyxKeyPoints& prior,
                                     const Pose& previous_pose) const {
  // The crop angle in degrees, turned into radians.
  const float theta = static_cast<float>(double(rect.angle) * kPi / 180.0);
  float side = std::max(rect.size.width, rect.size.height);
  float cx = rect.center.x;
  float cy = rect.center.y;
  NYX_ASSERT_T(fitter_params.input_rr_size > 0, "input_rr_size > 0", 0xba0f6cd9);
  const cnn::Size in = the_cnn->input_size();
  const float c_u = (static_cast<float>(in.cols) - 1.f) * 0.5f;
  float c_v = (static_cast<float>(in.rows) - 1.f) * 0.5f;
  float h = 1.0f;

  // Only fitter id 1 adapts the crop to the prior; id 0 uses the rect as given.
  if (fitter_id == 1) {
    const bool both_eyes =
        !prior.empty() && prior.isAvailable(NyxKeyPoints::FF_LEFT_EYE) && prior.isAvailable(NyxKeyPoints::FF_RIGHT_EYE);
    if (!both_eyes) {
      // The crop moves up by a tenth of the face size.
      cy -= 0.1f * side;
      // Enlarged after the shift, so the shift uses the rect's own side.
      side = 1.5f * side;
      h = 0.85f;
    } else if (prior.points.size() == 470) {
      // The weight of the mesh box against the rect. With a face score of 0.3, w is 0.7; with 0.8,
      // w is capped at 0.9. Without a score, w is 0 and the rect alone decides.
      const float w = prior.with_face_visibility ? std::min(prior.face_visibility_score + 0.4f, 0.9f) : 0.f;
      std::vector<cv::Point2f> points;
      points.reserve(prior.points.size());
      for (const auto& p : prior.points) points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
      const cv::Rect box = cv::boundingRect(points);
      // Distance between points 13 and 14; a tenth of it is added to the box height.
      const double m = std::hypot(prior.points[13].x - prior.points[14].x, prior.points[13].y - prior.points[14].y);
      const float yaw_degrees = static_cast<float>(previous_pose[4] * 180.0 / kPi);
      const float pitch_degrees = static_cast<float>(previous_pose[5] * 180.0 / kPi);
      // Enlargement lies between 1.5 and about 1.567; e.g. yaw 30 and pitch 0 degrees give 1.5 +
      // 0.05 * 1/3, about 1.517.
      const float g = 1.5f + 0.05f * (angleFactor(pitch_degrees) + angleFactor(yaw_degrees));
      const int W = static_cast<int>(static_cast<float>(box.width) * g);
      int H = static_cast<int>(static_cast<float>(box.height) * g);
      H = static_cast<int>(H + 0.1 * m);
      // X and Y keep the enlarged box centred on the tight box.
      const int X = static_cast<int>(box.x - (W - box.width) * 0.5);
      const int Y = static_cast<int>(box.y - (H - box.height) * 0.5);
      const int S = std::max(W, H);
      side = static_cast<float>(S) * w + side * (1.f - w);
      cx = static_cast<float>(X + W / 2) * w + cx * (1.f - w);
      cy = static_cast<float>(Y + H / 2) * w + cy * (1.f - w);
      // The image centre now maps to network row 1.1 * c_v, so the face sits lower in the crop.
      c_v = 1.1f * c_v;
    } else {
      NYX_ASSERT_ANON_D(!prior.isAvailable(18), 0x7a9ea39e, "Needs verification");
      const cv::Point2d l = prior.getPoint(NyxKeyPoints::FF_LEFT_EYE);
      const cv::Point2d r = prior.getPoint(NyxKeyPoints::FF_RIGHT_EYE);
      const float ex = static_cast<float>(l.x) - static_cast<float>(r.x);
      const float ey = static_cast<float>(l.y) - static_cast<float>(r.y);
      const float e = static_cast<float>(std::sqrt(double(ex) * ex + double(ey) * ey));
      // With eyes but no mesh, the crop covers at least three eye distances; e.g. side 100 and eye
      // distance 60 give max(150, 180) = 180.
      side = std::max(1.5f * side, 3.f * e);
      h = 0.85f;
    }
  }

  // k is image units per network pixel: rect side 200 with input_rr_size 100 gives 2. The matrix
  // is k times the rotation by theta, with h narrowing the u column.
  const float k = side / fitter_params.input_rr_size;
  const float cos_t = std::cos(theta), sin_t = std::sin(theta);
  const float a = h * k * cos_t, b = -k * sin_t;
  const float c = h * k * sin_t, d = k * cos_t;
  // The translation sends network pixel (c_u, c_v) to (cx, cy), because x = a(u - c_u) + b(v -
  // c_v) + cx.
  return cv::Matx23f(a, b, cx - a * c_u - b * c_v, c, d, cy - c * c_u - d * c_v);
}

cv::Ptr<IShape> CNNFitter::fitWithPrior(imaget::ImagePtr image, cv::RotatedRect rect, NyxKeyPoints prior,
                                        const Pose& previous_pose) {
  NYX_ASSERT(image, 0x384c47d2);
  const cv::Matx23f m = cropTransform(rect, prior, previous_pose);
  const float theta = static_cast<float>(double(rect.angle) * kPi / 180.0);
  const cnn::Size in_size = the_cnn->input_size();
  const int input_rows = static_cast<int>(in_size.rows);
  const int input_cols = static_cast<int>(in_size.cols);
  // m maps network pixels to image points, so the warp uses WARP_INVERSE_MAP. Pixels outside the
  // image are 0 for id 0 and replicated from the border for id 1.
  const imaget::ImagePtr crop = imaget::warpImage(
      false, image, cv::Mat(m), cv::Size(input_cols, input_rows), smooth_crop,
      cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, fitter_id == 0 ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE,
      cv::Scalar(0));

  cnn::Tensor input(in_size);
  float* values = input.data();
  if (fitter_id == 0) {
    const cv::Mat cv_input = crop->getGray();
    NYX_ASSERT(cv_input.type() == CV_8UC1, 0x5fda514c);
    NYX_ASSERT(cv_input.isContinuous(), 0xf0f380a8);
    NYX_ASSERT(cv_input.rows == input_rows, 0xe24f4c13);
    NYX_ASSERT(cv_input.cols == input_cols, 0x8b803f40);
    const std::size_t n = std::size_t(input_rows) * std::size_t(input_cols);
    NYX_ASSERT_T(n <= in_size.total(), "n <= input.size().total()", 0xe24f4c13);
    const unsigned char* bytes = cv_input.ptr<unsigned char>();
    // Grey bytes are copied row-major and scaled to [0, 1].
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(bytes[i]) * (1.f / 255.f);
  } else {
    const cv::Mat colour = crop->getBgr();
    cv::Mat cv_input;
    // The network takes RGB. Grey crops are expanded to three channels; any other channel count
    // must already be 8-bit with 3 channels, or the next assertion fails.
    if (colour.channels() == 3)
      cv::cvtColor(colour, cv_input, cv::COLOR_BGR2RGB);
    else if (colour.channels() == 1)
      cv::cvtColor(colour, cv_input, cv::COLOR_GRAY2RGB);
    else
      cv_input = colour;
    NYX_ASSERT(cv_input.type() == CV_8UC3, 0x5aac97bf);
    NYX_ASSERT(cv_input.isContinuous(), 0xf0f380a8);
    NYX_ASSERT(cv_input.rows == input_rows, 0xe24f4c13);
    NYX_ASSERT(cv_input.cols == input_cols, 0x8b803f40);
    const std::size_t n = std::size_t(input_rows) * std::size_t(input_cols) * 3;
    NYX_ASSERT_T(n <= in_size.total(), "n <= input.size().total()", 0xe24f4c13);
    const unsigned char* bytes = cv_input.ptr<unsigned char>();
    // Interleaved RGB bytes are scaled to [-1, 1]: 0 gives -1, 127.5 gives 0, and 255 gives 1.
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(bytes[i]) * (1.f / 127.5f) - 1.f;
  }

  cnn::Tensor output;
  the_cnn->forward(input, output, nullptr);
  // The decoder is chosen by fitter id; only id 0 needs theta to unrotate its directions.
  return fitter_id == 0 ? decodeFda(output, m, rect, theta) : decodeMesh(output, m, rect);
}

cv::Ptr<IShape> CNNFitter::decodeFda(const cnn::Tensor& output, const cv::Matx23f& m,
                                     const cv::RotatedRect& rect, float theta) const {
  const cnn::Size& size = output.size();
  NYX_ASSERT_T(size.rows == 1, "output.size().rows == 1", 0xaaf495b3);
  NYX_ASSERT_T(size.cols == 1, "output.size().cols == 1", 0xc9de6a63);
  NYX_ASSERT_T(size.channels == std::uint64_t(fitter_params.cnn_output_channels),
               "output.size().channels == fitter_params.cnn_output_channels", 0xa6ad4786);
  const Context& params = fitter_params.params;
  const int cnn_output_points_visiblity_offset = intParam(params, "cnn_output_points_visiblity_offset");
  NYX_ASSERT(cnn_output_points_visiblity_offset > 0, 0x610b77f3);
  // Read with at rather than with the defaulted intParam read used for the other offsets.
  const int cnn_output_face_visibility_offset = params.at("cnn_output_face_visibility_offset").get<int>();
  NYX_ASSERT(cnn_output_face_visibility_offset > 0, 0xdc691356);
  const int points_count = fitter_params.points_count;
  const int channels = static_cast<int>(size.channels);
  // The offsets must leave their values inside the output.
  NYX_ASSERT_T(2 * points_count <= channels && cnn_output_points_visiblity_offset + points_count <= channels &&
                   cnn_output_face_visibility_offset < channels,
               "offsets inside the output", 0xa6ad4786);
  const float* o = output.data();

  std::vector<cv::Point2f> points(static_cast<std::size_t>(points_count));
  std::vector<float> visibility(static_cast<std::size_t>(points_count));
  float mean_x = 0.f, mean_y = 0.f;
  for (int i = 0; i < points_count; ++i) {
    // Channels 2i and 2i + 1 hold point i in network pixels; m carries it into the image.
    const float u = o[2 * i], v = o[2 * i + 1];
    points[i] = cv::Point2f(m(0, 0) * u + m(0, 1) * v + m(0, 2), m(1, 0) * u + m(1, 1) * v + m(1, 2));
    // Raw scores become visibilities in (0, 1) through the sigmoid.
    visibility[i] = sigmoid(o[cnn_output_points_visiblity_offset + i]);
    mean_x += points[i].x;
    mean_y += points[i].y;
  }
  mean_x /= static_cast<float>(points_count);
  mean_y /= static_cast<float>(points_count);
  const float face_visibility = sigmoid(o[cnn_output_face_visibility_offset]);

  const int cnn_output_directions_offset = intParam(params, "cnn_output_directions_offset");
  NYX_ASSERT(cnn_output_directions_offset > 0, 0xcf169194);
  NYX_ASSERT_T(cnn_output_directions_offset + 6 <= channels, "offsets inside the output", 0xa6ad4786);
  // Six values from this offset: the top direction, then the front direction, each normalised.
  const float* dir = o + cnn_output_directions_offset;
  cv::Vec3f t = normalized(dir[0], dir[1], dir[2]);
  cv::Vec3f f = normalized(dir[3], dir[4], dir[5]);
  const float cos_t = std::cos(theta), sin_t = std::sin(theta);
  const auto unrotate = [&](const cv::Vec3f& x) {
    // Rotates each direction by theta in the x–z plane, leaving y unchanged.
    return cv::Vec3f(cos_t * x[0] + sin_t * x[2], x[1], cos_t * x[2] - sin_t * x[0]);
  };
  t = unrotate(t);
  f = unrotate(f);
  const HeadAngles angles = anglesFromDirections(t, f);
  // The pose centre is the mean of the image points.
  const Pose pose{{mean_x, mean_y, 0.f, angles.roll, angles.yaw, angles.pitch}};
  return cv::makePtr<Shape>(rect, points, pose, visibility, angles.top_direction, angles.front_direction, 0,
                            face_visibility);
}

cv::Ptr<IShape> CNNFitter::decodeMesh(const cnn::Tensor& output, const cv::Matx23f& m,
                                      const cv::RotatedRect& rect) const {
  const Context& params = fitter_params.params;
  const int n = fitter_params.points_count;
  const int channels = static_cast<int>(output.size().total());
  const float* o = output.data();
  // Read with at, with no default value.
  const int score_offset = params.at("cnn_output_score_offset").get<int>();
  NYX_ASSERT_T(3 * (n - 2) <= channels && score_offset >= 0 && score_offset < channels, "offsets inside the output",
               0xc62b0b52);
  // Score / 50, clamped to [0, 1]: 25 gives 0.5, 80 gives 1, and -3 gives 0. It serves as every
  // point's visibility and as the face visibility.
  const float s = std::min(1.f, std::max(0.f, o[score_offset] / 50.f));

  const auto eyeCentre = [&](const char* key) {
    // Averages the (u, v, z) triples at the listed output indices.
    const Context& indexes = params.at(key);
    cv::Point3f sum(0, 0, 0);
    const std::size_t count = indexes.size();
    for (std::size_t i = 0; i < count; ++i) {
      const int j = indexes[static_cast<std::int64_t>(i)].get<int>();
      NYX_ASSERT_T(j >= 0 && 3 * j + 2 < channels, "eye index inside the output", 0xc62b0b52);
      sum += cv::Point3f(o[3 * j], o[3 * j + 1], o[3 * j + 2]);
    }
    return sum * (1.f / static_cast<float>(count));
  };
  const cv::Point3f R = eyeCentre("right_eye_indexes");
  const cv::Point3f L = eyeCentre("left_eye_indexes");

  std::vector<cv::Point3f> points(static_cast<std::size_t>(n));
  float mean_x = 0.f, mean_y = 0.f;
  for (int i = 0; i < n; ++i) {
    float u, v, z;
    // The first n - 2 points come straight from the output triples; point n - 2 is L and point n -
    // 1 is R.
    if (i < n - 2) {
      u = o[3 * i];
      v = o[3 * i + 1];
      z = o[3 * i + 2];
    } else {
      const cv::Point3f& eye = i == n - 2 ? L : R;
      u = eye.x;
      v = eye.y;
      z = eye.z;
    }
    // Only u and v pass through m; z is kept in network units.
    points[i] = cv::Point3f(m(0, 0) * u + m(0, 1) * v + m(0, 2), m(1, 0) * u + m(1, 1) * v + m(1, 2), z);
    mean_x += points[i].x;
    mean_y += points[i].y;
  }
  mean_x /= static_cast<float>(n);
  mean_y /= static_cast<float>(n);

  const cv::Point3f& p468 = points[n - 2];
  const cv::Point3f& p469 = points[n - 1];
  // Roll is the slope angle between the two eye points; the 1e-6 keeps the denominator off zero
  // when their x values are equal.
  const float roll = std::atan((p469.y - p468.y) / ((p469.x - p468.x) + 1e-6f));
  // Yaw and pitch come from the normal to the plane through the midpoint of points 0 and 199 and
  // through points 108 and 337. These indices require n to exceed 337.
  const cv::Point3f c = (points[0] + points[199]) * 0.5f;
  const cv::Point3f p = points[108] - c;
  const cv::Point3f q = points[337] - c;
  const cv::Point3f normal(p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x);
  const float yaw = -std::atan(normal.x / normal.z);
  const float pitch = std::atan(normal.y / normal.z);
  const Pose pose{{mean_x, mean_y, 0.f, roll, yaw, pitch}};
  // Mesh shapes carry zero directions and fitter id 1.
  return cv::makePtr<Shape>(rect, points, pose, std::vector<float>(static_cast<std::size_t>(n), s),
                            cv::Vec3f(0, 0, 0), cv::Vec3f(0, 0, 0), 1, s);
}

}  // namespace fitter
}  // namespace nyx
