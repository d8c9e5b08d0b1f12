// The expected part hashes, the per-method part composition and the
// project's recognizer test parts.
#include "recognition/part_hashes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "inference/model_keys.hpp"
#include "recognition/cnn_loader.hpp"
#include "support/error_capture.hpp"
#include "support/network_file_writer.hpp"
#include "support/recognizer_test_parts.hpp"
#include "support/test_paths.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/integrity_constants.hpp"

using namespace zorb::lumivex;
using namespace zorb::lumivex::cnnrimpl;
namespace rp = lumivex_test::recparts;

namespace {

// A part is hashed as a network when its index is below the method's part count. The exception is
// part 0 of a crop-by-FDA method, which is checked through the fitter hash instead.
bool isNetworkPart(int m, int p) {
  return p < kMethodParts[m].partCount() && !(kMethodParts[m].runner == RunnerKind::CropByFda && p == 0);
}

TEST(RecognizerTestParts, RegeneratingThemReproducesTheExpectedHashTable) {
  const RecognizerPartHashTable builtin = builtinRecognizerPartHashes();
  std::set<std::uint32_t> seen;
  int parts = 0;
  for (int m = 0; m < int(kRecognitionMethodsCount); ++m) {
    // A method has GPU forms when the built-in GPU hash of part 1 differs from its CPU hash;
    // otherwise both rows must hold the CPU hash.
    const bool gpu_form = builtin.gpu_hash[m][1] != builtin.hash[m][1];
    for (int p = 0; p < int(kMaxMethodParts); ++p) {
      const char* name = kRecognitionMethods[m].impl_name;
      if (!isNetworkPart(m, p)) {
        // Slots that hold no network part must stay zero.
        EXPECT_EQ(builtin.hash[m][p], 0u) << name << " part " << p;
        continue;
      }
      ++parts;
      const std::uint32_t cpu = rp::miniHashOf(rp::partNetwork(m, p));
      EXPECT_EQ(builtin.hash[m][p], cpu) << name << " part " << p;
      // Every CPU, GPU and fitter hash must be distinct across the table, so no part file can pass
      // as another.
      EXPECT_TRUE(seen.insert(cpu).second) << name << " part " << p << " shares its hash";
      if (gpu_form) {
        const std::uint32_t gpu = rp::miniHashOf(rp::partNetwork(m, p, true));
        EXPECT_EQ(builtin.gpu_hash[m][p], gpu) << name << " part " << p;
        EXPECT_TRUE(seen.insert(gpu).second) << name << " gpu part " << p << " shares its hash";
      } else {
        EXPECT_EQ(builtin.gpu_hash[m][p], cpu) << name << " part " << p;
      }
    }
  }
  // 102 network parts in all, counted over every method.
  EXPECT_EQ(parts, 4 + 3 * 3 + (6 + 6 + 7 + 7) + 3 * 21);
  EXPECT_EQ(builtin.fda_mini_hash, rp::miniHashOf(rp::fdaFitterNetwork()));
  // The fitter hash must also equal the first entry of the integrity table of fitter hashes.
  EXPECT_EQ(builtin.fda_mini_hash, nyx::utils::integrity::fitter_id_2_cnn_minihash[0]);
  EXPECT_TRUE(seen.insert(builtin.fda_mini_hash).second);
}

TEST(MethodParts, CompositionAndKeyIndices) {
  std::set<int> keys;
  // One counter per RunnerKind value, indexed by the enum's integer value.
  int by_kind[3] = {0, 0, 0};
  for (int m = 0; m < int(kRecognitionMethodsCount); ++m) {
    const MethodParts& mp = kMethodParts[m];
    const RecognitionMethodInfo& info = kRecognitionMethods[m];
    ++by_kind[int(mp.runner)];
    // A second head exactly where there are small features (and a first head).
    EXPECT_EQ(mp.small_head_part >= 0, info.small_feature_size > 0) << info.impl_name;
    if (mp.small_head_part >= 0) {
      EXPECT_GE(mp.head_part, 0) << info.impl_name;
    }
    for (int p = 0; p < int(kMaxMethodParts); ++p) {
      if (mp.key_index[p] >= 0) {
        // A negative key_index means the part has no key. Non-negative indices must be unique
        // across all methods and parts.
        EXPECT_TRUE(keys.insert(mp.key_index[p]).second) << info.impl_name;
      }
    }
  }
  EXPECT_EQ(by_kind[int(RunnerKind::CropByFda)], 21);
  EXPECT_EQ(by_kind[int(RunnerKind::SixPartList)], 4);
  // The ModelKeyId range from RECOGNIZER_PART_FIRST to COUNT holds exactly as many ids as there
  // are distinct part key indices, and the highest index is 75.
  EXPECT_EQ(keys.size(), nyx::inference::kRecognizerPartKeyCount);
  EXPECT_EQ(*keys.rbegin(), 75);
  EXPECT_EQ(static_cast<std::size_t>(nyx::inference::ModelKeyId::COUNT) -
                static_cast<std::size_t>(nyx::inference::ModelKeyId::RECOGNIZER_PART_FIRST),
            nyx::inference::kRecognizerPartKeyCount);
}

// Every enciphered test part reads back under its own key, and only under it.
TEST(RecognizerTestParts, EncipheredPartsLoadWithTheirMethodsKey) {
  const std::string dir = lumivex_test::makeTempDir();
  const int m = 5;  // method6v6: every part enciphered
  // The name check stops the test if the method table order changes and index 5 no longer names
  // method6v6.
  ASSERT_STREQ(kRecognitionMethods[m].impl_name, "method6v6");
  const auto paths = rp::writeMethodParts(dir, m);
  ASSERT_EQ(paths.size(), 3u);
  nyx::utils::InferenceSettings s;
  for (int p = 0; p < 3; ++p) {
    // A part's key is taken at its key_index past RECOGNIZER_PART_FIRST. Loading with that key
    // must give the expected CPU hash.
    const unsigned char* key = nyx::inference::modelKeyAt(nyx::inference::ModelKeyId::RECOGNIZER_PART_FIRST,
                                                          std::size_t(kMethodParts[m].key_index[p]));
    util::CNNLoader loader(paths[p], s, 128, key);
    EXPECT_EQ(static_cast<std::uint32_t>(loader.get_cnn().mini_hash()), expectedPartHash(m, p, false));
  }
  const unsigned char* wrong = nyx::inference::modelKeyAt(nyx::inference::ModelKeyId::RECOGNIZER_PART_FIRST, 40);
  const std::string copy = dir + "/copy.bin";
  rp::writePart(copy, m, 0, rp::partNetwork(m, 0));
  // Part 0 loaded under the key at index 40 must end in an error rather than a clean load.
  EXPECT_NE(lumivex_test::codeOf([&] { util::CNNLoader l(copy, s, 128, wrong); }), 0xffffffffu);
}

TEST(PartHashTable, FileOverrideAndTestSeam) {
  const std::string dir = lumivex_test::makeTempDir();
  RecognizerPartHashTable t = builtinRecognizerPartHashes();
  EXPECT_EQ(expectedPartHash(20, 2, false), t.hash[20][2]);
  EXPECT_EQ(expectedPartHash(20, 2, true), t.gpu_hash[20][2]);

  // The override file holds the CPU table, then the GPU table, row by row, then the fitter hash,
  // each as four little-endian bytes. Only 1796 bytes are accepted, so the copy missing its first
  // four bytes is refused.
  std::string bytes;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  t.hash[3][0] = 0x11111111u;
  t.gpu_hash[31][3] = 0x22222222u;
  t.fda_mini_hash = 0x33333333u;
  for (auto& row : t.hash)
    for (auto v : row) put(v);
  for (auto& row : t.gpu_hash)
    for (auto v : row) put(v);
  put(t.fda_mini_hash);
  const std::string good = dir + "/hashes.bin", bad = dir + "/short.bin";
  lumivex_test::netfile::writeFile(good, bytes);
  lumivex_test::netfile::writeFile(bad, bytes.substr(4));

  ::setenv("LUMIVEX_RECOGNIZER_PART_HASHES_FILE", good.c_str(), 1);
  // Every change of the variable is followed by a reset, so the next lookup reads the table again.
  resetRecognizerPartHashesForTesting();
  EXPECT_EQ(expectedPartHash(3, 0, false), 0x11111111u);
  EXPECT_EQ(expectedPartHash(31, 3, true), 0x22222222u);
  EXPECT_EQ(expectedFdaMiniHash(), 0x33333333u);

  ::setenv("LUMIVEX_RECOGNIZER_PART_HASHES_FILE", bad.c_str(), 1);
  resetRecognizerPartHashesForTesting();
  // The size error surfaces at the first lookup after the reset.
  EXPECT_EQ(lumivex_test::messageOf([] { expectedFdaMiniHash(); }),
            "Assertion failed (the recognizer part hash file must hold 1796 bytes), error code: 0x4b1d7a36.");

  ::unsetenv("LUMIVEX_RECOGNIZER_PART_HASHES_FILE");
  resetRecognizerPartHashesForTesting();
  // With the variable unset, the table is the built-in one again.
  EXPECT_EQ(expectedFdaMiniHash(), nyx::utils::integrity::fitter_id_2_cnn_minihash[0]);
  t.hash[0][0] = 7;
  // setRecognizerPartHashesForTesting replaces the table until the next reset.
  setRecognizerPartHashesForTesting(t);
  EXPECT_EQ(expectedPartHash(0, 0, false), 7u);
  resetRecognizerPartHashesForTesting();
  EXPECT_NE(expectedPartHash(0, 0, false), 7u);
  // Part index 7 is refused with its own code.
  EXPECT_EQ(lumivex_test::codeOf([] { expectedPartHash(0, 7, false); }), 0x6e03b5c2u);
}

}  // namespace
