/*
 * Runs the capturer's public operations through operation(). That helper returns a default value
 * when there is no exception slot, and otherwise runs the work under wrapApiCall with the
 * operation's wrap code. Inside, most operations take the object's busy flag through BusyGuard and
 * turn raw or encoded bytes into an image. They then call the matching Impl hook and hand results
 * out as heap-allocated RawSample objects, either singly or through a caller's vector-assign
 * callback. getType does not take the busy flag. makeRawSample and poseDegrees are free helpers
 * for building samples.
 */
#include "capturers/capturer.hpp"

#include <new>
#include <stdexcept>
#include <utility>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace zorb {
namespace lumivex {

namespace {

using namespace capturer_wrap;

// The frame of every public operation: nothing happens without a place for
// the exception object.
template <class R, class Work>
R operation(apiException** out_exception, std::uint32_t wrap_code, Work&& work) {
  // With a null out_exception the work is skipped entirely and R() comes back: nothing for void,
  // nullptr for the pointer results and false for getType's bool.
  if (out_exception == nullptr) return R();
  return wrapApiCall<R>(out_exception, wrap_code, std::forward<Work>(work));
}

imaget::ImagePtr rawImage(const RawImageArgs& a, const char* caller) {
  return imaget::makeImageFromRawData(a.data, a.image_width, a.image_height, a.format, a.with_crop, a.offset_x,
                                      a.offset_y, a.data_width, a.data_height, false, caller);
}

imaget::ImagePtr encodedImage(const unsigned char* data, std::int32_t data_size, const char* caller) {
  return imaget::decodeImage(data, data_size, false, caller);
}

void checkPointsPointer(const float* points) {
  NYX_ASSERT_D(points, 0x5b2e94c1, "Capturer::manualCapture: got null points ");
}

// points is a flat run of x, y, z triples; a points_count of 2 reads points[0] through points[5]
// into two Point3f.
std::vector<cv::Point3f> copyPoints(const float* points, std::int32_t points_count) {
  std::vector<cv::Point3f> out;
  out.reserve(static_cast<std::size_t>(points_count));
  for (std::int32_t i = 0; i < points_count; ++i)
    out.emplace_back(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
  return out;
}

// Returns a fresh heap copy that this code keeps no pointer to, so whoever receives the result has
// to free it.
RawSampleImpl* handOver(const RawSample& sample) { return new RawSample(sample); }

}  // namespace

// Lets only one guarded call run at a time per capturer: exchange(true) both sets the flag and
// reports whether it was already set.
class Capturer::BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {
    // A second call throws from the constructor, so its destructor never runs and the flag stays
    // set for the call that holds it.
    if (busy_.exchange(true))
      throw NYX_ERROR("Capture can't be runned in two threads by the same capturer object in the same time.",
                      0xb0d7dc14);
  }
  ~BusyGuard() { busy_.store(false); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::atomic<bool>& busy_;
};

void Capturer::capture(const RawImageArgs& image, void* result_pointers_vector,
                       AssignPointersVectorFunc assign_pointers_vector_func, apiException** out_exception) {
  operation<void>(out_exception, kCaptureRaw, [&] {
    // The guard lives until the lambda ends, so the flag covers image building, captureImpl and
    // the hand-out of samples.
    BusyGuard guard(_busy);
    const imaget::ImagePtr img = rawImage(image, "Capturer::capture");
    const std::vector<RawSample> samples = captureImpl(img);
    assignPointersVector(samples, result_pointers_vector, assign_pointers_vector_func);
  });
}

void Capturer::capture(const unsigned char* data, std::int32_t data_size, void* result_pointers_vector,
                       AssignPointersVectorFunc assign_pointers_vector_func, apiException** out_exception) {
  operation<void>(out_exception, kCaptureEncoded, [&] {
    BusyGuard guard(_busy);
    const imaget::ImagePtr img = encodedImage(data, data_size, "Capturer::capture");
    const std::vector<RawSample> samples = captureImpl(img);
    assignPointersVector(samples, result_pointers_vector, assign_pointers_vector_func);
  });
}

RawSampleImpl* Capturer::manualCapture(const RawImageArgs& image, float left_eye_x, float left_eye_y,
                                       float right_eye_x, float right_eye_y, apiException** out_exception) {
  return operation<RawSampleImpl*>(out_exception, kManualCaptureRawEyes, [&]() -> RawSampleImpl* {
    BusyGuard guard(_busy);
    const imaget::ImagePtr img = rawImage(image, "Capturer::manualCapture");
    return handOver(manualCaptureEyesImpl(img, {left_eye_x, left_eye_y}, {right_eye_x, right_eye_y}));
  });
}

RawSampleImpl* Capturer::manualCapture(const RawImageArgs& image, const float* points, std::int32_t points_count,
                                       apiException** out_exception) {
  return operation<RawSampleImpl*>(out_exception, kManualCaptureRawPoints, [&]() -> RawSampleImpl* {
    BusyGuard guard(_busy);
    const imaget::ImagePtr img = rawImage(image, "Capturer::manualCapture");
    // A negative count is turned into std::length_error here, before the assertion; a count of
    // zero falls through to the assertion.
    if (points_count < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    NYX_ASSERT_D(points_count > 0, 0x6786bebc, "Capturer::manualCapture: got wrong points count ");
    checkPointsPointer(points);
    return handOver(manualCapturePointsImpl(img, copyPoints(points, points_count)));
  });
}

RawSampleImpl* Capturer::manualCapture(const unsigned char* data, std::int32_t data_size, float left_eye_x,
                                       float left_eye_y, float right_eye_x, float right_eye_y,
                                       apiException** out_exception) {
  return operation<RawSampleImpl*>(out_exception, kManualCaptureEncodedEyes, [&]() -> RawSampleImpl* {
    BusyGuard guard(_busy);
    const imaget::ImagePtr img = encodedImage(data, data_size, "Capturer::manualCapture");
    return handOver(manualCaptureEyesImpl(img, {left_eye_x, left_eye_y}, {right_eye_x, right_eye_y}));
  });
}

RawSampleImpl* Capturer::manualCapture(const unsigned char* data, std::int32_t data_size, const float* points,
                                       std::int32_t points_count, apiException** out_exception) {
  return operation<RawSampleImpl*>(out_exception, kManualCaptureEncodedPoints, [&]() -> RawSampleImpl* {
    BusyGuard guard(_busy);
    // In this overload the count and pointer are checked before the image is decoded, so bad
    // points fail without any decoding, and a negative count goes straight to the assertion.
    NYX_ASSERT_D(points_count > 0, 0xdcf22db2, "Capturer::manualCapture: got wrong points count ");
    checkPointsPointer(points);
    const imaget::ImagePtr img = encodedImage(data, data_size, "Capturer::manualCapture");
    return handOver(manualCapturePointsImpl(img, copyPoints(points, points_count)));
  });
}

void Capturer::resetHistory(apiException** out_exception) {
  operation<void>(out_exception, kResetHistory, [&] {
    BusyGuard guard(_busy);
    resetHistoryImpl();
  });
}

std::int32_t Capturer::getType(apiException** out_exception) {
  // type starts at -1 and is set only after the assertion accepts one of the three capturer types.
  std::int32_t type = -1;
  // There is no BusyGuard here, so getType can run while another call holds the flag.
  const bool ok = operation<bool>(out_exception, kGetType, [&] {
    const std::int32_t t = getTypeImpl();
    NYX_ASSERT_T(t == CAPTURER_TYPE_FRONTAL || t == CAPTURER_TYPE_LEFT_PROFILE || t == CAPTURER_TYPE_RIGHT_PROFILE,
                 "type == CAPTURER_TYPE_FRONTAL || type == CAPTURER_TYPE_LEFT_PROFILE || "
                 "type == CAPTURER_TYPE_RIGHT_PROFILE",
                 0x9d5d883f);
    type = t;
    return true;
  });
  // Any false from operation, including the null out_exception case, yields -1, so a real type is
  // returned only when the lambda ran to its end.
  return ok ? type : -1;
}

void Capturer::setParameter(const char* param_name, double param_value, apiException** out_exception) {
  operation<void>(out_exception, kSetParameter, [&] {
    // param_name is asserted before the guard is taken, so a null name fails without touching the
    // busy flag.
    NYX_ASSERT(param_name, 0x145e0734);
    BusyGuard guard(_busy);
    setParameterImpl(param_name, param_value);
  });
}

void assignPointersVector(const std::vector<RawSample>& samples, void* result_pointers_vector,
                          AssignPointersVectorFunc assign_pointers_vector_func) {
  NYX_ASSERT(result_pointers_vector, 0xffaf47b3);
  NYX_ASSERT(assign_pointers_vector_func, 0x90870725);
  std::vector<void*> handles;
  handles.reserve(samples.size());
  try {
    // Each sample becomes its own heap copy, handed out as an apiObject* so the void* holds its
    // apiObject base address.
    for (const RawSample& s : samples) handles.push_back(static_cast<apiObject*>(new RawSample(s)));
  } catch (...) {
    // If an allocation fails part way, the copies already made are deleted before rethrowing, so
    // the callback is never called with a partial set.
    for (void* h : handles) delete static_cast<apiObject*>(h);
    throw;
  }
  // The callback gets nullptr when there are no samples, never a pointer into an empty vector,
  // plus the count as uint32_t. The objects are not freed here afterwards.
  assign_pointers_vector_func(result_pointers_vector, handles.empty() ? nullptr : handles.data(),
                              static_cast<std::uint32_t>(handles.size()));
}

// Multiplies in float, then widens and divides by pi in double; for example, 3.1415927 radians
// gives about 180.
double poseDegrees(float radians) { return static_cast<double>(radians * 180.0f) / 3.141592653589793; }

RawSample makeRawSample(bool downscale, const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
                        const cv::RotatedRect& rect, std::int32_t id, std::int32_t type, bool& too_small,
                        const nyx::fitter::NyxKeyPoints& iris_keypoints, double yaw, double pitch, double roll,
                        float score, float face_visibility_score) {
  RawSample sample(image, keypoints, rect, id, type, too_small, iris_keypoints, yaw, pitch, roll, score,
                   face_visibility_score);
  // too_small is read after the sample is built, and a too-small sample keeps its size even when
  // downscale is requested.
  if (downscale && !too_small) sample = sample.downscaleToPreferredSize();
  return sample;
}

}  // namespace lumivex
}  // namespace zorb
