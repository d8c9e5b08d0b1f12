#pragma once
// Models for the tests' stand-in neural-processing runtime
// (tests/inference/rknn_standin): shapes only, the stand-in computes its
// outputs from the input (output j, element k = input element k mod n, + j).

#include <cstdint>
#include <string>
#include <vector>

namespace lumivex_test {

struct RknnStandInInput {
  std::uint32_t layout;  // 0 NCHW, 1 NHWC
  std::vector<std::uint32_t> dims;
};

// fail_at: 0 none, 1 init, 2 query, 3 inputs set, 4 run, 5 outputs get,
// 6 outputs release.
std::string makeRknnStandInModel(const std::vector<RknnStandInInput>& inputs,
                                 const std::vector<std::vector<std::uint32_t>>& outputs,
                                 std::uint32_t fail_at = 0);

// Folder of the complete stand-in ("complete") or of the one lacking
// rknn_outputs_release ("no_release").
std::string rknnStandInDir(const std::string& variant = "complete");

}  // namespace lumivex_test
