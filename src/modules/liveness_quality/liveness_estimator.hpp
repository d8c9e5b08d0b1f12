#pragma once
// LIVENESS_ESTIMATOR "2d_additional_check": single-image liveness through the
// library's own object interface, bound at run time: the faces of the image
// are captured, and a single face is judged by a 2D liveness estimator.
#include <memory>
#include <string>

#include "modules/dll_handle.hpp"
#include "modules/processing_block.hpp"

namespace zorb {
namespace lumivex {
namespace xev {

class LivenessEstimator : public nyx::modules::ProcessingBlock {
 public:
  explicit LivenessEstimator(const nyx::data::context::v2::Context& config);
  ~LivenessEstimator() override;

  void process(nyx::data::context::v2::Context& context) override;

  // The library file bound: the running library's own file. Tests bind a
  // stand-in through this seam (empty: back to the running library).
  static void setLibraryForTesting(const std::string& path);
  static std::string libraryPath();

 private:
  struct Impl {
    ::zorb::Liveness2DEstimator estimator;
    ::zorb::Capturer capturer;
  };
  std::unique_ptr<Impl> impl;
};

// The 2D liveness verdict's name; "UNKNOWN_STATE" for a code without one.
std::string livenessVerdictName(int code);

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
