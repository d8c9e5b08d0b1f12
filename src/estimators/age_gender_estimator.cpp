/*
 * Provides the age-class rule, the factory that picks an estimator version by the ini's
 * age_gender_impl_name, and the object-interface estimate. That estimate guards against concurrent
 * use, then delegates to the version's own estimateAgeGender.
 */
#include "estimators/age_gender_estimator.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "estimators/age_gender_estimator_v1.hpp"
#include "estimators/age_gender_estimator_v2.hpp"
#include "estimators/age_gender_estimator_v3.hpp"
#include "estimators/estimator_ini.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

AgeGenderEstimator::~AgeGenderEstimator() = default;

// The bounds are half-open. For example, 17.9 gives AGE_UNDER_18 and 37 gives AGE_37_TO_55. NaN
// fails every comparison.
std::int32_t AgeGenderEstimator::ageClass(float age_years) {
  if (age_years < 18.0f) return AGE_UNDER_18;
  if (age_years < 37.0f) return AGE_18_TO_37;
  if (age_years < 55.0f) return AGE_37_TO_55;
  return AGE_55_PLUS;
}

AgeGenderEstimator* AgeGenderEstimator::create(const char* ini_file) {
  NYX_ASSERT_TD(ini_file != nullptr, "ini_file != __null", 0x91fac723,
                "error creating AgeGenderEstimator: got NULL instead of the path to the configuration file"
                    << " ");
  EstimatorIni ini;
  openEstimatorIni(ini_file, "AgeGenderEstimator", 0xddb81683, ini);
  const std::string name = readIniString(ini.file_storage, "age_gender_impl_name");
  if (name == "the_one") return new AgeGenderEstimatorV1(ini.file_storage, ini.data_root);
  if (name == "the_two") return new AgeGenderEstimatorV2(ini.file_storage, ini.data_root);
  if (name == "version_3.0") return new AgeGenderEstimatorV3(ini.file_storage, ini.data_root);
  // Any other name throws instead of returning null. On success, the object is newly allocated.
  throw NYX_ERROR("error creating AgeGenderEstimator: wrong age_gender_impl_name", 0x2557cb75);
}

void AgeGenderEstimator::estimateAgeGender(const apiObject* sample, std::int32_t* age, std::int32_t* gender,
                                           float* age_years, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kEstimateAgeGenderWrapCode, [&] {
    // exchange returns the earlier flag, so a second concurrent call throws instead of waiting.
    // Release clears the flag on every exit, including throws.
    if (_busy.exchange(true))
      throw NYX_ERROR("Estimation can't be runned in two threads by the same AgeGenderEstimator object in the same time.",
                      0x36aedc74);
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false, std::memory_order_release); }
    } release{_busy};
    // A sample of any other type, or a null sample, fails here. The outputs are written only after
    // the estimate succeeds.
    const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(sample);
    NYX_ASSERT_TD(impl, "ptr2", 0x6001ae69, "wrong sample" << " ");
    const AgeGender result = estimateAgeGender(toRawSample(*impl));
    *age = result.age;
    *gender = result.gender;
    *age_years = result.age_years;
  });
}

}  // namespace lumivex
}  // namespace zorb
