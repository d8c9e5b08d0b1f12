#pragma once
// Runs several branches on the same input and stacks their outputs along the
// channel axis; a branch smaller than the output is centred in it, zeros
// around.

#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class DepthConcat : public Module {
 public:
  DepthConcat(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);
  ~DepthConcat() override;

  const std::vector<cv::Ptr<Module>>& modules() const { return _modules; }
  // Set when every branch has the full output rows and cols and a channel
  // count that is a multiple of 4: whole pixels are copied.
  bool fastPath() const { return _fast_path; }

  // Runs every branch on input without concatenating their outputs: on
  // return sources[i] points at branch i's output values, held by
  // results[i], or, for a branch that only copies its input, at the input's
  // own values (no copy made).
  void forwardBranches(const Tensor& input, std::vector<Tensor>& results,
                       std::vector<const float*>& sources, BufferPool* pool);

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;

 private:
  std::vector<cv::Ptr<Module>> _modules;
  std::vector<bool> _copy_branch;  // per branch: a Copy module
  bool _fast_path = false;
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
