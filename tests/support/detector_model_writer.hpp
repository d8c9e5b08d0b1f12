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
std::string constantNetwork(std::int32_t width, std::int32_t height, const std::vector<float>& outputs,
                            std::int32_t channels = 3);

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

// One split of an LBF tree: points as offsets from mean-shape points.
struct LbfNode {
  float x1 = 0.f, y1 = 0.f, x2 = 0.f, y2 = 0.f;
  std::int32_t landmark1 = 0, landmark2 = 0;
  float threshold = 0.f;
};
struct LbfTree {
  std::vector<LbfNode> nodes;  // 2^D - 1, node 1 first
  std::vector<float> leaves;   // 2^(D - 1)
  float stage_threshold = 0.f;
};
// An LBF detector file: the start label, a parameter block of 19 points
// (mean shape: the given points, or a fixed face-like shape when empty), T
// and D, the trees, and a check network of one s x s channel giving the
// constant outputs (6 or 12 floats).
struct LbfDetectorFile {
  std::int32_t start_label = static_cast<std::int32_t>(0xf7878b0eu);
  std::vector<float> mean_shape;  // x, y pairs
  std::int32_t tree_count = 1;
  std::int32_t depth = 1;
  std::vector<LbfTree> trees;
  std::int32_t check_size = 24;
  std::int32_t check_rows = 0;  // when not 0, the check input's rows (cols stay check_size)
  std::int32_t check_channels = 1;
  std::vector<float> check_outputs = {2.f, 0.f, 8.f, 10.f, 16.f, 10.f};
};
std::string lbfDetectorFile(const LbfDetectorFile& file);
// A tree of depth D whose every split goes right (threshold -2) to leaves of
// the given value.
LbfTree constantLbfTree(std::int32_t depth, float leaf, float stage_threshold);

// The plain bytes enciphered with a model key and written to a new file in a
// fresh temporary folder; returns the path.
std::string writeEnciphered(const std::string& plain, const unsigned char* key, const std::string& name);

}  // namespace detector_models
}  // namespace lumivex_test
