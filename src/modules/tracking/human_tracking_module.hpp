#pragma once
// nyx::modules::HumanTrackingModule: the object tracking block for people.
// preprocessHook adds to the tracker's input an approximate body box for
// every head of data["heads"] (with the head's "id", or its index when it has
// none) and, with "use_reid", an embedding for every body of score 0.44 or
// more that is not covered over more than 70 % of its area by a body of a
// score at most 0.1 lower, computed by a body re-identification block on the
// body's crop (a crop empty after fitting into the image gets none).
// postprocessHook appends the tracker's head pairs to data["head_to_body"]
// as {"index_head", "track_id"} maps. The unit factory does not build it.

#include <memory>

#include "data/context.hpp"
#include "modules/recognition/body_reidentification_module.hpp"
#include "modules/tracking/object_tracking_module.hpp"

namespace nyx {
namespace modules {

class HumanTrackingModule : public ObjectTrackingModule {
 public:
  explicit HumanTrackingModule(const Context& config);
  ~HumanTrackingModule() override;

  void preprocessHook(Context& data) override;
  void postprocessHook(Context& data) override;

 private:
  void addEmbeddings(Context& data);

  bool use_reid = false;
  std::shared_ptr<BodyReidentificationModule> reid;
};

}  // namespace modules
}  // namespace nyx
