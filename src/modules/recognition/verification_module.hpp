#pragma once
// nyx::modules::VerificationModule (unit type VERIFICATION_MODULE): compares
// data["template1"]["template"] with data["template2"]["template"] and writes
// under data["result"] "distance" (sum of squared feature differences),
// "far", "frr" = 1 - tar and "score" = 1 - score_complement from the ROC
// table of the configured format ("template_extractor_method"; a name the
// format table does not hold selects "1000_1"), rates clamped to [0, 1].

#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "modules/recognition/roc_table.hpp"

namespace nyx {
namespace modules {

class VerificationModule : public ProcessingBlock {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit VerificationModule(const Context& config);
  void process(Context& data) override;

 private:
  bool is_float = false;
  std::int32_t feature_count = 0;
  RocTable roc_table;
};

// x when 0 < x < 1, 1 when x >= 1, else (0 or less, NaN) 0.
double clampRate(double x);

}  // namespace modules
}  // namespace nyx
