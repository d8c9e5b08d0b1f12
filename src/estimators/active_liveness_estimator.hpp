#pragma once
// Active (challenge-response) liveness. Its result is held by value in a
// Context under "active_liveness_result"; two results in Contexts never
// compare equal.

#include <cstdint>

#include "data/context_type_traits.hpp"

namespace zorb {
namespace lumivex {

class ActiveLivenessEstimator {
 public:
  struct ActiveLivenessResult {
    std::int32_t verdict = 0;     // ActiveLivenessVerdict
    std::int32_t check_type = 0;  // check the verdict refers to, 0 where none
    float progress = 0.0f;        // fraction of the current check done, 0 to 1
  };
};

}  // namespace lumivex
}  // namespace zorb

template <>
struct nyx::data::context::v2::ContextValueComparable<
    zorb::lumivex::ActiveLivenessEstimator::ActiveLivenessResult> : std::false_type {};
