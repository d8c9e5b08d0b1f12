#pragma once
// zorb::lumivex::ProcessingBlockFaceDetector: a FACE_DETECTOR processing block
// used as a face detector of the object interface (detector type "pb_fd").
// The constructor turns the capturer's configuration into the block's
// configuration Context and builds the block once; every detection packs the
// image into a request Context, runs the block and reads its "objects" back.
//
// Nothing is caught: factory, block and Context errors reach the caller
// unchanged. A detection whose objects cannot all be read leaves the caller's
// list as it was. The block front end refuses a second detection running at
// the same time on one adapter.

#include <string>
#include <vector>

#include "data/context.hpp"
#include "detectors/face_detector.hpp"
#include "detectors/nyx_face_detector.hpp"
#include "modules/xev_processing_block.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

// The block configuration: unit_type "FACE_DETECTOR", @sdk_path, modification,
// confidence_threshold, iou_threshold, use_cuda, use_legacy, version (0 reads
// as 1), precision_level (from min_size) and coarse_confidence_threshold.
nyx::data::context::v2::Context makeDetectorBlockConfig(const std::string& data_root,
                                                        const nyx::utils::OverridableConfig& config);

// 3 when round(min_size / 50) is negative, else 4 - min(round(min_size / 50), 3)
// (halves away from zero).
std::int64_t precisionLevelOfMinSize(int min_size);

class ProcessingBlockFaceDetector : public nyx::NyxFaceDetector, public nyx::detector::FaceDetector {
 public:
  ProcessingBlockFaceDetector(const std::string& data_root, const nyx::utils::OverridableConfig& config);
  ~ProcessingBlockFaceDetector() override;

  // Appends one face per object of the block (id, rectangle from the
  // fractional bbox corners, confidence); returns true.
  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  bool empty() const override { return false; }
  void setMinNeighbors(int) override {}
  void setMinSize(double) override {}
  void setMaxSize(int) override {}
  void setScaleFactor(double) override {}
  void setThreshold(double) override {}
  void reset() override {}

  // Detection on the image turned by params.base_angle, the boxes mapped
  // back; the score of each face is its confidence. The mask is not used.
  std::vector<nyx::detector::DetectedFace> detect(const imaget::ImagePtr& image,
                                                  const nyx::LbfDetectorParams& params,
                                                  const cv::Mat& mask) override;

 private:
  xev::ProcessingBlock block;
};

}  // namespace lumivex
}  // namespace zorb
