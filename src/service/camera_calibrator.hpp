#pragma once
// zorb::lumivex::CameraCalibrator: the camera calibrator of the object
// interface. It builds images from the application's pixel buffers, drives
// one calibration engine per initCalibration, keeps the current camera
// parameters, saves and loads them as the camera parameters record, and
// undistorts images into the application's buffer. Each operation runs the
// wrapping procedure of api_object.hpp with its own wrap code.
//
// States: fresh (initCalibration, loadCameraParameters work); calibrating
// (an engine exists); parameters present (calibrate gave parameters or a
// record was loaded). Engine and parameters are independent.
#include <cstdint>
#include <memory>

#include "service/calibration_engine.hpp"
#include "utils/api_object.hpp"
#include "utils/binary_io.hpp"
#include "utils/wrap_istream.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

// Wrap codes of the camera calibrator's interface operations; the exports name them
// for the argument checks they make before forwarding.
namespace camera_calibrator_wrap {
constexpr std::uint32_t kWrapInitCalibration = 0xa2354287;
constexpr std::uint32_t kWrapAddImage = 0xe7d37f78;
constexpr std::uint32_t kWrapGetPatternSpaceCoverProgress = 0xb085792e;
constexpr std::uint32_t kWrapGetTip = 0xf3be4705;
constexpr std::uint32_t kWrapCalibrate = 0x3781cfb6;
constexpr std::uint32_t kWrapSaveCameraParameters = 0xc317683a;
constexpr std::uint32_t kWrapLoadCameraParameters = 0x11f36e1b;
constexpr std::uint32_t kWrapUndistort = 0xc698cbb7;
}  // namespace camera_calibrator_wrap

class CameraCalibratorImpl : public apiObject {
 public:
  ~CameraCalibratorImpl() override = default;

  virtual void initCalibration(std::int32_t image_width, std::int32_t image_height, std::int32_t pattern_type,
                               std::int32_t pattern_width, std::int32_t pattern_height, bool fix_aspect_ratio,
                               bool zero_tangent_dist, bool fix_principal_point, bool rational_model,
                               apiException** out_exception) = 0;
  virtual void addImage(const void* data, std::int32_t image_width, std::int32_t image_height, std::int32_t format,
                        bool with_crop, std::int32_t offset_x, std::int32_t offset_y, std::int32_t data_width,
                        std::int32_t data_height, std::int32_t* pattern_found, std::int32_t* pattern_stored,
                        float* pattern_out, apiException** out_exception) = 0;
  virtual float getPatternSpaceCoverProgress(apiException** out_exception) = 0;
  virtual std::int32_t getTip(float* pattern_out, apiException** out_exception) = 0;
  virtual float calibrate(std::int32_t max_images, apiException** out_exception) = 0;
  virtual void saveCameraParameters(stl_wraps::WrapOStream& output, apiException** out_exception) = 0;
  virtual void loadCameraParameters(stl_wraps::WrapIStream& input, apiException** out_exception) = 0;
  virtual void undistort(const void* data, std::int32_t image_width, std::int32_t image_height,
                         std::int32_t format, bool with_crop, std::int32_t offset_x, std::int32_t offset_y,
                         std::int32_t data_width, std::int32_t data_height, float alpha, unsigned char* result_buffer,
                         apiException** out_exception) = 0;

 protected:
  CameraCalibratorImpl() = default;
};

class CameraCalibrator : public CameraCalibratorImpl {
 public:
  CameraCalibrator() = default;
  ~CameraCalibrator() override = default;

  void initCalibration(std::int32_t image_width, std::int32_t image_height, std::int32_t pattern_type,
                       std::int32_t pattern_width, std::int32_t pattern_height, bool fix_aspect_ratio,
                       bool zero_tangent_dist, bool fix_principal_point, bool rational_model,
                       apiException** out_exception) override;
  void addImage(const void* data, std::int32_t image_width, std::int32_t image_height, std::int32_t format,
                bool with_crop, std::int32_t offset_x, std::int32_t offset_y, std::int32_t data_width,
                std::int32_t data_height, std::int32_t* pattern_found, std::int32_t* pattern_stored,
                float* pattern_out, apiException** out_exception) override;
  float getPatternSpaceCoverProgress(apiException** out_exception) override;
  std::int32_t getTip(float* pattern_out, apiException** out_exception) override;
  float calibrate(std::int32_t max_images, apiException** out_exception) override;
  void saveCameraParameters(stl_wraps::WrapOStream& output, apiException** out_exception) override;
  void loadCameraParameters(stl_wraps::WrapIStream& input, apiException** out_exception) override;
  void undistort(const void* data, std::int32_t image_width, std::int32_t image_height, std::int32_t format,
                 bool with_crop, std::int32_t offset_x, std::int32_t offset_y, std::int32_t data_width,
                 std::int32_t data_height, float alpha, unsigned char* result_buffer,
                 apiException** out_exception) override;

  const nyx::calibration::CameraParameters& cameraParameters() const { return _camera_parameters; }

 private:
  nyx::calibration::CameraParameters _camera_parameters;
  std::shared_ptr<nyx::calibration::CameraCalibrator> _calibrator;
  nyx::utils::binaryio::HostLayout _serializer;
};

// The camera parameters record: begin label 0xcc369fb0, reprojection error,
// width, height, nine matrix floats, the coefficient count (0, 4, 5 or 8),
// the coefficients, end label 0xf7ccf62f; 60 + 4n bytes, one 4-byte write or
// read per value.
void saveCameraParametersRecord(const nyx::calibration::CameraParameters& parameters,
                                nyx::utils::binaryio::HostLayout& serializer, stl_wraps::WrapOStream& output);
// Fills `parameters` as values arrive; it stays marked empty unless the whole
// record is sound.
void loadCameraParametersRecord(nyx::calibration::CameraParameters& parameters,
                                nyx::utils::binaryio::HostLayout& serializer, stl_wraps::WrapIStream& input);

}  // namespace lumivex
}  // namespace zorb
