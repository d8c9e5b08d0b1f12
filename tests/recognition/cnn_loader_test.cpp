// The recognizer's model-part loader and its process-wide network cache.
#include "recognition/cnn_loader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "support/error_capture.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/inference_settings.hpp"

using namespace zorb::lumivex::util;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace nf = lumivex_test::netfile;
using nyx::utils::InferenceSettings;

namespace {

// A fixed 128-byte key computed from each index, so enciphered parts and loads use the same bytes
// in every run.
const std::array<unsigned char, 128>& testKey() {
  static const std::array<unsigned char, 128> key = [] {
    std::array<unsigned char, 128> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 37 + 11);
    return k;
  }();
  return key;
}

// A network of shape 2×3×3 in and out, with one layer that multiplies by a constant; the tests
// read 2 as the output channels and 3 as the input rows.
std::string partNetwork(float scale) {
  const nf::Shape s{2, 3, 3};
  return nf::network(s, s, {nf::mulConstant(s, scale)});
}

// Settings as a configuration without use_advanced_multithreading reads them.
InferenceSettings shared() {
  InferenceSettings s;
  s.use_advanced_multithreading = false;
  return s;
}

struct EntryState {
  int entries = 0;  // entries of the path
  int users = 0;    // of the first
  bool has_network = false;
  const nyx::cnn::Module* network = nullptr;
};

// Reads the cache under its mutex; it counts the entries for a path and reports the users and
// network of the first one.
EntryState entryOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(cnnCacheMutex);
  EntryState s;
  for (const CNNCacheEntry& e : cnnCache) {
    if (e.params.cnn_path != path) continue;
    if (s.entries++ == 0) {
      s.users = e.users;
      s.has_network = !e.network.empty();
      s.network = e.network.get();
    }
  }
  return s;
}

std::vector<int> usersOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(cnnCacheMutex);
  std::vector<int> users;
  for (const CNNCacheEntry& e : cnnCache)
    if (e.params.cnn_path == path) users.push_back(e.users);
  return users;
}

class CnnLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = lumivex_test::makeTempDir(); }
  // Releasing the algorithms cache after each test means no network kept by one test serves the
  // next.
  void TearDown() override { nyx::utils::releaseAlgorithmsCache(); }

  // A new part file (plain or enciphered with the test key).
  std::string part(const std::string& name, float scale, bool keyed = false) {
    const std::string path = dir + "/" + name;
    const std::string bytes = partNetwork(scale);
    nf::writeFile(path, keyed ? nf::encipher(bytes, testKey().data(), testKey().size()) : bytes);
    return path;
  }
  std::string dir;
};

TEST_F(CnnLoaderTest, EqualSettingsShareOneNetworkAndTheLastReleaseFreesIt) {
  const std::string a = part("a.bin", 2.f), b = part("b.bin", 3.f, true);
  const InferenceSettings s1 = shared(), s2 = shared();
  auto set1a = cv::makePtr<CNNLoader>(a, s1, 0, nullptr);
  auto set1b = cv::makePtr<CNNLoader>(b, s1, 128, testKey().data());
  // The second set reads no file.
  ASSERT_EQ(std::rename(a.c_str(), (a + ".away").c_str()), 0);
  ASSERT_EQ(std::rename(b.c_str(), (b + ".away").c_str()), 0);
  auto set2a = cv::makePtr<CNNLoader>(a, s2, 0, nullptr);
  auto set2b = cv::makePtr<CNNLoader>(b, s2, 128, testKey().data());
  EXPECT_EQ(&set1a->get_cnn(), &set2a->get_cnn());
  EXPECT_EQ(&set1b->get_cnn(), &set2b->get_cnn());
  EXPECT_EQ(entryOf(a).users, 2);
  EXPECT_EQ(entryOf(b).users, 2);
  EXPECT_EQ(entryOf(a).entries, 1);

  // A release drops one user; the network stays while any user is left, and the entry stays after
  // the last release with no network.
  set1a.release();
  set1b.release();
  EXPECT_EQ(entryOf(a).users, 1);
  EXPECT_TRUE(entryOf(a).has_network);
  set2a.release();
  set2b.release();
  EXPECT_EQ(entryOf(a).users, 0);
  EXPECT_FALSE(entryOf(a).has_network);
  EXPECT_FALSE(entryOf(b).has_network);
}

TEST_F(CnnLoaderTest, KeptNetworksServeLaterLoadsUntilTheCacheIsReleased) {
  const std::string a = part("a.bin", 2.f);
  // While the cache is kept, an entry with no users keeps its network, so the next load needs no
  // file.
  nyx::utils::keepAlgorithmsCache();
  { CNNLoader first(a, shared(), 0, nullptr); }
  EXPECT_EQ(entryOf(a).users, 0);
  EXPECT_TRUE(entryOf(a).has_network);
  ASSERT_EQ(std::remove(a.c_str()), 0);
  {
    CNNLoader again(a, shared(), 0, nullptr);  // opens no file
    EXPECT_EQ(entryOf(a).users, 1);
    // Releasing the cache while an entry is in use frees nothing; that network goes only when its
    // last user does.
    nyx::utils::releaseAlgorithmsCache();  // an entry in use keeps its network
    EXPECT_TRUE(entryOf(a).has_network);
  }
  EXPECT_FALSE(entryOf(a).has_network);

  nyx::utils::keepAlgorithmsCache();
  const std::string b = part("b.bin", 5.f);
  { CNNLoader held(b, shared(), 0, nullptr); }
  EXPECT_TRUE(entryOf(b).has_network);
  nyx::utils::releaseAlgorithmsCache();
  EXPECT_FALSE(entryOf(b).has_network);
}

TEST_F(CnnLoaderTest, MissingFileFailsWithTheSystemErrorAndLoadsOnceRestored) {
  const std::string path = dir + "/missing.bin";
  // The load runs twice, once for the message and once for the code; both runs reuse the single
  // empty entry left by the first failure.
  const std::string message = messageOf([&] { CNNLoader l(path, shared(), 0, nullptr); });
  EXPECT_EQ(codeOf([&] { CNNLoader l(path, shared(), 0, nullptr); }), 0xb9e99f40u);
  const std::string head = "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                           path + ". System error description: No such file or directory. ";
  EXPECT_EQ(message.substr(0, head.size()), head);
  const std::string tail = ") Error code: 0xb9e99f40.";
  ASSERT_GE(message.size(), tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  // A failed open still leaves one entry with no users, and the later successful load reuses it
  // instead of adding a second entry.
  EXPECT_EQ(entryOf(path).entries, 1);
  EXPECT_EQ(entryOf(path).users, 0);

  nf::writeFile(path, partNetwork(1.5f));
  CNNLoader l(path, shared(), 0, nullptr);
  EXPECT_EQ(l.get_cnn().output_size().channels, 2u);
  EXPECT_EQ(entryOf(path).entries, 1);
}

TEST_F(CnnLoaderTest, KeyChecks) {
  const std::string a = part("a.bin", 2.f);
  const std::string missing = dir + "/never.bin";
  // Only one of length and address: refused before any file is opened.
  EXPECT_EQ(codeOf([&] { CNNLoader l(missing, shared(), 128, nullptr); }), 0x8a45450bu);
  EXPECT_EQ(messageOf([&] { CNNLoader l(missing, shared(), 0, testKey().data()); }),
            "Assertion '(key_data_len == 0) == (key_data == NULL)' failed, error code: 0x8a45450b.");
  EXPECT_EQ(entryOf(missing).entries, 0);

  CNNLoader plain(a, shared(), 0, nullptr);
  // The same path with a key, even under other settings.
  InferenceSettings other = shared();
  other.num_threads = 3;
  // A path already cached must be opened again with the same key, whatever the other settings are.
  EXPECT_EQ(messageOf([&] { CNNLoader l(a, other, 128, testKey().data()); }),
            "Assertion '(b.cnn_path != a.cnn_path) || (b.key_data == a.key_data && b.key_data_len == "
            "a.key_data_len)' failed, error code: 0x81c86175.");
  // The refused keyed load leaves the plain loader's count at one.
  EXPECT_EQ(entryOf(a).users, 1);
}

// (first settings, second settings, entries of the path, users of the first)
TEST_F(CnnLoaderTest, SharingRule) {
  auto legacy = [] {
    InferenceSettings s = shared();
    s.use_legacy = true;
    s.gpu_mem_limit = 5;
    return s;
  };
  auto advanced = [] {
    InferenceSettings s;
    s.use_advanced_multithreading = true;
    return s;
  };
  auto threads = [] {
    InferenceSettings s = shared();
    s.num_threads = 4;
    return s;
  };
  auto gpu = [] {
    InferenceSettings s = shared();
    s.gpu_models = true;
    return s;
  };
  struct Case {
    const char* name;
    InferenceSettings (*first)();
    InferenceSettings (*second)();
    std::vector<int> users;
  };
  // Each case gives one user count per entry: one entry of two users means the network is shared,
  // two entries of one user mean it is not. Only legacy and GPU-memory options may differ when
  // sharing; advanced multithreading, thread counts and gpu_models each force a separate entry.
  const Case cases[] = {
      {"only use_legacy and CUDA options differ", &shared, +legacy, {2}},
      {"two advanced", +advanced, +advanced, {1, 1}},
      {"advanced after normal", &shared, +advanced, {1, 1}},
      {"normal after advanced", +advanced, &shared, {1, 1}},
      {"thread counts differ", &shared, +threads, {1, 1}},
      {"gpu_models differs", &shared, +gpu, {1, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string a = part("s" + std::to_string(n++) + ".bin", 2.f);
    CNNLoader first(a, c.first(), 0, nullptr);
    CNNLoader second(a, c.second(), 0, nullptr);
    EXPECT_EQ(usersOf(a), c.users) << c.name;
    EXPECT_EQ(&first.get_cnn() == &second.get_cnn(), c.users.size() == 1) << c.name;
  }
}

TEST_F(CnnLoaderTest, ReadErrorsPassThroughAndLeaveAnEmptyEntry) {
  const std::string path = dir + "/bad.bin";
  // A file cut to 20 bytes fails while reading, and that error passes through unchanged, so its
  // code is not the catch-all one.
  nf::writeFile(path, partNetwork(2.f).substr(0, 20));
  EXPECT_NE(codeOf([&] { CNNLoader l(path, shared(), 0, nullptr); }), 0xffffffffu);
  EXPECT_EQ(entryOf(path).users, 0);
  EXPECT_FALSE(entryOf(path).has_network);
  // A keyed file read with the key gives the plain network.
  const std::string keyed = part("keyed.bin", 4.f, true);
  CNNLoader l(keyed, shared(), 128, testKey().data());
  EXPECT_EQ(l.get_cnn().input_size().rows, 3u);
}

TEST_F(CnnLoaderTest, ManyThreadsBuildAndReleaseParts) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(part("t" + std::to_string(i) + ".bin", 1.f + i, i % 2 == 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // Threads 0 and 3 use default settings and the rest use shared ones, so shared and separate
      // entries for a path are built at the same time.
      const InferenceSettings s = t % 3 == 0 ? InferenceSettings() : shared();
      for (int round = 0; round < 20; ++round) {
        std::vector<cv::Ptr<CNNLoader>> parts;
        for (std::size_t i = 0; i < paths.size(); ++i)
          parts.push_back(cv::makePtr<CNNLoader>(paths[i], s, i % 2 ? 128 : 0, i % 2 ? testKey().data() : nullptr));
        for (auto& p : parts) EXPECT_EQ(p->get_cnn().output_size().channels, 2u);
        // One thread releases the cache mid-run while others still hold parts, testing the rule
        // that entries in use keep their networks.
        if (round == 10 && t == 0) nyx::utils::releaseAlgorithmsCache();
      }
    });
  for (auto& t : threads) t.join();
  // Every part is released when its round ends, so each entry for each path must be back to zero
  // users.
  for (const auto& p : paths)
    for (int users : usersOf(p)) EXPECT_EQ(users, 0);
}

}  // namespace
