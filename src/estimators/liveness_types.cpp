/*
 * Turns an interface handle into a face sample, and holds an estimator's busy flag for one call.
 */
#include "estimators/liveness_types.hpp"

#include "utils/coded_assertion.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

const RawSample& livenessSample(const apiObject* sample) {
  const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(sample);
  // dynamic_cast yields null for a null handle or for another kind of object.
  NYX_ASSERT_TD(impl, "ptr2", 0x6001ae69, "wrong sample" << " ");
  return toRawSample(*impl);
}

BusyGuard::BusyGuard(std::atomic<bool>& flag, const char* message, std::uint32_t code) : _flag(flag) {
  // A constructor that throws runs no destructor, so the flag stays set for the call that already
  // holds it.
  if (flag.exchange(true, std::memory_order_acq_rel))
    throw nyx::utils::rassert::Error(code, std::string("Error '") + message + "', error code: " +
                                               nyx::utils::codeText(code) + ".");
}

}  // namespace lumivex
}  // namespace zorb
