/*
 * These checks size model inputs from their reported shapes and refuse shapes a block cannot fill.
 * Refusals use the codes named in the header; shapes are rendered as text for the messages.
 */
#include "modules/model_input_check.hpp"

#include <limits>

#include "utils/error.hpp"

namespace nyx {
namespace modules {

namespace {

// The shape as text, e.g. "[1, 3, 8, 16]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

std::size_t modelInputBytes(const std::vector<std::int64_t>& shape, std::int32_t elementSize) {
  NYX_ASSERT_ANON_D(elementSize > 0, 0x2f6b91c4, "model input elements of " << elementSize << " bytes");
  std::size_t bytes = static_cast<std::size_t>(elementSize);
  for (const std::int64_t d : shape) {
    // A dynamic dimension reported as -1 is refused, because no byte count can be derived from it.
    NYX_ASSERT_ANON_D(d >= 0, 0x2f6b91c4, "model input shape " << shapeText(shape) << " has an unset dimension");
    const std::size_t dim = static_cast<std::size_t>(d);
    // The overflow test runs before the multiply: bytes * dim fits exactly when bytes <= max /
    // dim. For [1, 3, 112, 112] with 4-byte elements the result is 150528; any zero dimension
    // gives 0.
    NYX_ASSERT_ANON_D(dim == 0 || bytes <= std::numeric_limits<std::size_t>::max() / dim, 0x2f6b91c4,
                      "model input shape " << shapeText(shape) << " is too large");
    bytes *= dim;
  }
  return bytes;
}

void checkPlanarImageInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize, int channelAxis,
                           int sizeAxis) {
  NYX_ASSERT_ANON_D(shape.size() == 4, 0x2f6b91c4,
                    "model input shape " << shapeText(shape) << " is not [1, C, S, S]");
  NYX_ASSERT_ANON_D(channelAxis >= 1 && channelAxis <= 3 && sizeAxis >= 1 && sizeAxis <= 3 && channelAxis != sizeAxis,
                    0x2f6b91c4, "channel axis " << channelAxis << " and side axis " << sizeAxis);
  NYX_ASSERT_ANON_D(shape[0] == 1, 0x2f6b91c4,
                    "model input shape " << shapeText(shape) << " has batch " << shape[0] << ", 1 is needed");
  // Exactly three channels are required, although the message also names one.
  NYX_ASSERT_ANON_D(shape[static_cast<std::size_t>(channelAxis)] == 3, 0x11561384,
                    "Need 1 or 3 channels image (Gray or RGB)");
  // The three axes 1, 2 and 3 sum to 6, so channel axis 1 with size axis 2 leaves axis 3.
  const int otherAxis = 6 - channelAxis - sizeAxis;
  const std::int64_t side = shape[static_cast<std::size_t>(sizeAxis)];
  NYX_ASSERT_ANON_D(side >= 1 && side <= kMaxModelInputSide, 0x2f6b91c4,
                    "model input shape " << shapeText(shape) << " has a side outside 1.." << kMaxModelInputSide);
  NYX_ASSERT_ANON_D(shape[static_cast<std::size_t>(otherAxis)] == side, 0x2f6b91c4,
                    "model input shape " << shapeText(shape) << " is not square");
  NYX_ASSERT_ANON_D(elementSize == 4, 0x2f6b91c4,
                    "model input elements are " << elementSize << " bytes, 32-bit floats are needed");
}

void checkNetworkInputBytes(std::size_t available, std::size_t needed) {
  // Equality passes, because the session reads at most `available` bytes.
  NYX_ASSERT_ANON_D(needed <= available, 0x2f6b91c5,
                    "network input holds " << available << " bytes, the model reads " << needed);
}

}  // namespace modules
}  // namespace nyx
