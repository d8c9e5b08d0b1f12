/*
 * Checks the key providers that hand out model keys by model version, and the modelKey table
 * behind them. Each provider is called through ask, which collects the length and pointer that the
 * provider writes. The tests compare pointers to see which versions and providers share a block,
 * which versions get none, and which indexes raise rassert errors. The last test points
 * LUMIVEX_MODEL_KEYS_FILE at a file and calls reloadModelKeys, then checks that the file's bytes
 * replace the built-in table until the variable is unset and the keys are reloaded.
 */
#include "inference/model_key_providers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "inference/model_keys.hpp"
#include "support/test_paths.hpp"
#include "utils/error.hpp"

using namespace nyx::inference;

namespace {
struct Key {
  std::int32_t len = 0;
  const unsigned char* data = nullptr;
};
// Starts from length 0 and a null pointer, so a version the provider leaves untouched reads back
// as that pair.
Key ask(ModelKeyProvider provider, std::int32_t version) {
  Key k;
  provider(k.len, k.data, version);
  return k;
}
}  // namespace

TEST(ModelKeyProvidersTest, Shapes) {
  const Key v2 = ask(key_providers::faceDetection, 2), v3 = ask(key_providers::faceDetection, 3);
  EXPECT_EQ(v2.len, 128);
  // Versions 2 and 3 resolve to the same block, compared by address and not by content.
  EXPECT_EQ(v2.data, v3.data);
  EXPECT_NE(ask(key_providers::faceDetection, 1).data, v2.data);
  const Key v5 = ask(key_providers::faceDetection, 5);
  EXPECT_EQ(v5.len, 0);
  EXPECT_EQ(v5.data, nullptr);

  Key plain;
  // Starts at 128, so a result of 0 shows that faceIdentification wrote the length itself rather
  // than leaving the field alone.
  plain.len = 128;
  key_providers::faceIdentification(plain.len, plain.data, 1);
  EXPECT_EQ(plain.len, 0);

  EXPECT_EQ(ask(key_providers::fitter, 1).data, ask(key_providers::meshFitter, 7).data);
  EXPECT_EQ(ask(key_providers::fitter, 3).data, ask(key_providers::fdaFitter, 0).data);
  EXPECT_EQ(ask(key_providers::padEstimation, 7).len, 0);
  EXPECT_EQ(ask(key_providers::backBone, 0).len, 128);
  EXPECT_NE(ask(key_providers::backBone, 0).data, ask(key_providers::headBone, 0).data);
  try {
    // kBackBoneKeyCount is one past the last index this test accepts, so the call must throw with
    // this code.
    ask(key_providers::backBone, static_cast<std::int32_t>(kBackBoneKeyCount));
    FAIL();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x44d0a6b3u);
  }
  EXPECT_THROW(ask(key_providers::headBone, -1), nyx::utils::rassert::Error);
  // Headbones: model versions 0 to 15, distinct from the next family.
  EXPECT_EQ(ask(key_providers::headBone, 15).len, 128);
  // The first CNN fitter block follows the headbones, and index 15 must not reach it.
  EXPECT_NE(ask(key_providers::headBone, 15).data, modelKeyAt(ModelKeyId::CNN_FITTER_FIRST, 0));
  EXPECT_THROW(ask(key_providers::headBone, 16), nyx::utils::rassert::Error);
}

TEST(ModelKeyProvidersTest, BlocksAreDistinct) {
  // Block contents go into the set, not pointers, so its size equals COUNT only when no two
  // kModelKeyLength-byte blocks are equal.
  std::set<std::vector<unsigned char>> seen;
  for (std::size_t i = 0; i < static_cast<std::size_t>(ModelKeyId::COUNT); ++i) {
    const unsigned char* k = modelKey(static_cast<ModelKeyId>(i));
    seen.emplace(k, k + kModelKeyLength);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ModelKeyId::COUNT));
}

TEST(ModelKeyProvidersTest, KeyFileOverridesTheTable) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::size_t bytes = static_cast<std::size_t>(ModelKeyId::COUNT) * kModelKeyLength;
  std::vector<unsigned char> keys(bytes);
  // A byte pattern that can be rebuilt, so any block of the file can be checked with memcmp.
  for (std::size_t i = 0; i < bytes; ++i) keys[i] = static_cast<unsigned char>(i * 31 + 7);
  const std::string good = dir + "/keys.bin", bad = dir + "/short.bin";
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(keys.data()), bytes);
  // 100 bytes is shorter than the full table, so any key lookup must fail while this file is in
  // use.
  std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(keys.data()), 100);

  setenv("LUMIVEX_MODEL_KEYS_FILE", good.c_str(), 1);
  reloadModelKeys();
  const Key body = ask(key_providers::bodyDetection, 1);
  // A block's offset in the file is its ModelKeyId index times 128 bytes.
  EXPECT_EQ(std::memcmp(body.data, keys.data() + static_cast<std::size_t>(ModelKeyId::BODY_DETECTION) * 128, 128), 0);

  setenv("LUMIVEX_MODEL_KEYS_FILE", bad.c_str(), 1);
  reloadModelKeys();
  // reloadModelKeys raised nothing for the short file; the error appears only when a key is
  // requested.
  try {
    ask(key_providers::bodyDetection, 1);
    FAIL();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x3a7c5e91u);
    EXPECT_NE(std::string(e.what()).find("must hold"), std::string::npos);
  }
  unsetenv("LUMIVEX_MODEL_KEYS_FILE");
  reloadModelKeys();
  // With the variable unset, the built-in table is back and differs from the file's pattern.
  EXPECT_NE(std::memcmp(ask(key_providers::bodyDetection, 1).data,
                        keys.data() + static_cast<std::size_t>(ModelKeyId::BODY_DETECTION) * 128, 128),
            0);
}
