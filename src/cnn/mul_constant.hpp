#pragma once
// In place: x -> x * constant.

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class MulConstant : public Module {
 public:
  MulConstant(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void inplace_forward_impl(Tensor& input_output) override;

 private:
  float _constant = 0.0f;
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
