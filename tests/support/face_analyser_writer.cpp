/*
 * Assembles face analyser model files byte by byte: a kind or start label, the crop geometry, a
 * label, a constant-output network and a closing label. Which labels are written depends on the
 * kind of file being built.
 */
#include "support/face_analyser_writer.hpp"

#include "support/fitter_model_writer.hpp"

namespace lumivex_test {
namespace analysers {

namespace nf = netfile;

// Width and height go out as int32, then the left and right eye positions as floats, in that
// order.
std::string geometry(const Geometry& g) {
  return nf::i32(g.width) + nf::i32(g.height) + nf::f32(g.lx) + nf::f32(g.ly) + nf::f32(g.rx) + nf::f32(g.ry);
}

std::string analyserFile(std::uint32_t kind, const std::vector<float>& outputs, float threshold, Geometry g,
                         nf::Shape net_input) {
  const bool gender = kind == kGender;
  std::string s = nf::i32(static_cast<std::int32_t>(kind));
  // Only a gender file carries the threshold, placed between the kind and the geometry.
  if (gender) s += nf::f32(threshold);
  s += geometry(g) + nf::i32(static_cast<std::int32_t>(gender ? 0x64fa4789u : 0xe7b7bb91u));
  s += fittermodels::constantNetwork(net_input, outputs);
  s += nf::i32(static_cast<std::int32_t>(gender ? 0xb3fa2e44u : 0x4b70625bu));
  return s;
}

std::string emotionFile(const std::vector<float>& logits, Geometry g) {
  return nf::i32(static_cast<std::int32_t>(0xac9413a9u)) + geometry(g) +
         nf::i32(static_cast<std::int32_t>(0xc40ea2f2u)) + fittermodels::constantNetwork({1, 32, 32}, logits) +
         nf::i32(static_cast<std::int32_t>(0x6ac4c250u));
}

}  // namespace analysers
}  // namespace lumivex_test
