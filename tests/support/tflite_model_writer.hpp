#pragma once
// Writers of small TFLite models (real flat buffers of the TFLite schema) and
// of the network-file records that embed them.
//
// Every model has one input [1, H, W, C] unless a writer says otherwise.
// Values are chosen so that tests can compute the outputs by hand:
//  - "sum" outputs: fully connected layers with all weights 1, so element i
//    of output k is bases[k] + i + (sum of the input), reshaped to the shape
//    asked for;
//  - "add" outputs: output k is input + (k + 1), shape [1, H, W, C]; they
//    follow any input size (resizable).

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace lumivex_test {
namespace tflite_models {

using Bytes = std::vector<char>;
using Shape = std::vector<std::int32_t>;

// Outputs of the given shapes (each starting with a batch of 1, or any shape
// whose element count is what a fully connected layer can give) from an
// input of input_shape. bases[k] defaults to 100 * (k + 1).
Bytes sumModel(const Shape& input_shape, const std::vector<Shape>& output_shapes,
               std::vector<float> bases = {});

// n outputs, output k = input + (k + 1).
Bytes addModel(const Shape& input_shape, int n_outputs);

// One output: input + bias, the bias a constant over the channels, so the
// input's channel count cannot change.
Bytes channelBiasModel(const Shape& input_shape);

// Two inputs of input_shape, one output: their sum.
Bytes twoInputsModel(const Shape& input_shape);

// Output cast to int32 (not float).
Bytes intOutputModel(const Shape& input_shape);

// An int32 input, output cast to float.
Bytes intInputModel(const Shape& input_shape);

// Input [1,1,1,1]; output [1,1,1,1] = table[int(input)] with
// table = {10, 20, 30, 40}: a negative input makes the invocation fail.
Bytes gatherModel();

// An addition whose constant cannot be broadcast to the input: tensor
// allocation fails.
Bytes unallocatableModel(const Shape& input_shape);

// A custom operator that the built-in operator set does not provide.
Bytes customOpModel(const Shape& input_shape);

// A model with no outputs.
Bytes noOutputsModel(const Shape& input_shape);

// One Conv2D layer: input [1, n, n, ic], filter taken from weights in the
// order [oc][ic][k][k] (written as TFLite's [oc][k][k][ic]), bias oc values,
// SAME padding and the given stride (for stride 1 and padding (k - 1) / 2 the
// same as zero padding on every side).
Bytes convolutionModel(int n, int ic, int oc, int k, int stride, const std::vector<float>& weights,
                       const std::vector<float>& bias);

// One head of pyramidHeadsModel: a 1 x 1 convolution, weights[o][c] for
// output channel o and input channel c, bias[o].
struct PointwiseHead {
  std::vector<float> weights;
  std::vector<float> bias;
};
// Feature levels over an input [1, H, W, C]: level L averages the input over
// steps[L] x steps[L] cells (stride steps[L]) and has three outputs, each a
// pointwise head of those averages (heads[3 L + k]); output k of the model is
// head network_order[k]. Resizable: the levels follow any input size.
Bytes pyramidHeadsModel(const Shape& input_shape, const std::vector<std::int32_t>& steps,
                        const std::vector<PointwiseHead>& heads, const std::vector<std::int32_t>& network_order);

// A network of the layer list written by make_blf_core_model.py (its
// layers text and its weights): one input [1, H, W, C], the outputs of its
// "outputs" line. Throws std::runtime_error on a line it cannot build.
Bytes layerListModel(const std::string& layers, const std::vector<float>& weights);

// The adapter record after its tag: the size record (input, output), the
// model length and bytes, and the four check values.
void writeAdapterRecord(std::ostream& out, const std::uint64_t input_size[3],
                        const std::uint64_t output_size[3], const Bytes& model);
// The same as a string of bytes; with_tag puts the module tag in front.
std::string adapterRecord(std::uint64_t in_c, std::uint64_t in_h, std::uint64_t in_w,
                          std::uint64_t out_c, std::uint64_t out_h, std::uint64_t out_w,
                          const Bytes& model, bool with_tag = false);

// The models the build writes into <test data>/tflite/<name>.tflite.
struct NamedModel {
  std::string name;
  Bytes bytes;
};
std::vector<NamedModel> catalogue();

// Reads <test data>/tflite/<name>.tflite (written at build time).
Bytes loadModel(const std::string& name);

}  // namespace tflite_models
}  // namespace lumivex_test
