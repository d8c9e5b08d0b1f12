#pragma once
// One loaded model on one inference back end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nyx {
namespace inference {

class InferenceSession {
 public:
  virtual ~InferenceSession();

  // Runs the model once; one pointer per model input. The result holds the
  // outputs one after the other, described by outputShapes and outputTypes.
  virtual std::shared_ptr<unsigned char> infer(std::vector<void*> inputs) = 0;
  // Sets the first dimension of a dynamic input; false when the input does not
  // exist or its first dimension is not dynamic.
  virtual bool setInputDimension(std::uint64_t index, std::int64_t value) = 0;
  // One shape per input, as the session feeds it.
  virtual const std::vector<std::vector<std::int64_t>>& inputShapes() = 0;
  // One shape per output of the last run.
  virtual const std::vector<std::vector<std::int64_t>>& outputShapes() = 0;
  // Element type code per output (ONNX tensor element numbering).
  virtual const std::vector<std::int32_t>& outputTypes() = 0;
  // Per input: its first dimension is dynamic.
  virtual const std::vector<bool>& dynamicInputs() = 0;
  // Bytes per input element the caller supplies.
  virtual std::int32_t inputElementSize() = 0;
  // Bytes the session reads from input `index` at each run (the whole
  // batch); -1 when there is no such input or the count has no 64-bit value.
  // By default the product of the input's shape and the element size.
  virtual std::int64_t inputByteCount(std::size_t index);
};

// Product of dims[first..]; -1 when a dimension is negative or the product
// overflows 64 bits (1 for no dimensions).
std::int64_t checkedElementCount(const std::vector<std::int64_t>& dims, std::size_t first = 0);

// a * b; -1 when either is negative or the product overflows 64 bits.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b);

// Bytes per element of an ONNX tensor element type code; 0 for strings, for
// 16-bit floats and for codes without a fixed size.
std::int32_t onnxElementSize(std::int32_t type);

}  // namespace inference
}  // namespace nyx
