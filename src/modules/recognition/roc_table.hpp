#pragma once
// nyx::modules::RocTable: the ROC table of one template format as the
// matcher and verification blocks read it: 64 evenly spaced rising
// thresholds with far, tar and score_complement, interpolated linearly in
// the distance. The rows, the spacing rule and the lookup arithmetic are
// those of the recognizers' ROC curve (recognition/roc_curve.hpp); the table
// reports its own codes.

#include <memory>
#include <vector>

#include "recognition/roc_curve.hpp"

namespace nyx {
namespace modules {

struct RocValues {
  float far;
  float tar;
  float score_complement;
};

class RocTable {
 public:
  static constexpr int kPointsCount = 64;

  RocTable();
  // The table of a format of the template-format table.
  void load(int format_index);
  // 64 (threshold, far, tar, score_complement) quadruples: not evenly spaced
  // fails with 0xa67072e8, not strictly rising with 0xbd82a6b5.
  void load(const float (*points)[4]);
  // Values at a distance: the first point's at or below the first threshold,
  // the last point's at or above the last one.
  RocValues lookup(float distance) const;

  float firstThreshold() const { return curve->first_threshold; }
  float lastThreshold() const { return curve->last_threshold; }

 private:
  std::shared_ptr<zorb::lumivex::util::ROCCurve> curve;
};

}  // namespace modules
}  // namespace nyx
