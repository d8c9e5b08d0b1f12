/*
 * Connects the tracker to the frame Context. process stages the frame's detections and frame index
 * in the working map "objects@input" and lets the pre-hook see it. It then runs the tracker on
 * that map and turns the returned tracks into data["output_tracks"] through tracksToContext,
 * bringing boxes back from thousandths of the frame to relative units.
 */
#include "modules/tracking/object_tracking_module.hpp"

#include "modules/context_restore.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

Context tracksToContext(const std::vector<object_tracking::Track>& tracks) {
  Context out;
  for (const object_tracking::Track& t : tracks) {
    Context track;
    // raw_tlwh is held in thousandths of the frame, so dividing by 1000 gives relative units: a
    // left edge of 250 becomes 0.25.
    for (int i = 0; i < 4; ++i) track["bbox"].push_back(static_cast<double>(t.raw_tlwh[static_cast<std::size_t>(i)]) / 1000.0);
    track["class"] = std::string("track");
    track["confirmed_track_id"] = static_cast<std::int64_t>(t.confirmed_track_id);
    track["frame_id"] = static_cast<std::int64_t>(t.frame_id);
    track["real_id"] = static_cast<std::int64_t>(t.real_id);
    track["score"] = static_cast<double>(t.score);
    track["track_id"] = static_cast<std::int64_t>(t.track_id);
    out.push_back(std::move(track));
  }
  return out;
}

ObjectTrackingModule::ObjectTrackingModule(const Context& config)
    : tracker(std::make_unique<object_tracking::ObjectTracker>(config)) {}

void ObjectTrackingModule::process(Context& data) {
  runRestoringOnFailure(data, [&] {
    Context& input = data["objects@input"];
    input["objects"] = Context(data["objects"]);
    const std::uint64_t frame_index = data["frame_index"].get<std::uint64_t>();
    input["frame_id"] = static_cast<std::int64_t>(frame_index);
    preprocessHook(data);
    const std::vector<object_tracking::Track> tracks = tracker->update(data["objects@input"]);
    data["output_tracks"] = tracksToContext(tracks);
    postprocessHook(data);
    // The working map is erased only after postprocessHook, so both hooks can read and change what
    // the tracker was given.
    data.erase("objects@input");
  });
}

}  // namespace modules
}  // namespace nyx
