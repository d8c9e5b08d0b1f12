/*
 * Builds an emotions estimator from an ini file and runs the object-interface estimate. The ini's
 * emotion_impl_name picks the version. That version's typed estimate gives an Emotions record,
 * which the object form writes into the caller's stream. A busy flag lets one estimator serve only
 * one call at a time.
 */
#include "estimators/emotions_estimator.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "estimators/emotions_estimator_v1.hpp"
#include "estimators/emotions_estimator_v2.hpp"
#include "estimators/estimator_ini.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

EmotionsEstimator::~EmotionsEstimator() = default;

EmotionsEstimator* EmotionsEstimator::create(const char* ini_file) {
  NYX_ASSERT_TD(ini_file != nullptr, "ini_file != __null", 0xbfdf28a7,
                "error creating EmotionsEstimator: got NULL instead of file path" << " ");
  EstimatorIni ini;
  openEstimatorIni(ini_file, "EmotionsEstimator", 0x56e14ccd, ini);
  const std::string name = readIniString(ini.file_storage, "emotion_impl_name");
  // Dispatch is by exact name. A missing or non-string key reads as "" and falls through to the
  // throw below, as does any other name.
  if (name == "the_one") return new EmotionsEstimatorV1(ini.file_storage, ini.data_root);
  if (name == "version_2.0") return new EmotionsEstimatorV2(ini.file_storage, ini.data_root);
  throw NYX_ERROR("error creating EmotionsEstimator: wrong emotion_impl_name", 0x85fedeb4);
}

std::int32_t EmotionsEstimator::estimateEmotions(const apiObject* sample, stl_wraps::WrapOStream& stream,
                                                 apiException** out_exception) {
  return wrapApiCall<std::int32_t>(out_exception, 0x6e9b43c0, [&]() -> std::int32_t {
    // exchange returns the previous value, so true here means another call already holds this
    // estimator.
    if (_busy.exchange(true))
      throw NYX_ERROR("Estimation can't be runned in two threads by the same EmotionsEstimator object in the same time.",
                      0x89ed48d8);
    // The guard is declared only after the check, so a rejected call leaves the running call's
    // flag set. On return or throw, the guard clears the flag.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false, std::memory_order_release); }
    } release{_busy};
    const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(sample);
    NYX_ASSERT_TD(impl, "ptr2", 0x6001ae69, "wrong sample" << " ");
    const Emotions result = estimateEmotions(toRawSample(*impl));
    NYX_ASSERT(result.count >= 0 && result.count <= Emotions::max_count, 0x1f7b3ad5);
    // Each pair is 8 bytes, an int32 emotion then a float confidence, in the order the
    // implementation gave them: a count of 4 writes 32 bytes.
    for (int i = 0; i < result.count; ++i) {
      stream.write(reinterpret_cast<const char*>(&result.emotion[i]), sizeof(std::int32_t));
      stream.write(reinterpret_cast<const char*>(&result.confidence[i]), sizeof(float));
    }
    return result.count;
  });
}

}  // namespace lumivex
}  // namespace zorb
