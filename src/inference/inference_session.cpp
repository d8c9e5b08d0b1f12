#include "inference/inference_session.hpp"

namespace nyx {
namespace inference {

InferenceSession::~InferenceSession() = default;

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
    default:  // 8 string, 10 float16 and the rest: not carried
      return 0;
  }
}

}  // namespace inference
}  // namespace nyx
