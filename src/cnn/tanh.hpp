#pragma once
// In place: x -> (exp(x) - exp(-x)) / (exp(-x) + exp(x)), saturating to +-1
// where the exponentials leave the single-precision range.

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class Tanh : public Module {
 public:
  Tanh(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void inplace_forward_impl(Tensor& input_output) override;

};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
