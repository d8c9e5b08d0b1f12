/*
 * Builds a quality estimator from an ini file and adapts the object interface to it. create picks
 * the implementation named by quality_impl_name. Both entry points cast the sample to
 * RawSampleImpl, run the subclass's estimate and copy its grades to the caller's integers, all
 * inside wrapApiCall with the caller's exception slot.
 */
#include "estimators/quality_estimator.hpp"

#include <string>

#include "estimators/estimator_ini.hpp"
#include "estimators/quality_estimator_iso.hpp"
#include "estimators/quality_estimator_one.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

QualityEstimator::~QualityEstimator() = default;

QualityEstimator* QualityEstimator::create(const char* ini_file) {
  // A null path fails here, before any file is opened.
  NYX_ASSERT_TD(ini_file != nullptr, "ini_file != __null", 0x9629a81b,
                "error creating QualityEstimator: got NULL instead of file path" << " ");
  EstimatorIni ini;
  openEstimatorIni(ini_file, "QualityEstimator", 0x19e44b65, ini);
  // Only these two exact names are accepted; an absent or other name reaches the throw below, so
  // create either returns a new object or throws.
  const std::string name = readIniString(ini.file_storage, "quality_impl_name");
  if (name == "the_one") return new QualityEstimatorOne(ini.file_storage, ini.data_root);
  if (name == "the_iso") return new QualityEstimatorISO(ini.file_storage, ini.data_root);
  throw NYX_ERROR("error creating QualityEstimator: wrong quality_impl_name", 0xa2d8b9fb);
}

void QualityEstimator::estimateQuality(const apiObject* sample, std::int32_t* lighting, std::int32_t* noise,
                                       std::int32_t* blur, std::int32_t* flare, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kEstimateQualityWrapCode, [&] {
    // dynamic_cast yields null for a null sample or one of another type, and the next assertion
    // rejects both.
    const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(sample);
    NYX_ASSERT_TD(impl, "ptr2", 0x6001ae69, "wrong sample" << " ");
    // The outputs are written only after estimate returns, so a failure inside it leaves the
    // caller's integers unchanged.
    const Quality q = estimate(toRawSample(*impl));
    *lighting = q.lighting;
    *noise = q.noise;
    *blur = q.blur;
    *flare = q.flare;
  });
}

void QualityEstimator::estimateQualityExtended(const apiObject* sample, std::int32_t* lighting, std::int32_t* noise,
                                               std::int32_t* blur, std::int32_t* flare, std::int32_t* dynamicRange,
                                               std::int32_t* watermark, apiException** out_exception) {
  wrapApiCall<void>(out_exception, 0xa2ff4215, [&] {
    const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(sample);
    NYX_ASSERT_TD(impl, "ptr2", 0x6001ae69, "wrong sample" << " ");
    // Same steps as estimateQuality, with dynamicRange and watermark also copied out, under its
    // own wrap code.
    const Quality q = estimate(toRawSample(*impl));
    *lighting = q.lighting;
    *noise = q.noise;
    *blur = q.blur;
    *flare = q.flare;
    *dynamicRange = q.dynamicRange;
    *watermark = q.watermark;
  });
}

}  // namespace lumivex
}  // namespace zorb
