#pragma once
// In place: values below 0 become 0, the others stay.

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class ReLU : public Module {
 public:
  ReLU(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void inplace_forward_impl(Tensor& input_output) override;

};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
