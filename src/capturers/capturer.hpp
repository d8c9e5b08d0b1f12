#pragma once
// zorb::lumivex::Capturer: the object-interface object that turns an
// application image into face samples.
//
// CapturerImpl lists the public operations in slot order. Capturer implements
// them once for every kind of capturer: the argument checks, the image
// conversion, the busy guard, one call of an implementation operation, the
// hand-out of the samples and the wrapping of every failure into the caller's
// exception object (" wrap code: 0x<code>. sdk version: 3.26.0.").
//
// The busy guard is one atomic exchange: a guarded call made while another
// runs on the same object fails at once with 0xb0d7dc14; only the call that
// set the flag clears it. capture, the manual captures, resetHistory and
// setParameter are guarded; getType is not.
//
// A null out_exception makes an operation do nothing and return its failure
// value (nothing, null, -1).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "sample/raw_image_args.hpp"
#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace zorb {
namespace lumivex {

// Receives the samples of one capture: an array of `count` sample handles
// (null when count is 0), valid only during the call; the samples belong to
// the caller.
using AssignPointersVectorFunc = void (*)(void* result_pointers_vector, void** elements, std::uint32_t count);

// Wrap codes of the capturer's interface operations; the exports name them
// for the argument checks they make before forwarding.
namespace capturer_wrap {
constexpr std::uint32_t kCaptureRaw = 0x0079b9e5;
constexpr std::uint32_t kCaptureEncoded = 0x8b25c593;
constexpr std::uint32_t kManualCaptureRawEyes = 0xe918c280;
constexpr std::uint32_t kManualCaptureRawPoints = 0x4e69451b;
constexpr std::uint32_t kManualCaptureEncodedEyes = 0x7df96daf;
constexpr std::uint32_t kManualCaptureEncodedPoints = 0xda24ad10;
constexpr std::uint32_t kResetHistory = 0x2e8a48bf;
constexpr std::uint32_t kGetType = 0x26b008d8;
constexpr std::uint32_t kSetParameter = 0xd09a428d;
}  // namespace capturer_wrap

class CapturerImpl : public apiObject {
 public:
  enum CapturerType : std::int32_t {
    CAPTURER_TYPE_FRONTAL = 0,
    CAPTURER_TYPE_LEFT_PROFILE = 1,
    CAPTURER_TYPE_RIGHT_PROFILE = 2,
  };

  ~CapturerImpl() override = default;

  virtual void capture(const RawImageArgs& image, void* result_pointers_vector,
                       AssignPointersVectorFunc assign_pointers_vector_func, apiException** out_exception) = 0;
  virtual void capture(const unsigned char* data, std::int32_t data_size, void* result_pointers_vector,
                       AssignPointersVectorFunc assign_pointers_vector_func, apiException** out_exception) = 0;
  virtual RawSampleImpl* manualCapture(const RawImageArgs& image, float left_eye_x, float left_eye_y,
                                       float right_eye_x, float right_eye_y, apiException** out_exception) = 0;
  // points: points_count records of x, y, z.
  virtual RawSampleImpl* manualCapture(const RawImageArgs& image, const float* points, std::int32_t points_count,
                                       apiException** out_exception) = 0;
  virtual RawSampleImpl* manualCapture(const unsigned char* data, std::int32_t data_size, float left_eye_x,
                                       float left_eye_y, float right_eye_x, float right_eye_y,
                                       apiException** out_exception) = 0;
  virtual RawSampleImpl* manualCapture(const unsigned char* data, std::int32_t data_size, const float* points,
                                       std::int32_t points_count, apiException** out_exception) = 0;
  virtual void resetHistory(apiException** out_exception) = 0;
  virtual std::int32_t getType(apiException** out_exception) = 0;
  virtual void setParameter(const char* param_name, double param_value, apiException** out_exception) = 0;

 protected:
  CapturerImpl() = default;
};

class Capturer : public CapturerImpl {
 public:
  ~Capturer() override = default;

  void capture(const RawImageArgs& image, void* result_pointers_vector,
               AssignPointersVectorFunc assign_pointers_vector_func, apiException** out_exception) override;
  void capture(const unsigned char* data, std::int32_t data_size, void* result_pointers_vector,
               AssignPointersVectorFunc assign_pointers_vector_func, apiException** out_exception) override;
  RawSampleImpl* manualCapture(const RawImageArgs& image, float left_eye_x, float left_eye_y, float right_eye_x,
                               float right_eye_y, apiException** out_exception) override;
  RawSampleImpl* manualCapture(const RawImageArgs& image, const float* points, std::int32_t points_count,
                               apiException** out_exception) override;
  RawSampleImpl* manualCapture(const unsigned char* data, std::int32_t data_size, float left_eye_x,
                               float left_eye_y, float right_eye_x, float right_eye_y,
                               apiException** out_exception) override;
  RawSampleImpl* manualCapture(const unsigned char* data, std::int32_t data_size, const float* points,
                               std::int32_t points_count, apiException** out_exception) override;
  void resetHistory(apiException** out_exception) override;
  std::int32_t getType(apiException** out_exception) override;
  void setParameter(const char* param_name, double param_value, apiException** out_exception) override;

  // The implementation operations; a cascade calls those of its
  // sub-capturers directly, outside their busy guards.
  virtual void resetHistoryImpl() = 0;
  virtual std::vector<RawSample> captureImpl(const imaget::ImagePtr& image) = 0;
  virtual RawSample manualCaptureEyesImpl(const imaget::ImagePtr& image, cv::Point2f left_eye,
                                          cv::Point2f right_eye) = 0;
  virtual RawSample manualCapturePointsImpl(const imaget::ImagePtr& image,
                                            const std::vector<cv::Point3f>& points) = 0;
  virtual std::int32_t getTypeImpl() = 0;
  virtual void setParameterImpl(const std::string& name, double value) = 0;

  // A capturer from an ini file whose `capturer_impl_name` names the
  // implementation, with numeric overrides layered over the file. Its data
  // root is the file's directory (with its '/') followed by "../../".
  static CapturerImpl* create(const char* ini_file, std::int32_t overridden_count,
                              const char* const* overridden_keys, const double* overridden_values);
  // The same as a Capturer owned by the caller.
  static std::unique_ptr<Capturer> createCapturer(const char* ini_file, std::int32_t overridden_count,
                                                  const char* const* overridden_keys,
                                                  const double* overridden_values);

 protected:
  Capturer() = default;

 private:
  class BusyGuard;

  std::atomic<bool> _busy{false};
};

// Hands the samples to the caller: a new RawSample per sample, in order, in an
// array given to one call of assign_pointers_vector_func.
void assignPointersVector(const std::vector<RawSample>& samples, void* result_pointers_vector,
                          AssignPointersVectorFunc assign_pointers_vector_func);

// A sample angle in degrees from radians: the single-precision product with
// 180, divided by pi in double.
double poseDegrees(float radians);

// One sample; with downscale and a sample that is not too small, its copy
// reduced to the preferred size.
RawSample makeRawSample(bool downscale, const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
                        const cv::RotatedRect& rect, std::int32_t id, std::int32_t type, bool& too_small,
                        const nyx::fitter::NyxKeyPoints& iris_keypoints, double yaw, double pitch, double roll,
                        float score, float face_visibility_score);

}  // namespace lumivex
}  // namespace zorb
