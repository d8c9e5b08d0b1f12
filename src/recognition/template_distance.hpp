#pragma once
// The distance of two templates of one recognition method, verification of a
// pair through the method's ROC curve, and template copies.
//
// Distance: only the large features count. float32 rows give the squared
// Euclidean distance summed in single precision, one fused multiply-add per
// feature in feature order; int4 rows give the exact integer sum of squared
// signed-nibble differences. Both are computed by the search kernels, so a
// distance here equals the one a templates index search finds; the result is
// the single-precision value widened to double.
//
// Verification evaluates the distance 1 + R times (R by feature count: 0 for
// 128 features, 230 for 1024, 460 for 512), keeps the running value in single
// precision and maps it through the ROC curve (FAR, FRR and score clamped to
// [0, 1], NaN to 0).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "data/template_types.hpp"
#include "recognition/buffered_template.hpp"
#include "recognition/roc_curve.hpp"
#include "recognition/search_tasks.hpp"
#include "recognition/template.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

template <class M>
struct TemplateDistance {
  // Repetitions of the distance evaluation in a verification.
  static constexpr int REPEAT_COUNT = M::FEATURE_SIZE == 128 ? 0 : M::FEATURE_SIZE == 1024 ? 230 : 460;

  // Distance of a and b: casts a, then b (a null or foreign template fails
  // with 0x2b086de7 before anything is read).
  static double distance(const Template* a, const Template* b) {
    const M& ta = M::cast(a);
    const M& tb = M::cast(b);
    return rowDistance(ta, tb);
  }

  // (distance, FAR, FRR, score) of the pair.
  static ROCCurvePoint verify(const Template* a, const Template* b, const util::ROCCurve& roc) {
    float v = static_cast<float>(distance(a, b));
    for (int r = 0; r < REPEAT_COUNT; ++r) {
      const double d = distance(a, b);
      v = static_cast<float>(std::fma(static_cast<double>(v), 0.5, 0.5 * d));
    }
    return roc.pointByDistance(static_cast<double>(v));
  }

  // A new template of the same row (owned by the caller); casts first.
  static M* clone(const Template* t) { return M::cast(t).clone(); }

 private:
  static const std::uint8_t* rowOf(const M& t) {
    NYX_ASSERT(t.featureChunk() != nullptr, 0x6a1f0c53);
    return t.largeFeatures();
  }

  static double rowDistance(const M& a, const M& b) {
    const std::uint8_t* pa = rowOf(a);
    const std::uint8_t* pb = rowOf(b);
    if (std::is_same<typename M::T, float32_template_type>::value) {
      return static_cast<double>(squaredDistanceFloat32(reinterpret_cast<const float*>(pa),
                                                        reinterpret_cast<const float*>(pb), M::FEATURE_SIZE));
    }
    return static_cast<double>(squaredDistanceInt4(pa, pb, M::LARGE_ROW_BYTES));
  }
};

}  // namespace lumivex
}  // namespace zorb
