/*
 * Builds the bytes of small detector model files from the netfile and tflite_models writers, each
 * set up so that the test, not the image, fixes what the detector sees. The LBF writer puts a
 * constant check network after its header and trees. writeEnciphered stores any of these byte
 * strings, enciphered, in a new temporary file.
 */
#include "support/detector_model_writer.hpp"

#include "inference/model_keys.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "support/tflite_model_writer.hpp"

namespace lumivex_test {
namespace detector_models {

std::string constantNetwork(std::int32_t width, std::int32_t height, const std::vector<float>& outputs,
                            std::int32_t channels) {
  namespace netfile = lumivex_test::netfile;
  const std::int32_t n = static_cast<std::int32_t>(outputs.size());
  // The kernel and the stride both span the whole image, so each channel pools to a single value
  // whatever the input.
  netfile::Pooling whole;
  whole.kernel_rows = height;
  whole.kernel_cols = width;
  whole.d_row = height;
  whole.d_col = width;
  const netfile::Shape input{channels, height, width};
  const netfile::Shape pooled{channels, 1, 1};
  const netfile::Shape output{n, 1, 1};
  // The linear layer's weights are all zero, so its output is exactly its bias, which is the
  // requested outputs.
  return netfile::network(
      input, output,
      {netfile::maxPooling(input, pooled, whole),
       netfile::linear(pooled, output, channels, n,
                       std::vector<float>(static_cast<std::size_t>(channels) * outputs.size(), 0.f), outputs)});
}

std::vector<float> uldOutput(std::size_t prior_count, const std::vector<UldPriorOutput>& priors) {
  // Element 0 of each six-float prior stays 0, and unlisted priors keep a score of 0. p.prior must
  // be below prior_count; prior 2, for example, sets out[13] and out[14..17].
  std::vector<float> out(6 * prior_count, 0.f);
  for (const UldPriorOutput& p : priors) {
    out[6 * p.prior + 1] = p.score;
    for (int k = 0; k < 4; ++k) out[6 * p.prior + 2 + k] = p.regressions[k];
  }
  return out;
}

std::string retinafaceNetwork(const std::vector<std::int32_t>& network_order, bool bright_cells) {
  namespace netfile = lumivex_test::netfile;
  namespace models = lumivex_test::tflite_models;
  std::vector<models::PointwiseHead> heads;
  for (int level = 0; level < 3; ++level) {
    models::PointwiseHead scores{std::vector<float>(12, 0.f), {0.f, 0.f, -100.f, -100.f}};
    // Bias 2 becomes -10 and weights 6 to 8 become 0.05, so three channels give the header's 0.15
    // x mean - 10 logit; otherwise bias -100 holds it down.
    if (level == 0 && bright_cells) {
      scores.bias[2] = -10.f;
      for (int c = 0; c < 3; ++c) scores.weights[2 * 3 + c] = 0.05f;
    }
    heads.push_back(scores);
    // The heads of 8 and 20 outputs have all-zero weights and biases, so they add nothing whatever
    // the image holds.
    heads.push_back(models::PointwiseHead{std::vector<float>(8 * 3, 0.f), std::vector<float>(8, 0.f)});
    heads.push_back(models::PointwiseHead{std::vector<float>(20 * 3, 0.f), std::vector<float>(20, 0.f)});
  }
  // 64 x 64: 9 counts, then 8 x 8, 4 x 4 and 2 x 2 cells of 32 values.
  const int total = 9 + 32 * (64 + 16 + 4);
  // The total comes to 9 + 32 x 84 = 2697 values, the single output size the adapter record
  // declares.
  return netfile::network(
      {3, 64, 64}, {total, 1, 1},
      {models::adapterRecord(3, 64, 64, static_cast<std::uint64_t>(total), 1, 1,
                             models::pyramidHeadsModel({1, 64, 64, 3}, {8, 16, 32}, heads, network_order), true)});
}

std::string blfOneAnchorModel() {
  namespace netfile = lumivex_test::netfile;
  namespace models = lumivex_test::tflite_models;
  std::string s = netfile::i32(static_cast<std::int32_t>(0xe8bc3484u));
  s += netfile::f32(0.5f) + netfile::f32(0.25f) + netfile::i32(4) + netfile::i32(4);
  s += netfile::f32(1.f) + netfile::f32(2.f);
  for (int i = 0; i < 4; ++i) s += netfile::i32(i);
  s += netfile::f32(3.f) + netfile::i32(1) + netfile::f32(4.f) + netfile::i32(0) + netfile::i32(1);
  s += netfile::i32(static_cast<std::int32_t>(0x6836c7c4u)) + netfile::i32(1);
  s += netfile::floats({0.5f, 0.5f, 1.f, 1.f});
  s += netfile::i32(static_cast<std::int32_t>(0xa5de8ca0u));
  // Element i of output k = bases[k] + i + (sum of the input, -48 for black).
  const auto model = models::sumModel({1, 4, 4, 3}, {{1, 1}, {1, 16}}, {50.f, 48.f});
  return s + netfile::network({3, 4, 4}, {19, 1, 1}, {models::adapterRecord(3, 4, 4, 19, 1, 1, model, true)});
}

namespace {
// Length-prefixed text is a 32-bit count followed by the characters with no terminator, so
// "max_depth" takes 4 + 9 bytes.
std::string text(const std::string& value) { return netfile::i32(static_cast<std::int32_t>(value.size())) + value; }
}  // namespace

std::string lbfDetectorFile(const LbfDetectorFile& f) {
  std::string s = netfile::i32(f.start_label);
  s += netfile::i32(static_cast<std::int32_t>(0xf7878b0cu));
  const std::pair<const char*, std::int32_t> head[] = {
      {"augnumber_shift", 0}, {"augnumber_rotate", 0}, {"augnumber_scale", 0}, {"flipflag", 0}, {"num_points", 19}};
  // Each parameter is written as its name and then its value; num_points 19 matches the 19
  // mean-shape points below.
  for (const auto& field : head) s += text(field.first) + netfile::i32(field.second);
  s += text("max_raio_radius") + netfile::i32(0);
  const std::pair<const char*, std::int32_t> tail[] = {
      {"max_numtrees", 1}, {"max_depth", 1}, {"max_numthreshs", 1}, {"max_numstage", 1}};
  for (const auto& field : tail) s += text(field.first) + netfile::i32(field.second);
  std::vector<float> shape = f.mean_shape;
  if (shape.empty()) {
    // 19 points on a 10 x 10 face: brows, eyes (points 7 and 10 centres),
    // nose and mouth.
    for (int i = 0; i < 19; ++i) {
      // Default point i sits at ((i % 5) x 2.5, (i / 5) x 3). Before the overrides below, point 7
      // would be (5, 3) and point 10 would be (0, 6).
      shape.push_back(static_cast<float>(i % 5) * 2.5f);
      shape.push_back(static_cast<float>(i / 5) * 3.f);
    }
    shape[14] = 2.5f, shape[15] = 4.f;  // point 7
    shape[20] = 7.5f, shape[21] = 4.f;  // point 10
  }
  s += netfile::i32(static_cast<std::int32_t>(shape.size() / 2)) + netfile::floats(shape);
  s += netfile::i32(static_cast<std::int32_t>(0xf7878b0du));
  // tree_count and depth are written as given. Nothing here checks them against the trees or their
  // node counts.
  s += netfile::i32(f.tree_count) + netfile::i32(f.depth);
  for (const LbfTree& tree : f.trees) {
    for (const LbfNode& n : tree.nodes)
      s += netfile::floats({n.x1, n.y1, n.x2, n.y2}) + netfile::i32(n.landmark1) + netfile::i32(n.landmark2) +
           netfile::i32(7) + netfile::f32(n.threshold);
    s += netfile::floats(tree.leaves) + netfile::f32(tree.stage_threshold);
  }
  // A check_rows of 0 gives a square check input of check_size on each side.
  const std::int32_t rows = f.check_rows != 0 ? f.check_rows : f.check_size;
  return s + constantNetwork(f.check_size, rows, f.check_outputs, f.check_channels);
}

LbfTree constantLbfTree(std::int32_t depth, float leaf, float stage_threshold) {
  LbfTree tree;
  LbfNode node;
  node.threshold = -2.f;
  // Depth D gives 2^D - 1 nodes and 2^(D - 1) leaves, so depth 3 gives 7 nodes and 4 leaves. The
  // depth must be at least 1.
  tree.nodes.assign((static_cast<std::size_t>(1) << depth) - 1, node);
  tree.leaves.assign(static_cast<std::size_t>(1) << (depth - 1), leaf);
  tree.stage_threshold = stage_threshold;
  return tree;
}

std::string writeEnciphered(const std::string& plain, const unsigned char* key, const std::string& name) {
  // The folder comes from makeTempDir, and kModelKeyLength bytes of key are used to encipher the
  // plain bytes.
  const std::string path = makeTempDir() + "/" + name;
  netfile::writeFile(path, netfile::encipher(plain, key, nyx::inference::kModelKeyLength));
  return path;
}

}  // namespace detector_models
}  // namespace lumivex_test
