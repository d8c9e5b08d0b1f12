#pragma once
// RawSample: one detected face (rectangle, landmarks, eyes, angles, frame and
// track ids, optional original image). Contexts hold it by value in a typed
// node (copied with the copy constructor); two such values never compare equal.

#include "data/context_type_traits.hpp"

namespace zorb {
namespace lumivex {

class RawSample {
 public:
  RawSample() = default;
  RawSample(const RawSample&) = default;
  RawSample& operator=(const RawSample&) = default;
  virtual ~RawSample() = default;
};

}  // namespace lumivex
}  // namespace zorb

template <>
struct nyx::data::context::v2::ContextValueComparable<zorb::lumivex::RawSample>
    : std::false_type {};
