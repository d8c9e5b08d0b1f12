#pragma once
// Runs its children one after another, each on the previous one's output,
// alternating the caller's output tensor and one temporary; in-place children
// work directly in the current buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class Sequential : public Module {
 public:
  // Reads the record body: sizes, count (> 0), count module records.
  Sequential(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);
  ~Sequential() override;

  const std::vector<cv::Ptr<Module>>& modules() const { return _modules; }

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;
  // Only over exactly one child (an adapter): the child is resized and the
  // output size becomes (sum of the output element counts + number of
  // outputs, 1, 1).
  void resize_input_impl(const Size& new_input_size,
                         std::vector<std::vector<std::int32_t>>& output_shapes,
                         BufferPool* pool) override;

 private:
  // Runs the step that starts at child i on input into output; returns the
  // index of the next child.
  std::size_t runStep(std::size_t i, const Tensor& input, Tensor& output, BufferPool* pool);

  std::vector<cv::Ptr<Module>> _modules;
  // Children that one pass runs together, giving the values of the children
  // run one by one:
  //   residual_sum(_relu): a depth concatenation whose branches all have the
  //     full output size and the depth sum that adds exactly those branches
  //     (no copied tail), and the ReLU that may follow: the branch outputs
  //     are added in the sum's order (then the ReLU) with no concatenated
  //     tensor in between, a branch that copies its input read in place;
  //   conv_relu: a Winograd convolution and the ReLU after it, the ReLU run
  //     band by band while the band is in the cache;
  //   relu_max_pool: a ReLU and the max pooling after it, the pooling
  //     reading the ReLU's values as it goes.
  enum class Pass : std::uint8_t { single, residual_sum, residual_sum_relu, conv_relu, relu_max_pool };
  struct Step {
    Pass pass = Pass::single;
    std::uint8_t children = 1;  // children the pass covers
  };
  std::vector<Step> _steps;  // per child: the pass that starts there
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
