/*
 * Wraps the library's quality, emotions, mask, eye-openness and background estimators behind the
 * AssessmentEstimators interface. Each estimate method hands the sample to one estimator, collects
 * its out-parameters into a small struct, and passes any reported failure to
 * rethrowEstimatorFailure, which throws it. Emotions come back as a byte stream, which ByteStream
 * gathers and the method then decodes into (code, confidence) pairs. The constructor and
 * withoutQuality differ in which estimators they create and in what order. The destructor releases
 * them in one fixed order.
 */
#include "assessment/quality_assessment_estimators.hpp"

#include <cstring>

#include "estimators/emotions_estimator.hpp"
#include "estimators/face_attributes_estimator.hpp"
#include "estimators/quality_estimator.hpp"
#include "utils/error.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {
namespace xev {

namespace {

// Appends every written chunk to one string, so the emotions estimator's output can be parsed
// after the call has returned.
class ByteStream : public stl_wraps::WrapOStream {
 public:
  void write(const char* data, std::size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

}  // namespace

// A null pointer means the call succeeded, so every call site can invoke this unconditionally
// after each estimator call.
void rethrowEstimatorFailure(apiException* exception) {
  if (exception == nullptr) return;
  // Taking ownership before the throw frees the estimator's heap exception when this scope
  // unwinds, while the thrown copy carries its code and message.
  const std::unique_ptr<apiException> owned(exception);
  throw apiException(*owned);
}

ObjectInterfaceEstimators::ObjectInterfaceEstimators(const std::string& quality_ini,
                                                     const std::string& emotions_ini,
                                                     const std::string& mask_ini,
                                                     const std::string& eyes_openness_ini,
                                                     const std::string& background_ini)
    : _quality(QualityEstimator::create(quality_ini.c_str())),
      _emotions(EmotionsEstimator::create(emotions_ini.c_str())),
      _mask(FaceAttributesEstimator::create(mask_ini.c_str(), 0, nullptr, nullptr)),
      _eyes_openness(FaceAttributesEstimator::create(eyes_openness_ini.c_str(), 0, nullptr, nullptr)),
      _background(FaceAttributesEstimator::create(background_ini.c_str(), 0, nullptr, nullptr)) {}

std::unique_ptr<ObjectInterfaceEstimators> ObjectInterfaceEstimators::withoutQuality(
    const std::string& eyes_openness_ini, const std::string& background_ini, const std::string& emotions_ini,
    const std::string& mask_ini) {
  // The private default constructor leaves all five pointers null, and only four are filled below,
  // so _quality stays null and quality() stops at its assert.
  std::unique_ptr<ObjectInterfaceEstimators> e(new ObjectInterfaceEstimators());
  e->_eyes_openness.reset(FaceAttributesEstimator::create(eyes_openness_ini.c_str(), 0, nullptr, nullptr));
  e->_background.reset(FaceAttributesEstimator::create(background_ini.c_str(), 0, nullptr, nullptr));
  e->_emotions.reset(EmotionsEstimator::create(emotions_ini.c_str()));
  e->_mask.reset(FaceAttributesEstimator::create(mask_ini.c_str(), 0, nullptr, nullptr));
  return e;
}

// Releases background, eye openness, mask, emotions and quality, in that order.
ObjectInterfaceEstimators::~ObjectInterfaceEstimators() {
  _background.reset();
  _eyes_openness.reset();
  _mask.reset();
  _emotions.reset();
  _quality.reset();
}

AssessmentEstimators::Quality ObjectInterfaceEstimators::quality(const RawSample& sample) {
  // Catches the withoutQuality case, which has no quality estimator.
  NYX_ASSERT(_quality, 0x5d20b7c4);
  Quality r{};
  apiException* exception = nullptr;
  // The six grades land in q[0]..q[5] in the estimator's argument order.
  _quality->estimateQualityExtended(&sample, &r.q[0], &r.q[1], &r.q[2], &r.q[3], &r.q[4], &r.q[5], &exception);
  rethrowEstimatorFailure(exception);
  return r;
}

AssessmentEstimators::Emotions ObjectInterfaceEstimators::emotions(const RawSample& sample) {
  ByteStream stream;
  apiException* exception = nullptr;
  const std::int32_t count = _emotions->estimateEmotions(&sample, stream, &exception);
  rethrowEstimatorFailure(exception);
  // Each record is an int32 code followed by a float. The assert requires the stream to hold
  // exactly count records, for example 24 bytes for a count of 3 with 8-byte records.
  constexpr std::size_t pair_size = sizeof(std::int32_t) + sizeof(float);
  NYX_ASSERT(count >= 0 && stream.bytes.size() == static_cast<std::size_t>(count) * pair_size, 0x3c9e51a7);
  Emotions result;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t code = 0;
    float confidence = 0;
    // memcpy reads each field at an arbitrary offset of the string buffer, which need not be
    // aligned for int32 or float.
    std::memcpy(&code, stream.bytes.data() + i * pair_size, sizeof code);
    std::memcpy(&confidence, stream.bytes.data() + i * pair_size + sizeof code, sizeof confidence);
    result.emplace_back(code, confidence);
  }
  return result;
}

AssessmentEstimators::Verdict ObjectInterfaceEstimators::mask(const RawSample& sample) {
  Verdict r{};
  apiException* exception = nullptr;
  _mask->estimateMaskedFace(&sample, &r.verdict, &r.score, &exception);
  rethrowEstimatorFailure(exception);
  return r;
}

AssessmentEstimators::EyesOpenness ObjectInterfaceEstimators::eyesOpenness(const RawSample& sample) {
  EyesOpenness r{};
  apiException* exception = nullptr;
  _eyes_openness->estimateEyesOpenness(&sample, &r.left_verdict, &r.right_verdict, &r.left_score, &r.right_score,
                                       &exception);
  rethrowEstimatorFailure(exception);
  return r;
}

AssessmentEstimators::Verdict ObjectInterfaceEstimators::background(const RawSample& sample) {
  Verdict r{};
  apiException* exception = nullptr;
  _background->estimateBackgroundUniformity(&sample, &r.verdict, &r.score, &exception);
  rethrowEstimatorFailure(exception);
  return r;
}

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
