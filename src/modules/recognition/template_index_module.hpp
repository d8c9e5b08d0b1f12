#pragma once
// nyx::modules::TemplateIndexModule: builds a vantage-point tree over the
// template records of data["template_index"] and stores its root under
// data["template_index_tree"]. The unit factory never builds this block.
//
// A template record is a map: "template" holds a std::vector<float> or a
// std::vector<unsigned char> (int4 values two to a byte, the even-numbered one
// in the low nibble), "template_size" (64-bit integer) the number of values
// to compare.

#include <memory>

#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "modules/recognition/template_index_node.hpp"

namespace nyx {
namespace modules {

// Sum of squared differences over the first a["template_size"] values (no
// square root): floats summed in single precision, int4 values as integers;
// -1 when the two "template" values are not of one of the two kinds; 0 for
// a size not above 0. A size beyond either record's values fails
// (0x7c3e21a4).
double templateDistance(nyx::data::context::v2::Context& a, nyx::data::context::v2::Context& b);

// The subtree over positions [lower, upper) of the array `items`, which it
// reorders in place: the vantage item (drawn with rand()) moves to `lower`,
// the items not farther than the median item before the median position, the
// others from it on.
std::unique_ptr<Node> buildVantagePointTree(int lower, int upper, nyx::data::context::v2::Context& items);

class TemplateIndexModule : public ProcessingBlock {
 public:
  TemplateIndexModule() = default;
  void process(nyx::data::context::v2::Context& data) override;
};

}  // namespace modules
}  // namespace nyx
