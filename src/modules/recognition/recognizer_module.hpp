#pragma once
// nyx::modules::RecognizerModule: a re-identification template for every
// object of data["objects"] whose box ("bbox" fractions x1, y1, x2, y2) is
// not covered over more than 70 % of its area by another object's box: the
// box is cut from data["image"] (shifted into the image where it starts
// left of or above it) and run through a BodyReidentificationModule; the
// object gains "template" (doubles) and "template_size". The unit factory
// does not build it.

#include <memory>

#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "modules/recognition/body_reidentification_module.hpp"

namespace nyx {
namespace modules {

class RecognizerModule : public ProcessingBlock {
 public:
  explicit RecognizerModule(const nyx::data::context::v2::Context& config);
  void process(nyx::data::context::v2::Context& data) override;

 private:
  std::unique_ptr<BodyReidentificationModule> reidentification;
};

}  // namespace modules
}  // namespace nyx
