/*
 * Exposes the calibration engine through an API in which each method runs its body inside
 * wrapApiCall, with outcomes reported through out_exception. initCalibration must come first: it
 * replaces the engine, dropping all stored views, and the other engine calls check that one
 * exists. addImage, getTip and calibrate delegate to the engine and copy points into caller
 * buffers as x, y float pairs. calibrate keeps its result as the camera parameters, which
 * saveCameraParameters writes, loadCameraParameters replaces and undistort uses. These parameters
 * survive a later initCalibration.
 */
#include "service/camera_calibrator.hpp"

#include <cmath>
#include <cstring>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::calibration::CameraParameters;

using namespace camera_calibrator_wrap;

// Labels that frame a serialized record; they are checked on load to reject streams that hold no
// such record or are cut short.
constexpr std::uint32_t camera_parameters_begin_label = 0xcc369fb0;
constexpr std::uint32_t camera_parameters_end_label = 0xf7ccf62f;

// Writes the value's raw bytes in host order and layout; get reads them back the same way.
template <class T>
void put(stl_wraps::WrapOStream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <class T>
T get(stl_wraps::WrapIStream& in) {
  T value{};
  in.read(reinterpret_cast<char*>(&value), sizeof(T));
  return value;
}

// Precondition: out has room for two floats per point, written as x then y.
void writePoints(const std::vector<cv::Point2f>& points, float* out) {
  for (std::size_t k = 0; k < points.size(); ++k) {
    out[2 * k] = points[k].x;
    out[2 * k + 1] = points[k].y;
  }
}

}  // namespace

// Record layout: begin label, reprojection error, width, height, nine matrix floats, coefficient
// count, the coefficients, end label. That is 15 four-byte words plus one per coefficient, so 80
// bytes with five coefficients.
void saveCameraParametersRecord(const CameraParameters& p, nyx::utils::binaryio::HostLayout& serializer,
                                stl_wraps::WrapOStream& output) {
  NYX_ASSERT_TD(!p.empty, "!_camera_parameters.empty", 0xf9207ec8,
                "CameraCalibrator::saveCameraParameters called with uninitialized camera parameters" << " ");
  NYX_ASSERT_T(p.calibration_image_size.width > 0, "_camera_parameters.calibration_image_size.width > 0",
               0xff674f16);
  NYX_ASSERT_T(p.calibration_image_size.height > 0, "_camera_parameters.calibration_image_size.height > 0",
               0x89b77ed8);
  const std::size_t n = p.distortion_coeffs.size();
  // These counts match the OpenCV distortion models; calibrate produces 5 or 8.
  NYX_ASSERT_T(n == 0 || n == 4 || n == 5 || n == 8,
               "_camera_parameters.distortion_coeffs.size() == 0 || _camera_parameters.distortion_coeffs.size() "
               "== 4 || _camera_parameters.distortion_coeffs.size() == 5 || "
               "_camera_parameters.distortion_coeffs.size() == 8",
               0x1b930e6b);
  put<std::uint32_t>(output, camera_parameters_begin_label);
  nyx::utils::binaryio::detectHostFloatEndianness(serializer);
  put<float>(output, p.reprojection_error);
  put<std::int32_t>(output, p.calibration_image_size.width);
  put<std::int32_t>(output, p.calibration_image_size.height);
  for (float v : p.camera_matrix) put<float>(output, v);
  put<std::uint32_t>(output, static_cast<std::uint32_t>(n));
  for (float v : p.distortion_coeffs) put<float>(output, v);
  put<std::uint32_t>(output, camera_parameters_end_label);
}

void loadCameraParametersRecord(CameraParameters& p, nyx::utils::binaryio::HostLayout& serializer,
                                stl_wraps::WrapIStream& input) {
  // Marked empty first, so a record that fails any later check leaves the parameters unusable by
  // undistort.
  p.empty = true;
  NYX_ASSERT_T(get<std::uint32_t>(input) == camera_parameters_begin_label,
               "_serializer.load_uint32_t(binary_stream) == camera_parameters_begin_label", 0x42424f5e);
  nyx::utils::binaryio::detectHostFloatEndianness(serializer);
  p.reprojection_error = get<float>(input);
  p.calibration_image_size.width = get<std::int32_t>(input);
  p.calibration_image_size.height = get<std::int32_t>(input);
  // Undistortion divides by the calibration size and scales by the matrix.
  NYX_ASSERT_T(p.calibration_image_size.width > 0, "_camera_parameters.calibration_image_size.width > 0",
               0x5d0e8a31);
  NYX_ASSERT_T(p.calibration_image_size.height > 0, "_camera_parameters.calibration_image_size.height > 0",
               0x6c2f4b97);
  // finite accumulates over the error, the matrix and the coefficients, so a single NaN or
  // infinity anywhere fails the load.
  bool finite = std::isfinite(p.reprojection_error);
  for (float& v : p.camera_matrix) {
    v = get<float>(input);
    finite = finite && std::isfinite(v);
  }
  NYX_ASSERT_T(finite, "camera parameters are finite", 0x3b71d2e6);
  const std::uint32_t distortion_coeffs_count = get<std::uint32_t>(input);
  // The count is checked against four values before resizing, so a corrupt count cannot request a
  // huge allocation.
  NYX_ASSERT(distortion_coeffs_count == 0 || distortion_coeffs_count == 4 || distortion_coeffs_count == 5 ||
                 distortion_coeffs_count == 8,
             0x8ef0547d);
  p.distortion_coeffs.resize(distortion_coeffs_count);
  for (float& v : p.distortion_coeffs) {
    v = get<float>(input);
    finite = finite && std::isfinite(v);
  }
  NYX_ASSERT_T(finite, "camera parameters are finite", 0x3b71d2e6);
  NYX_ASSERT_T(get<std::uint32_t>(input) == camera_parameters_end_label,
               "_serializer.load_uint32_t(binary_stream) == camera_parameters_end_label", 0xf7d8b8d2);
  p.empty = false;
}

void CameraCalibrator::initCalibration(std::int32_t image_width, std::int32_t image_height,
                                       std::int32_t pattern_type, std::int32_t pattern_width,
                                       std::int32_t pattern_height, bool fix_aspect_ratio, bool zero_tangent_dist,
                                       bool fix_principal_point, bool rational_model,
                                       apiException** out_exception) {
  wrapApiCall<void>(out_exception, kWrapInitCalibration, [&] {
    // The old engine is dropped before the new one is built, so a constructor that fails leaves no
    // engine and later calls fail their check.
    _calibrator.reset();
    nyx::calibration::CalibrationSettings settings;
    settings.image_size = cv::Size(image_width, image_height);
    settings.pattern_type = pattern_type;
    settings.pattern_size = cv::Size(pattern_width, pattern_height);
    settings.fix_aspect_ratio = fix_aspect_ratio;
    settings.zero_tangent_dist = zero_tangent_dist;
    settings.fix_principal_point = fix_principal_point;
    settings.rational_model = rational_model;
    _calibrator = std::make_shared<nyx::calibration::CameraCalibrator>(settings);
  });
}

void CameraCalibrator::addImage(const void* data, std::int32_t image_width, std::int32_t image_height,
                                std::int32_t format, bool with_crop, std::int32_t offset_x, std::int32_t offset_y,
                                std::int32_t data_width, std::int32_t data_height, std::int32_t* pattern_found,
                                std::int32_t* pattern_stored, float* pattern_out, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kWrapAddImage, [&] {
    NYX_ASSERT_D(_calibrator, 0x96bdc14a, "CameraCalibrator::addImage called without initCalibration" << " ");
    NYX_ASSERT(pattern_out, 0xa10935a3);
    NYX_ASSERT(pattern_found, 0x3f0c51d8);
    NYX_ASSERT(pattern_stored, 0xc4a7e260);
    *pattern_found = 0;
    *pattern_stored = 0;
    const imaget::ImagePtr image =
        imaget::makeImageFromRawData(data, image_width, image_height, format, with_crop, offset_x, offset_y,
                                     data_width, data_height, true, "CameraCalibrator::addImage");
    const std::vector<cv::Point2f> points = _calibrator->searchPattern(image->getColorOrGray());
    if (points.empty()) return;
    *pattern_found = 1;
    // Points are copied and found is set even when addPattern rejects the view as a duplicate;
    // pattern_stored tells the two cases apart.
    writePoints(points, pattern_out);
    *pattern_stored = _calibrator->addPattern(points) ? 1 : 0;
  });
}

float CameraCalibrator::getPatternSpaceCoverProgress(apiException** out_exception) {
  const float result = wrapApiCall<float>(out_exception, kWrapGetPatternSpaceCoverProgress, [&] {
    NYX_ASSERT_D(_calibrator, 0x6d9a4756,
                 "CameraCalibrator::getPatternSpaceCoverProgress called without initCalibration" << " ");
    return _calibrator->getPatternSpaceCoverProgress();
  });
  // Returns -1 on failure, since progress otherwise lies in 0..1.
  return *out_exception ? -1.f : result;
}

std::int32_t CameraCalibrator::getTip(float* pattern_out, apiException** out_exception) {
  return wrapApiCall<std::int32_t>(out_exception, kWrapGetTip, [&]() -> std::int32_t {
    NYX_ASSERT_D(_calibrator, 0xacff41b7, "CameraCalibrator::getTip called without initCalibration" << " ");
    NYX_ASSERT(pattern_out, 0x2d25b419);
    const std::vector<cv::Point2f> tip = _calibrator->getTip();
    // 0 means no pose was found, for example once every grid cell is covered; the buffer is then
    // left untouched.
    if (tip.empty()) return 0;
    writePoints(tip, pattern_out);
    return 1;
  });
}

float CameraCalibrator::calibrate(std::int32_t max_images, apiException** out_exception) {
  const float result = wrapApiCall<float>(out_exception, kWrapCalibrate, [&] {
    NYX_ASSERT_D(_calibrator, 0xa103fafb, "CameraCalibrator::calibrate called without initCalibration" << " ");
    const CameraParameters parameters =
        _calibrator->calibrate(static_cast<std::size_t>(static_cast<std::int64_t>(max_images)));
    // A failed calibration keeps the previous parameters and returns -1.
    if (parameters.empty) return -1.f;
    _camera_parameters = parameters;
    return _camera_parameters.reprojection_error;
  });
  return *out_exception ? -1.f : result;
}

void CameraCalibrator::saveCameraParameters(stl_wraps::WrapOStream& output, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kWrapSaveCameraParameters,
                    [&] { saveCameraParametersRecord(_camera_parameters, _serializer, output); });
}

void CameraCalibrator::loadCameraParameters(stl_wraps::WrapIStream& input, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kWrapLoadCameraParameters,
                    [&] { loadCameraParametersRecord(_camera_parameters, _serializer, input); });
}

void CameraCalibrator::undistort(const void* data, std::int32_t image_width, std::int32_t image_height,
                                 std::int32_t format, bool with_crop, std::int32_t offset_x, std::int32_t offset_y,
                                 std::int32_t data_width, std::int32_t data_height, float alpha,
                                 unsigned char* result_buffer, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kWrapUndistort, [&] {
    NYX_ASSERT_TD(!_camera_parameters.empty, "!_camera_parameters.empty", 0xdb7a4a17,
                  "CameraCalibrator::undistort called with uninitialized camera parameters" << " ");
    NYX_ASSERT(result_buffer, 0x8befe849);
    const imaget::ImagePtr image =
        imaget::makeImageFromRawData(data, image_width, image_height, format, with_crop, offset_x, offset_y,
                                     data_width, data_height, true, "CameraCalibrator::undistort");
    // Only gray, BGR and RGB are accepted; the check runs after the image is made.
    NYX_ASSERT(format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_BGR || format == irawimage::FORMAT_RGB,
               0x1701394a);
    const cv::Mat source = image->getColorOrGray();
    // destination wraps the caller's buffer. The check after undistort confirms OpenCV wrote into
    // it rather than reallocating, which would happen on a size or type mismatch.
    cv::Mat destination(source.rows, source.cols, source.type(), result_buffer);
    nyx::calibration::undistort(destination, source, _camera_parameters, alpha);
    NYX_ASSERT_T(destination.data == result_buffer, "destination.data == result_buffer", 0x0d61c3f9);
  });
}

}  // namespace lumivex
}  // namespace zorb
