#include "estimators/age_gender_estimator.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

AgeGenderEstimator::~AgeGenderEstimator() = default;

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
  const std::string path(ini_file);
  const auto slash = path.rfind('/');
  const long index = slash == std::string::npos ? -1 : static_cast<long>(slash);
  NYX_ASSERT_D(index >= 0, 0x9a9b427f, "no slash in the ini file path" << " ");
  cv::FileStorage file_storage;
  errno = 0;
  bool opened = false;
  try {
    opened = file_storage.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    opened = false;
  }
  const int open_errno = errno;
  NYX_ASSERT_TD(opened && file_storage.isOpened(), "file_storage.isOpened()", 0xddb81683,
               "error creating AgeGenderEstimator: ini file '" << path << "' not opened. System error description: "
                                                               << std::strerror(open_errno) << " ");
  std::string name;
  const cv::FileNode node = file_storage["age_gender_impl_name"];
  if (node.isString()) name = static_cast<std::string>(node);
  file_storage.release();
  if (name == "the_one" || name == "the_two" || name == "version_3.0")
    throw NYX_ERROR("error creating AgeGenderEstimator: age_gender_impl_name " << name
                                                                                 << " is not available in this build",
                    0x3c6d91e2);
  throw NYX_ERROR("error creating AgeGenderEstimator: wrong age_gender_impl_name", 0x2557cb75);
}

void AgeGenderEstimator::estimateAgeGender(const apiObject* sample, std::int32_t* age, std::int32_t* gender,
                                           float* age_years, apiException** out_exception) {
  wrapApiCall<void>(out_exception, 0xf598f521, [&] {
    if (_busy.exchange(true))
      throw NYX_ERROR("Estimation can't be runned in two threads by the same AgeGenderEstimator object in the same time.",
                      0x36aedc74);
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false, std::memory_order_release); }
    } release{_busy};
    const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(sample);
    NYX_ASSERT_D(impl, 0x6001ae69, "wrong sample" << " ");
    const AgeGender result = estimateAgeGender(toRawSample(*impl));
    *age = result.age;
    *gender = result.gender;
    *age_years = result.age_years;
  });
}

}  // namespace lumivex
}  // namespace zorb
