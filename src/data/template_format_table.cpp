#include "data/template_format_table.hpp"

#include <algorithm>
#include <cmath>

#include "data/method_table.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

// Format names and the recognition method each one takes its row from.
struct FormatSource {
  const char* name;
  const char* method;
};
constexpr FormatSource kFormatSources[TemplateFormatTable::kFormatsCount] = {
    {"1000_1", "method12v1000"}, {"100_1", "method12v100"},   {"50_1", "method12v50"},
    {"30_1", "method12v30"},     {"1000m_1", "method12v1000m"}, {"100m_1", "method12v100m"},
    {"50m_1", "method12v50m"},   {"30m_1", "method12v30m"},
};

// First and last thresholds of the four distinct ROC tables.
constexpr float kThresholdBounds[4][2] = {
    {1.51268f, 15311.3f}, {1.5014f, 15314.3f}, {2.45259f, 24471.9f}, {1.45461f, 14650.8f}};

// Anchor points of the ROC shape (point index, then threshold of format 0,
// far, tar, score complement). The other points lie on straight lines
// between them; formats 1..3 share the shape with their own thresholds.
struct RocAnchor {
  int point;
  float threshold;
  float far;
  float tar;
  float score_complement;
};
constexpr RocAnchor kRocAnchors[] = {
    {0, 1.51268f, 0.0f, 0.0174188f, 0.0f},
    {1, 244.525f, 0.0f, 0.0369213f, 0.000145137f},
    {10, 2431.64f, 0.0f, 0.353263f, 0.0154718f},
    {20, 4861.76f, 0.0f, 0.925056f, 0.0663812f},
    {30, 7291.89f, 2.36003e-06f, 0.993352f, 0.168763f},
    {40, 9722.01f, 0.0153612f, 0.996944f, 0.817886f},
    {50, 12152.1f, 0.941512f, 0.999959f, 0.973328f},
    {60, 14582.3f, 1.0f, 1.0f, 0.998284f},
    {63, 15311.3f, 1.0f, 1.0f, 0.999949f},
};

// a + (b - a) * t in single precision, never above b (a <= b).
float between(float a, float b, float t) { return std::min(b, a + (b - a) * t); }

void fillRoc(float (&roc)[TemplateFormatTable::kRocPointsCount][4], int table) {
  const float first = kThresholdBounds[table][0];
  const float last = kThresholdBounds[table][1];
  const float step = (last - first) / 63.0f;
  for (int i = 0; i < TemplateFormatTable::kRocPointsCount; ++i)
    roc[i][TemplateFormatTable::kThreshold] = std::fma(step, static_cast<float>(i), first);
  constexpr int anchors = static_cast<int>(sizeof kRocAnchors / sizeof kRocAnchors[0]);
  for (int a = 0; a + 1 < anchors; ++a) {
    const RocAnchor& lo = kRocAnchors[a];
    const RocAnchor& hi = kRocAnchors[a + 1];
    for (int i = lo.point; i < hi.point; ++i) {
      const float t = static_cast<float>(i - lo.point) / static_cast<float>(hi.point - lo.point);
      roc[i][TemplateFormatTable::kFar] = between(lo.far, hi.far, t);
      roc[i][TemplateFormatTable::kTar] = between(lo.tar, hi.tar, t);
      roc[i][TemplateFormatTable::kScoreComplement] = between(lo.score_complement, hi.score_complement, t);
    }
  }
  const RocAnchor& end = kRocAnchors[anchors - 1];
  roc[end.point][TemplateFormatTable::kFar] = end.far;
  roc[end.point][TemplateFormatTable::kTar] = end.tar;
  roc[end.point][TemplateFormatTable::kScoreComplement] = end.score_complement;
  // Format 0 holds the anchor thresholds as given.
  if (table == 0)
    for (const RocAnchor& anchor : kRocAnchors) roc[anchor.point][TemplateFormatTable::kThreshold] = anchor.threshold;
}

TemplateFormatTable buildTable() {
  TemplateFormatTable t{};
  for (int k = 0; k < TemplateFormatTable::kFormatsCount; ++k) {
    const RecognitionMethodInfo* m = findMethodByImplName(kFormatSources[k].method);
    NYX_ASSERT(m != nullptr, 0x7e3d5a10);
    t.format_index[kFormatSources[k].name] = k;
    t.feature_count[k] = static_cast<std::int32_t>(m->feature_size);
    t.small_feature_count[k] = static_cast<std::int32_t>(m->small_feature_size);
    t.begin_label[k] = m->begin_label;
    t.end_label[k] = m->end_label;
    t.feature_scale[k] = static_cast<std::int32_t>(m->feature_scale);
    t.small_feature_scale[k] = static_cast<std::int32_t>(m->small_feature_scale);
    t.is_float[k] = m->bitsize != 4;
    fillRoc(t.roc_points[k], k % 4);
  }
  return t;
}

}  // namespace

const TemplateFormatTable& templateFormatTable() {
  static const TemplateFormatTable table = buildTable();
  return table;
}

}  // namespace lumivex
}  // namespace zorb
