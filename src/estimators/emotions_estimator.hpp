#pragma once
// Emotions of one face sample: the shared interface of the estimator
// versions, the object-interface estimate that writes (emotion, confidence)
// pairs to the application's stream, and the factory that reads an ini file.
#include <atomic>
#include <cstdint>

#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

class EmotionsEstimatorImpl : public apiObject {};

class EmotionsEstimator : public EmotionsEstimatorImpl {
 public:
  enum Emotion : std::int32_t {
    NEUTRAL = 0,
    HAPPY = 1,
    ANGRY = 2,
    SURPRISED = 3,
    DISGUSTED = 4,
    SCARED = 5,
    SAD = 6,
  };

  struct Emotions {
    static constexpr int max_count = 7;
    std::int32_t count;
    float confidence[max_count];
    std::int32_t emotion[max_count];
  };

  // Builds the implementation named by emotion_impl_name in the ini file;
  // never returns null.
  static EmotionsEstimator* create(const char* ini_file);

  ~EmotionsEstimator() override;

  // Object-interface form: one call at a time per estimator; writes count
  // pairs of int32 emotion and float confidence and returns count (0 on
  // failure, reported through *out_exception).
  virtual std::int32_t estimateEmotions(const apiObject* sample, stl_wraps::WrapOStream& stream,
                                        apiException** out_exception);
  virtual Emotions estimateEmotions(const RawSample& sample) const = 0;

 private:
  std::atomic<bool> _busy{false};
};

}  // namespace lumivex
}  // namespace zorb
