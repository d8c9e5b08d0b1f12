/*
 * Loads a format's 64-point ROC curve, from the template-format table or a caller's array, into a
 * shared ROCCurve. Lookups return far, tar and score_complement for a distance. Failures of the
 * curve's own spacing, order and range checks are rethrown under the table's codes; any other
 * error passes through unchanged.
 */
#include "modules/recognition/roc_table.hpp"

#include "data/template_format_table.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::utils::rassert::Error;

// A default-constructed curve is held until a load replaces it.
RocTable::RocTable() : curve(std::make_shared<zorb::lumivex::util::ROCCurve>()) {}

void RocTable::load(int format_index) {
  load(zorb::lumivex::templateFormatTable().roc_points[format_index]);
}

void RocTable::load(const float (*points)[4]) {
  // Flattened point by point as threshold, far, tar, score_complement: 64 x 4 = 256 floats.
  std::vector<float> values;
  values.reserve(kPointsCount * 4);
  for (int i = 0; i < kPointsCount; ++i)
    for (int c = 0; c < 4; ++c) values.push_back(points[i][c]);
  // The values are parsed into a new curve, which is swapped in only after fromValues succeeds, so
  // a failed load keeps the previous table.
  auto loaded = std::make_shared<zorb::lumivex::util::ROCCurve>();
  try {
    loaded->fromValues(values);
  } catch (const Error& e) {
    // The curve's spacing and order checks, under the table's codes.
    if (e.code == 0x5100ffa9)
      throw Error(0xa67072e8, "Assertion failed (check if conf/lumivex directory is updated), error code: 0xa67072e8.");
    if (e.code == 0x7b08304a)
      throw Error(0xbd82a6b5,
                  "Assertion 'roc[i + 1].threshold > roc[i].threshold' failed, error code: 0xbd82a6b5.");
    throw;
  }
  curve = std::move(loaded);
}

RocValues RocTable::lookup(float distance) const {
  try {
    // The curve's vector is read in the order far, tar, score_complement.
    const cv::Vec3f v = curve->lookup(distance);
    return {v[0], v[1], v[2]};
  } catch (const Error& e) {
    if (e.code == 0x66694a8b) throw Error(0x35426378, "Assertion 'i >= 0' failed, error code: 0x35426378.");
    if (e.code == 0x91631227)
      throw Error(0x85bf054a, "Assertion 'i + 1 < (int) roc.size()' failed, error code: 0x85bf054a.");
    throw;
  }
}

}  // namespace modules
}  // namespace nyx
