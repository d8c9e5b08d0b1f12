#pragma once
// Checks of a model's input description against what a block prepares for
// it. Models are outside input: a block checks the shape and element size the
// session reports before it sizes a buffer from them, and checks every buffer
// it hands over against the bytes the session will read from it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nyx {
namespace modules {

// Library error code of a model input description a block cannot feed.
constexpr std::uint32_t kModelInputRefused = 0x2f6b91c4;
// Library error code of a network input buffer smaller than what the session
// reads (or of unknown size).
constexpr std::uint32_t kNetworkInputTooSmall = 0x2f6b91c5;

// Largest side of a planar image input a block prepares.
constexpr std::int64_t kMaxModelInputSide = 1 << 15;

// The bytes a session reads for one input of `shape` with elements of
// `elementSize` bytes: the product of every dimension and the element size.
// A dimension below 0 (unset) or a product beyond size_t fails with
// kModelInputRefused.
std::size_t modelInputBytes(const std::vector<std::int64_t>& shape, std::int32_t elementSize);

// A planar image input [1, C, S, S] of 32-bit floats as the estimation blocks
// prepare it: rank 4, batch 1 (a dynamic batch is reported as 1 by a server
// without a pipeline), 3 channels at `channelAxis` (else the library error
// 0x11561384 "Need 1 or 3 channels image (Gray or RGB)"), a side at
// `sizeAxis` of 1 to kMaxModelInputSide equal to the other spatial dimension,
// and 4-byte elements. Other refusals: kModelInputRefused.
void checkPlanarImageInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize, int channelAxis,
                           int sizeAxis);

// Refuses (kNetworkInputTooSmall) a buffer of `available` bytes from which
// `needed` bytes will be read.
void checkNetworkInputBytes(std::size_t available, std::size_t needed);

}  // namespace modules
}  // namespace nyx
