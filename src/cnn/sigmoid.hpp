#pragma once
// In place: x -> 1 / (exp(-x) + 1).

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class Sigmoid : public Module {
 public:
  Sigmoid(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void inplace_forward_impl(Tensor& input_output) override;

};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
