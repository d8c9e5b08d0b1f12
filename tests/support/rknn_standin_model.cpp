#include "support/rknn_standin_model.hpp"

#include "support/test_paths.hpp"

namespace lumivex_test {

namespace {
void putU32(std::string& out, std::uint32_t v) {
  // Always writes little-endian bytes, whatever the host's byte order.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}
}  // namespace

std::string makeRknnStandInModel(const std::vector<RknnStandInInput>& inputs,
                                 const std::vector<std::vector<std::uint32_t>>& outputs,
                                 std::uint32_t fail_at) {
  std::string out = "LVRK";
  putU32(out, 1);
  putU32(out, static_cast<std::uint32_t>(inputs.size()));
  putU32(out, static_cast<std::uint32_t>(outputs.size()));
  putU32(out, fail_at);
  for (const auto& in : inputs) {
    putU32(out, in.layout);
    putU32(out, static_cast<std::uint32_t>(in.dims.size()));
    for (auto d : in.dims) putU32(out, d);
  }
  for (const auto& o : outputs) {
    putU32(out, static_cast<std::uint32_t>(o.size()));
    for (auto d : o) putU32(out, d);
  }
  return out;
}

// Resolves the variant under the test data folder's rknn subfolder.
std::string rknnStandInDir(const std::string& variant) { return dataDir() + "/rknn/" + variant; }

}  // namespace lumivex_test
