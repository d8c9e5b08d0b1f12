#pragma once
// Age and gender of one face sample: the shared interface of the estimator
// versions, the object-interface estimate with its busy guard, the age-class
// rule and the factory that reads an ini file.
#include <atomic>
#include <cstdint>

#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

class AgeGenderEstimatorImpl : public apiObject {};

class AgeGenderEstimator : public AgeGenderEstimatorImpl {
 public:
  enum Age : std::int32_t { AGE_UNDER_18 = 0, AGE_18_TO_37 = 1, AGE_37_TO_55 = 2, AGE_55_PLUS = 3 };
  enum Gender : std::int32_t { FEMALE = 0, MALE = 1 };

  struct AgeGender {
    std::int32_t age;
    float age_years;
    std::int32_t gender;
  };

  // Builds the implementation named by age_gender_impl_name in the ini file;
  // never returns null.
  static AgeGenderEstimator* create(const char* ini_file);

  ~AgeGenderEstimator() override;

  // Object-interface form: one call at a time per estimator; failures go to
  // *out_exception and leave the outputs untouched.
  static constexpr std::uint32_t kEstimateAgeGenderWrapCode = 0xf598f521;
  virtual void estimateAgeGender(const apiObject* sample, std::int32_t* age, std::int32_t* gender,
                                 float* age_years, apiException** out_exception);
  virtual AgeGender estimateAgeGender(const RawSample& sample) const = 0;

  // The age class of an age in years (NaN gives AGE_55_PLUS).
  static std::int32_t ageClass(float age_years);

 private:
  std::atomic<bool> _busy{false};
};

}  // namespace lumivex
}  // namespace zorb
