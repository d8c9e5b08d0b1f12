// The process-wide network cache of the CNN fitters.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "cnn/network_reader.hpp"
#include "fitters/cnn_fitter.hpp"
#include "inference/model_keys.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/inference_settings.hpp"
#include "utils/integrity_constants.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace fm = lumivex_test::fittermodels;

// Tests the process-wide cache that the CNN fitter keeps per fitter id and model path:
// acquireModel fills a handle and adds a use, releaseModel empties the handle and removes the use,
// and inspectModelEntry reports whether an entry exists, its use count and whether it still holds
// a network. Models are written enciphered with the key of a fitter id, and the fixture sets id
// 0's expected identity hash to that of the constant FDA network. TearDown releases the cache and
// resets the hashes so each test starts empty. hashOf loads a network from memory and returns its
// mini hash.
std::uint32_t hashOf(const std::string& network) {
  std::istringstream in(network);
  return static_cast<std::uint32_t>(cnn::loadNetwork(in, utils::InferenceSettings())->mini_hash());
}

// A 96 by 96 single-channel input and 70 equal outputs; a different bias gives another network
// identity.
std::string fdaNetwork(float bias = 0.f) { return fm::constantNetwork({1, 96, 96}, std::vector<float>(70, bias)); }

void writeModel(const std::string& path, int id, const std::string& network) {
  // The key is taken at offset id from the first CNN fitter key, so writing with id 1 and loading
  // as id 0 uses the wrong key.
  fm::writeEnciphered(path, network,
                      inference::modelKeyAt(inference::ModelKeyId::CNN_FITTER_FIRST, static_cast<std::size_t>(id)),
                      inference::kModelKeyLength);
}

struct EntryState {
  bool exists;
  std::int32_t use_count;
  bool has_network;
};

EntryState entryOf(int id, const std::string& path) {
  // The -100 and false start values stay visible if inspectModelEntry leaves them unset.
  EntryState s{false, -100, false};
  s.exists = CNNFitter::inspectModelEntry(id, path, s.use_count, s.has_network);
  return s;
}

class CnnFitterModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = lumivex_test::makeTempDir();
    setExpectedCnnMiniHashForTesting(0, hashOf(fdaNetwork()));
  }
  void TearDown() override {
    utils::releaseAlgorithmsCache();
    resetExpectedCnnMiniHashesForTesting();
  }
  CNNFitterModelKey key(const std::string& name, bool mobile = false) const {
    // Every key uses fitter id 0; the mobile flag is carried into the handle's use_mobile_gpu.
    return CNNFitterModelKey{0, dir + "/" + name, mobile};
  }
  std::string dir;
};

TEST_F(CnnFitterModelCacheTest, LoadModelChecksIdsFileAndIdentity) {
  // Id checks run before the file is opened: -1 and 3 fail even though the path does not exist.
  EXPECT_EQ(messageOf([&] { CNNFitter::loadModel({-1, dir + "/absent.bin", false}); }),
            "Assertion 'id >= 0' failed, error code: 0xaa017b42.");
  EXPECT_EQ(messageOf([&] { CNNFitter::loadModel({3, dir + "/absent.bin", false}); }),
            "Assertion 'id < int(FITTER_IDS_COUNT)' failed, error code: 0xadcc96bc.");
  EXPECT_EQ(messageOf([&] { CNNFitter::loadModel(key("absent.bin")); }),
            "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " + dir +
                "/absent.bin. System error description: No such file or directory. \"\") Error code: "
                "0x957d9994.");
  writeModel(dir + "/m.bin", 0, fdaNetwork());
  const cv::Ptr<cnn::Module> net = CNNFitter::loadModel(key("m.bin"));
  ASSERT_TRUE(net);
  EXPECT_EQ(net->output_size().channels, 70u);

  // Enciphered with another id's key: the reader refuses it.
  writeModel(dir + "/wrong_key.bin", 1, fdaNetwork());
  // Only the presence of an error is checked, not the reader's code.
  EXPECT_NE(codeOf([&] { CNNFitter::loadModel(key("wrong_key.bin")); }), 0xffffffffu);

  // Another network identity.
  writeModel(dir + "/other.bin", 0, fdaNetwork(1.f));
  CNNFitterModelHandle handle;
  // The file reads but its hash differs from the expected one for id 0, so acquire fails and
  // leaves the handle empty.
  EXPECT_EQ(messageOf([&] { CNNFitter::acquireModel(handle, key("other.bin")); }),
            "Assertion 'result->mini_hash() == fitter_id_2_cnn_minihash[id]' failed, error code: 0x0b74444b.");
  EXPECT_FALSE(handle.network);
  // The failed acquire still leaves an entry, with no uses and no network.
  const EntryState s = entryOf(0, dir + "/other.bin");
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.use_count, 0);
  EXPECT_FALSE(s.has_network);

  // The built-in table is the integrity constants' one.
  resetExpectedCnnMiniHashesForTesting();
  for (int id = 0; id < 3; ++id)
    EXPECT_EQ(expectedCnnMiniHash(id), utils::integrity::fitter_id_2_cnn_minihash[id]);
}

TEST_F(CnnFitterModelCacheTest, SharedNetworkUseCountsAndReload) {
  const std::string path = dir + "/m.bin";
  writeModel(path, 0, fdaNetwork());
  CNNFitterModelHandle a, b, c;
  CNNFitter::acquireModel(a, key("m.bin"));
  // The file is read once: the second handle gets the network although the
  // file is now unreadable.
  fm::writeEnciphered(path, "garbage", reinterpret_cast<const unsigned char*>("k"), 1);
  CNNFitter::acquireModel(b, key("m.bin", true));
  EXPECT_EQ(a.network.get(), b.network.get());
  EXPECT_TRUE(b.use_mobile_gpu);
  EntryState s = entryOf(0, path);
  EXPECT_EQ(s.use_count, 2);
  CNNFitter::releaseModel(a);
  EXPECT_FALSE(a.network);
  EXPECT_EQ(entryOf(0, path).use_count, 1);
  // Without the keep flag, the last release drops the network but keeps the entry.
  CNNFitter::releaseModel(b);
  s = entryOf(0, path);
  EXPECT_EQ(s.use_count, 0);
  EXPECT_FALSE(s.has_network);
  // A third acquire reads the file again, and the reader's failure leaves the
  // entry empty.
  EXPECT_NE(codeOf([&] { CNNFitter::acquireModel(c, key("m.bin")); }), 0xffffffffu);
  s = entryOf(0, path);
  EXPECT_EQ(s.use_count, 0);
  EXPECT_FALSE(s.has_network);
  writeModel(path, 0, fdaNetwork());
  CNNFitter::acquireModel(c, key("m.bin"));
  EXPECT_EQ(entryOf(0, path).use_count, 1);
  CNNFitter::releaseModel(c);
}

TEST_F(CnnFitterModelCacheTest, KeepFlagHoldsNetworksUntilReleased) {
  const std::string path = dir + "/m.bin";
  writeModel(path, 0, fdaNetwork());
  // With the keep flag set, a network stays cached at zero uses until releaseAlgorithmsCache.
  utils::keepAlgorithmsCache();
  CNNFitterModelHandle a;
  CNNFitter::acquireModel(a, key("m.bin"));
  CNNFitter::releaseModel(a);
  EntryState s = entryOf(0, path);
  EXPECT_EQ(s.use_count, 0);
  EXPECT_TRUE(s.has_network);
  // Reused without reading the file.
  std::remove(path.c_str());
  CNNFitter::acquireModel(a, key("m.bin"));
  EXPECT_EQ(entryOf(0, path).use_count, 1);
  CNNFitter::releaseModel(a);
  utils::releaseAlgorithmsCache();
  s = entryOf(0, path);
  EXPECT_EQ(s.use_count, 0);
  EXPECT_FALSE(s.has_network);
}

TEST_F(CnnFitterModelCacheTest, PathsAreComparedAsText) {
  writeModel(dir + "/m.bin", 0, fdaNetwork());
  CNNFitterModelHandle a, b;
  CNNFitter::acquireModel(a, {0, dir + "/m.bin", false});
  // The ./ spelling names the same file, but the texts differ, so each path gets its own entry,
  // network and count of 1.
  CNNFitter::acquireModel(b, {0, dir + "/./m.bin", false});
  EXPECT_NE(a.network.get(), b.network.get());
  EXPECT_EQ(entryOf(0, dir + "/m.bin").use_count, 1);
  EXPECT_EQ(entryOf(0, dir + "/./m.bin").use_count, 1);
  CNNFitter::releaseModel(a);
  CNNFitter::releaseModel(b);
}

TEST_F(CnnFitterModelCacheTest, ConcurrentAcquireReleaseAndCleanup) {
  writeModel(dir + "/m.bin", 0, fdaNetwork());
  // Keep is set so the toggling thread below alternates the cache between released and kept while
  // four threads acquire and release.
  utils::keepAlgorithmsCache();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        CNNFitterModelHandle h;
        CNNFitter::acquireModel(h, key("m.bin"));
        CNNFitter::releaseModel(h);
      }
    });
  threads.emplace_back([] {
    for (int i = 0; i < 20; ++i) {
      utils::releaseAlgorithmsCache();
      utils::keepAlgorithmsCache();
    }
  });
  for (auto& t : threads) t.join();
  // After 80 acquire and release pairs and the interleaved releases, no use may remain counted;
  // whether a network is held depends on the last toggle, so that is not checked.
  EXPECT_EQ(entryOf(0, dir + "/m.bin").use_count, 0);
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
