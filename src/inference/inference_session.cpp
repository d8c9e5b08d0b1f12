/*
 * Gives the default byte count of a session input, plus the overflow-checked arithmetic and ONNX
 * element sizes that sessions use to size buffers. Every helper reports a negative or overflowing
 * count as -1, and that -1 carries through any later product.
 */
#include "inference/inference_session.hpp"

namespace nyx {
namespace inference {

InferenceSession::~InferenceSession() = default;

std::int64_t InferenceSession::inputByteCount(std::size_t index) {
  const std::vector<std::vector<std::int64_t>>& shapes = inputShapes();
  if (index >= shapes.size()) return -1;
  // Example: shape {2,3,4} with 4-byte elements gives 24 elements times 4 = 96 bytes. An element
  // count of -1 stays -1, because checkedProduct refuses negatives.
  return checkedProduct(checkedElementCount(shapes[index]), inputElementSize());
}

std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product)) return -1;
  return product;
}

std::int64_t checkedElementCount(const std::vector<std::int64_t>& dims, std::size_t first) {
  std::int64_t count = 1;
  for (std::size_t d = first; d < dims.size(); ++d) {
    count = checkedProduct(count, dims[d]);
    // Returns at the first failure. A -1 carried further would also be refused by checkedProduct,
    // so the result is the same either way.
    if (count < 0) return -1;
  }
  return count;
}

std::int32_t onnxElementSize(std::int32_t type) {
  switch (type) {
    case 1:   // float
    case 6:   // int32
    case 12:  // uint32
      return 4;
    case 2:  // uint8
    case 3:  // int8
    case 9:  // bool
      return 1;
    case 4:  // uint16
    case 5:  // int16
      return 2;
    case 7:   // int64
    case 11:  // double
    case 13:  // uint64
      return 8;
    // A 0 here gives a byte count of 0 for the tensor, so inputByteCount reports 0 and infer
    // copies nothing for such an output.
    default:  // 8 string, 10 float16 and the rest: not carried
      return 0;
  }
}

}  // namespace inference
}  // namespace nyx
