/*
 * Loads a list of branch modules that all read the layer's input, and checks that their outputs
 * stack along the channel axis into the layer's output. At run time each output pixel holds the
 * branches' channels in load order. The constructor decides once whether every branch covers the
 * whole output plane with a channel count that is a multiple of 4. If so, forward_impl copies
 * whole pixel slices; otherwise it centres each smaller branch and zero-fills around it.
 * forwardBranches lets a caller skip the concatenation and read each branch's output directly.
 */
#include "cnn/depth_concat.hpp"

#include <algorithm>
#include <cstring>

#include "cnn/copy.hpp"
#include "cnn/mini_hash.hpp"
#include "cnn/network_reader.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

using utils::binaryio::loadIntBin;

DepthConcat::DepthConcat(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings) {
  loadSizes(stream);
  const std::int32_t count = loadIntBin(stream);
  NYX_ASSERT(count > 0, 0x00000000);
  std::uint64_t channels_sum = 0;
  std::uint64_t max_rows = 0;
  std::uint64_t max_cols = 0;
  bool fast = true;
  for (std::int32_t i = 0; i < count; ++i) {
    cv::Ptr<Module> module = createModule(stream, utils::InferenceSettings(settings));
    NYX_ASSERT(module->input_size() == input_size(), 0x00000000);
    _modules.push_back(module);
    // Copy branches are recorded here so that forwardBranches can hand out the input pointer
    // instead of running them.
    _copy_branch.push_back(dynamic_cast<const Copy*>(module.get()) != nullptr);
    // Each branch's check value is folded into the layer's, in load order.
    _mini_hash = mini_hash::fold(_mini_hash, module->mini_hash(), utils::integrity::kMiniHashDepthConcat);
    const Size& out = module->output_size();
    channels_sum += out.channels;
    max_rows = std::max(max_rows, out.rows);
    max_cols = std::max(max_cols, out.cols);
    fast = fast && out.channels % 4 == 0 && out.rows == output_size().rows &&
           out.cols == output_size().cols;
  }
  // The channel sum must equal the output channels, and the largest branch must match the output
  // rows and cols. No branch is then larger than the output, which keeps the unsigned offsets (H -
  // rows) / 2 from wrapping.
  NYX_ASSERT(channels_sum == output_size().channels, 0x00000000);
  NYX_ASSERT(max_rows == output_size().rows, 0x00000000);
  NYX_ASSERT(max_cols == output_size().cols, 0x00000000);
  _fast_path = fast;
}

DepthConcat::~DepthConcat() {
  for (auto& module : _modules) module.release();
}

void DepthConcat::forwardBranches(const Tensor& input, std::vector<Tensor>& results,
                                  std::vector<const float*>& sources, BufferPool* pool) {
  NYX_ASSERT(input.size() == input_size(), 0x00000000);
  results.resize(_modules.size());
  sources.resize(_modules.size());
  for (std::size_t i = 0; i < _modules.size(); ++i) {
    if (_copy_branch[i]) {
      sources[i] = input.data();
      continue;
    }
    _modules[i]->forward(input, results[i], pool);
    sources[i] = results[i].data();
  }
}

void DepthConcat::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  std::vector<Tensor> results(_modules.size());
  // Every branch runs here, Copy branches included, so all results exist before the output is
  // allocated.
  for (std::size_t i = 0; i < _modules.size(); ++i) _modules[i]->forward(input, results[i], pool);
  allocateAlignedFloats(output, output_size(), pool);
  const std::uint64_t H = output_size().rows;
  const std::uint64_t W = output_size().cols;
  const std::uint64_t C = output_size().channels;
  float* out = output.data();
  if (_fast_path) {
    // Output pixel p takes each branch's c channels from that branch's pixel p. For example,
    // branches of 8 and 16 channels with C = 24 fill dst[0..7] and dst[8..23].
    for (std::uint64_t p = 0; p < H * W; ++p) {
      float* dst = out + p * C;
      for (const Tensor& r : results) {
        const std::uint64_t c = r.size().channels;
        std::memcpy(dst, r.data() + p * c, c * sizeof(float));
        dst += c;
      }
    }
    return;
  }
  for (std::uint64_t y = 0; y < H; ++y) {
    for (std::uint64_t x = 0; x < W; ++x) {
      float* dst = out + (y * W + x) * C;
      for (const Tensor& r : results) {
        const Size& s = r.size();
        // Offsets floor((H - h) / 2) and floor((W - w) / 2); the branch is
        // never larger than the output (checked at load).
        const std::uint64_t top = (H - s.rows) / 2;
        const std::uint64_t left = (W - s.cols) / 2;
        // The test y >= top runs before the unsigned y - top. For example, H = 7 and rows = 4 give
        // top = 1, so output rows 1 to 4 copy branch rows 0 to 3, and rows 0, 5 and 6 are zero.
        if (y >= top && y - top < s.rows && x >= left && x - left < s.cols) {
          std::memcpy(dst, r.data() + ((y - top) * s.cols + (x - left)) * s.channels,
                      s.channels * sizeof(float));
        } else {
          std::memset(dst, 0, s.channels * sizeof(float));
        }
        dst += s.channels;
      }
    }
  }
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
