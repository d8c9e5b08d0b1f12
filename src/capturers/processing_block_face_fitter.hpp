#pragma once
// zorb::lumivex::ProcessingBlockFaceFitter: the FACE_FITTER processing block
// of modification "fda" used as a 21-point CNN fitter (fitter id 0, fitter
// type "pb_ff"). Each fit runs the block on the grey image with one face
// object holding the rotated face rectangle and builds the shape from the
// block's answer (visibility, pose in degrees, fractional points, head
// directions, point visibilities).
//
// Nothing is caught: factory, block, Context and shape errors reach the
// caller unchanged. The block front end refuses a second fit running at the
// same time on one adapter.

#include <string>

#include "data/context.hpp"
#include "fitters/cnn_fitter_base.hpp"
#include "modules/xev_processing_block.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

// unit_type "FACE_FITTER", @sdk_path, modification "fda", backend (only when
// the configuration has the key), use_cuda, use_legacy, extra_output true.
nyx::data::context::v2::Context makeFitterBlockConfig(const std::string& data_root,
                                                      const nyx::utils::OverridableConfig& config);

class ProcessingBlockFaceFitter : public nyx::fitter::CNNFitterBase {
 public:
  ProcessingBlockFaceFitter(const std::string& data_root, const nyx::utils::OverridableConfig& config);
  ~ProcessingBlockFaceFitter() override;

  cv::Ptr<nyx::fitter::IShape> fitWithPrior(imaget::ImagePtr image, cv::RotatedRect rect,
                                            nyx::fitter::NyxKeyPoints key_points,
                                            const nyx::fitter::Pose& previous_pose) override;

 private:
  xev::ProcessingBlock block;
};

}  // namespace lumivex
}  // namespace zorb
