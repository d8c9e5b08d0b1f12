#pragma once
// nyx::modules::ObjectTrackingModule: runs a multi-object tracker on a stream
// of frames. Each call copies data["objects"] into the working map
// data["objects@input"] with "frame_id" taken from data["frame_index"]
// (unsigned 64-bit), calls preprocessHook, updates the tracker, writes
// data["output_tracks"] (maps with "bbox" left, top, width, height in
// relative units, "class" "track", "confirmed_track_id", "frame_id",
// "real_id", "score", "track_id"; an empty Context when no track is
// output), calls postprocessHook and removes the working map. A failed call
// gives the caller its frame Context back. The unit factory does not build
// it.

#include <memory>
#include <vector>

#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "modules/tracking/object_tracker.hpp"

namespace nyx {
namespace modules {

// The output form of tracks (see above); an empty Context for none.
nyx::data::context::v2::Context tracksToContext(const std::vector<object_tracking::Track>& tracks);

class ObjectTrackingModule : public ProcessingBlock {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit ObjectTrackingModule(const Context& config);
  void process(Context& data) override;

  virtual void preprocessHook(Context& data) { (void)data; }
  virtual void postprocessHook(Context& data) { (void)data; }

 protected:
  std::unique_ptr<object_tracking::ObjectTracker> tracker;
};

}  // namespace modules
}  // namespace nyx
