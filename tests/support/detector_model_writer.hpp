#pragma once
// Writers of small CNN face detector model files with constant network
// outputs chosen by the test (the networks ignore their input).
#include <cstdint>
#include <string>
#include <vector>

namespace lumivex_test {
namespace detector_models {

// A network of input 3 x height x width whose output, (outputs.size()) x 1 x 1,
// is always the given values.
std::string constantNetwork(std::int32_t width, std::int32_t height, const std::vector<float>& outputs);

// Six floats per prior: (unused, score, dx, dy, dw, dh).
struct UldPriorOutput {
  std::size_t prior;
  float score;
  float regressions[4];
};
// The output of a ULD network of prior_count priors: every score 0 but the
// given ones.
std::vector<float> uldOutput(std::size_t prior_count, const std::vector<UldPriorOutput>& priors);

// A RetinaFace network (no parameter block) over a 64 x 64 input with
// levels of steps 8, 16, 32 listing its outputs in network_order. With
// bright_cells, level 0 scores anchor 0 by the brightness of its cell (face
// logit 0.15 x mean - 10); otherwise nothing is found. Boxes and landmarks
// are the anchors'.
std::string retinafaceNetwork(const std::vector<std::int32_t>& network_order, bool bright_cells);

// A one-anchor BLF model (header and network) over a 4 x 4 input: on a black
// image the score logit is 2 and the anchor gives one face.
std::string blfOneAnchorModel();

// The plain bytes enciphered with a model key and written to a new file in a
// fresh temporary folder; returns the path.
std::string writeEnciphered(const std::string& plain, const unsigned char* key, const std::string& name);

}  // namespace detector_models
}  // namespace lumivex_test
