#pragma once
// In place identity: the output equals the input.

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class Copy : public Module {
 public:
  Copy(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void inplace_forward_impl(Tensor& input_output) override;

};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
