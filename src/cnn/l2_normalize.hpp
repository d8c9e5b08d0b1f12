#pragma once
// In place: scales each group of _n channels to unit Euclidean length; a
// group whose sum of squares is 0 (or not a number) stays as it is.

#include <cstdint>

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class L2Normalize : public Module {
 public:
  // grouped selects the record with _n; otherwise _n is the channel count.
  L2Normalize(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings, bool grouped);

 protected:
  void inplace_forward_impl(Tensor& input_output) override;

 private:
  std::int64_t _n = 0;
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
