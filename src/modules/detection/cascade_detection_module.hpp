#pragma once
// nyx::modules::CascadeDetectionModule: the FACE_DETECTOR block of the
// modification "cascade". Its configuration lists face detector
// configurations under "face_detectors"; each entry builds a block by its
// "modification": containing "blf" a BLF block, else containing "uld" a ULD
// block, else an SSYV face detector. A call resets "objects" and runs the
// detectors in order until one leaves a non-empty "objects"; the faces are
// that detector's, as it wrote them.
//
// A request that is neither empty nor a map fails with "contains() is not
// applicable for the called Context" before any detector runs. A failed call
// leaves the caller's Context as it was.

#include <memory>
#include <vector>

#include "data/context.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

class CascadeDetectionModule : public ProcessingBlock {
 public:
  explicit CascadeDetectionModule(const nyx::data::context::v2::Context& config);
  ~CascadeDetectionModule() override;

  void process(nyx::data::context::v2::Context& context) override;

  std::size_t detectorCount() const { return detectors.size(); }

 private:
  std::vector<std::unique_ptr<ProcessingBlock>> detectors;
};

}  // namespace modules
}  // namespace nyx
