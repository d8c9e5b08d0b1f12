#pragma once
// TemplateFormatTable: the eight template formats of the processing-block
// world, "1000_1", "100_1", "50_1", "30_1", "1000m_1", "100m_1", "50m_1",
// "30m_1" (format index 0..7). Their feature counts, labels and int4 scales
// are those of the recognition methods method12v1000, method12v100,
// method12v50, method12v30 and their "m" twins, read from the method table,
// so a block template and a template of that method share one stream form.
// Each format also has a 64-point ROC table (threshold, far, tar,
// score_complement); formats 4..7 hold exactly the points of formats 0..3.
//
// Built once, on first use, and read-only afterwards (any thread, no lock).

#include <cstdint>
#include <map>
#include <string>

namespace zorb {
namespace lumivex {

struct TemplateFormatTable {
  static constexpr int kFormatsCount = 8;
  static constexpr int kRocPointsCount = 64;

  // Column order of a ROC point.
  enum RocColumn { kThreshold = 0, kFar = 1, kTar = 2, kScoreComplement = 3 };

  std::map<std::string, int> format_index;
  std::int32_t feature_count[kFormatsCount];
  std::int32_t small_feature_count[kFormatsCount];
  std::uint32_t begin_label[kFormatsCount];
  std::uint32_t end_label[kFormatsCount];
  std::int32_t feature_scale[kFormatsCount];
  std::int32_t small_feature_scale[kFormatsCount];
  bool is_float[kFormatsCount];
  float roc_points[kFormatsCount][kRocPointsCount][4];
};

// The table.
const TemplateFormatTable& templateFormatTable();

}  // namespace lumivex
}  // namespace zorb
