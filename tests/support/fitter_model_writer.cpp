/*
 * Builds networks whose output does not depend on their input. The input is averaged down to one
 * value per channel, and a linear layer with all-zero weights leaves only its bias. The packed
 * variant puts the output sizes in front, and writeEnciphered stores a network through the netfile
 * cipher.
 */
#include "support/fitter_model_writer.hpp"

namespace lumivex_test {
namespace fittermodels {

using netfile::Shape;

std::string constantNetwork(Shape input, const std::vector<float>& bias) {
  // Pooling with a kernel and stride equal to the whole input size gives one value per channel;
  // for example, (3, 32, 32) becomes (3, 1, 1).
  const Shape pooled{input.channels, 1, 1};
  const Shape output{static_cast<std::int32_t>(bias.size()), 1, 1};
  netfile::Pooling pooling;
  pooling.kernel_rows = input.rows;
  pooling.kernel_cols = input.cols;
  pooling.d_row = input.rows;
  pooling.d_col = input.cols;
  const std::vector<float> weights(static_cast<std::size_t>(input.channels) * bias.size(), 0.f);
  return netfile::network(input, output,
                          {netfile::averagePooling(input, pooled, pooling),
                           netfile::linear(pooled, output, input.channels, output.channels, weights, bias)});
}

std::string packedConstantNetwork(Shape input, const std::vector<std::vector<float>>& outputs) {
  std::vector<float> packed;
  // Sizes come first, then the values. Outputs of sizes 2 and 3 give the bias {2, 3, a0, a1, b0,
  // b1, b2}.
  for (const auto& o : outputs) packed.push_back(static_cast<float>(o.size()));
  for (const auto& o : outputs) packed.insert(packed.end(), o.begin(), o.end());
  return constantNetwork(input, packed);
}

void writeEnciphered(const std::string& path, const std::string& network, const unsigned char* key,
                     std::size_t key_length) {
  netfile::writeFile(path, netfile::encipher(network, key, key_length));
}

}  // namespace fittermodels
}  // namespace lumivex_test
