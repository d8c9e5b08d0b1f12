#pragma once
// How one id text is drawn from a Mersenne-twister engine: two 64-bit values
// from four consecutive 32-bit outputs (low half first), little-endian bytes,
// version 4 and RFC 4122 variant bits, 8-4-4-4-12 lower-case hexadecimal.
// generateUuid draws this way from its process-wide engine.

#include <boost/random/mersenne_twister.hpp>
#include <string>

namespace nyx {
namespace modules {
namespace detail {

std::string uuidFromEngine(boost::random::mt19937& engine);

}  // namespace detail
}  // namespace modules
}  // namespace nyx
