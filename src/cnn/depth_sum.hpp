#pragma once
// Adds _k equal groups of _sum_l channels and passes a tail of _copy_l
// channels through unchanged.

#include <cstdint>

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class DepthSum : public Module {
 public:
  // version2 selects the record with _sum_l and _copy_l; version 1 sums all
  // output channels and copies none.
  DepthSum(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings, bool version2);

  std::int32_t groups() const { return _k; }
  std::int32_t copyChannels() const { return _copy_l; }

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;

 private:
  std::int32_t _k = 0;
  std::int32_t _sum_l = 0;
  std::int32_t _copy_l = 0;
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
