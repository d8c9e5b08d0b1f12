/*
 * Loads and runs a chain of modules. The constructor reads the children through createModule,
 * requires each input size to equal the previous output size and folds each child's hash into its
 * own. It then scans adjacent children for patterns with a fused implementation and records them
 * in _steps. forward walks the steps: in-place children work on the running output, and other
 * steps alternate between output and a temporary. resize_input is allowed only with one child and
 * reports a flat packed output size.
 */
#include "cnn/sequential.hpp"

#include <limits>

#include "cnn/depth_concat.hpp"
#include "cnn/depth_sum.hpp"
#include "cnn/mini_hash.hpp"
#include "cnn/network_reader.hpp"
#include "cnn/relu.hpp"
#include "cnn/spatial_convolution.hpp"
#include "cnn/spatial_pooling.hpp"
#include "cnn/vector_kernels.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

using utils::binaryio::loadIntBin;

Sequential::Sequential(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings) {
  loadSizes(stream);
  const std::int32_t count = loadIntBin(stream);
  NYX_ASSERT(count > 0, 0x00000000);
  for (std::int32_t i = 0; i < count; ++i) {
    cv::Ptr<Module> module = createModule(stream, utils::InferenceSettings(settings));
    NYX_ASSERT(_modules.empty() || module->input_size() == _modules.back()->output_size(), 0x00000000);
    _modules.push_back(module);
    // Each child's hash is folded in once that child's own load has finished folding its weights
    // and children.
    _mini_hash = mini_hash::fold(_mini_hash, module->mini_hash(), utils::integrity::kMiniHashSequential);
  }
  NYX_ASSERT(_modules.size() > 0, 0x00000000);
  NYX_ASSERT(_modules.front()->input_size() == input_size(), 0x00000000);
  NYX_ASSERT(_modules.back()->output_size() == output_size(), 0x00000000);

  // forward reads only the entry of the first child in a fused group; the entries of the children
  // it covers are skipped.
  _steps.assign(_modules.size(), Step());
  for (std::size_t i = 0; i + 1 < _modules.size(); ++i) {
    Module* first = _modules[i].get();
    Module* second = _modules[i + 1].get();
    // A ReLU right after a residual pair lets the sum absorb it as a third child.
    const bool relu_third = i + 2 < _modules.size() && dynamic_cast<const ReLU*>(_modules[i + 2].get());
    if (auto* concat = dynamic_cast<DepthConcat*>(first)) {
      const auto* sum = dynamic_cast<const DepthSum*>(second);
      // Fusing requires the concat fast path, no copied channels, one sum group per branch and,
      // below, every branch output matching the sum output. Then summing the raw branch outputs
      // gives the same result as concatenating and summing.
      if (!sum || !concat->fastPath() || sum->copyChannels() != 0) continue;
      if (concat->modules().size() != static_cast<std::size_t>(sum->groups())) continue;
      bool same = true;
      for (const auto& branch : concat->modules()) same = same && branch->output_size() == sum->output_size();
      if (!same) continue;
      _steps[i] = relu_third ? Step{Pass::residual_sum_relu, 3} : Step{Pass::residual_sum, 2};
    } else if (auto* conv = dynamic_cast<const SpatialConvolution*>(first)) {
      // A convolution followed by a ReLU is fused only when conv->mfa() holds.
      if (conv->mfa() && dynamic_cast<const ReLU*>(second)) _steps[i] = Step{Pass::conv_relu, 2};
    } else if (dynamic_cast<const ReLU*>(first) && dynamic_cast<const SpatialMaxPooling*>(second)) {
      _steps[i] = Step{Pass::relu_max_pool, 2};
    }
    // Skips the children absorbed into this step. For example, residual_sum_relu at i = 2 covers
    // children 2, 3 and 4; i becomes 4, and the loop's ++i resumes the scan at 5.
    i += _steps[i].children - 1;
  }
}

Sequential::~Sequential() {
  // Release the children in list order.
  for (auto& module : _modules) module.release();
}

std::size_t Sequential::runStep(std::size_t i, const Tensor& input, Tensor& output, BufferPool* pool) {
  const Step step = _steps[i];
  switch (step.pass) {
    case Pass::single:
      _modules[i]->forward(input, output, pool);
      break;
    case Pass::residual_sum:
    case Pass::residual_sum_relu: {
      // The branches run directly and their outputs are added elementwise into output, so neither
      // the concatenated tensor nor the DepthSum module is used; the sizes were matched at
      // construction.
      auto& concat = static_cast<DepthConcat&>(*_modules[i]);
      const Module& sum = *_modules[i + 1];
      std::vector<Tensor> results;
      std::vector<const float*> sources;
      concat.forwardBranches(input, results, sources, pool);
      allocateAlignedFloats(output, sum.output_size(), pool);
      vector_kernels::kernels().sum_arrays(sources.data(), sources.size(), output.size().total(),
                                           step.pass == Pass::residual_sum_relu, output.data());
      break;
    }
    case Pass::conv_relu:
      static_cast<SpatialConvolution&>(*_modules[i]).forwardWithRelu(input, output, pool);
      break;
    case Pass::relu_max_pool:
      // The ReLU module is never called because the pooling applies the rectifier as it reads, so
      // its input check is done here instead.
      NYX_ASSERT(input.size() == _modules[i]->input_size(), 0x00000000);
      static_cast<SpatialMaxPooling&>(*_modules[i + 1]).forwardOfRelu(input, output, pool);
      break;
  }
  // Returns the index of the first child not handled by this step.
  return i + step.children;
}

void Sequential::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  NYX_ASSERT(_modules.size() > 0, 0x00000000);
  Tensor temporary;
  // The first step reads input directly, so an in-place first child writes into output and input
  // stays unchanged.
  std::size_t i = runStep(0, input, output, pool);
  while (i < _modules.size()) {
    Module& module = *_modules[i];
    // In-place children after the first step work on output itself, with no copy.
    if (_steps[i].pass == Pass::single && module.inplace()) {
      module.inplace_forward(output);
      ++i;
    } else {
      i = runStep(i, output, temporary, pool);
      // The swap makes the new result the output and keeps the previous buffer in temporary for
      // the next step to write into.
      output.swap(temporary);
    }
  }
}

void Sequential::resize_input_impl(const Size& new_input_size,
                                   std::vector<std::vector<std::int32_t>>& output_shapes,
                                   BufferPool* pool) {
  // Resizing is supported only when the chain holds exactly one child.
  NYX_ASSERT(_modules.size() == 1, 0x11c38060);
  _modules.front()->resize_input(new_input_size, output_shapes, pool);
  // One more float per output than its element count.
  std::int64_t packed_size = 0;
  for (const auto& shape : output_shapes) {
    std::int64_t elements = 1;
    for (std::int32_t d : shape) {
      elements *= d;
      // The range check runs after each multiplication, so a negative dimension or a product above
      // INT32_MAX stops the load.
      NYX_ASSERT_T(elements >= 0 && elements <= std::numeric_limits<std::int32_t>::max(),
                   "packed_size <= INT32_MAX", 0x00000000);
    }
    // For example, shapes {1, 10} and {4} give 11 + 5 = 16, so the output size becomes (16, 1, 1).
    packed_size += elements + 1;
    NYX_ASSERT_T(packed_size <= std::numeric_limits<std::int32_t>::max(), "packed_size <= INT32_MAX",
                 0x00000000);
  }
  _input_size = new_input_size;
  _output_size = Size(static_cast<std::uint64_t>(packed_size), 1, 1);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
