/*
 * Runs the owned inner block once for each entry of "objects", naming each one through
 * "objects@current_id", or once on the whole Context when the block is not per object or there are
 * no objects; both paths run inside runRestoringOnFailure.
 */
#include "modules/estimation/base_estimation_module.hpp"

#include <stdexcept>

#include "modules/context_restore.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

BaseEstimationModule::BaseEstimationModule() = default;

BaseEstimationModule::~BaseEstimationModule() = default;

void BaseEstimationModule::process(Context& context) {
  if (!innerBlock) throw std::runtime_error("estimation block has no inner block");
  runRestoringOnFailure(context, [&] {
    if (perObject) {
      if (!context.isEmpty() && !context.isMap())
        throw std::runtime_error("contains() is not applicable for the called Context");
      if (context.contains("objects")) {
        for (std::size_t i = 0; i < context["objects"].size(); ++i) {
          context["objects@current_id"] = static_cast<std::int32_t>(i);
          innerBlock->process(context);
        }
        // Removed only after the whole loop has finished; an exception skips this line and leaves
        // the restoring to runRestoringOnFailure.
        context.erase("objects@current_id");
        return;
      }
    }
    innerBlock->process(context);
  });
}

}  // namespace modules
}  // namespace nyx
