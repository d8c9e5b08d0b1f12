/*
 * Keeps one process-wide table of expected hashes behind a mutex. It is filled on first use from
 * the built-in integrity constants, or from an override file named by
 * LUMIVEX_RECOGNIZER_PART_HASHES_FILE. Every lookup goes through withTable, which loads once and
 * then fails while a load error is recorded, so a bad override file makes every lookup fail rather
 * than fall back. The test hooks replace the table or rerun the load under the same lock.
 */
#include "recognition/part_hashes.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/integrity_constants.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

namespace {

// Two method-by-part hash arrays plus the fitter hash: with 32 methods and 7 parts that is 449
// values, so the file must be 1796 bytes.
constexpr std::size_t kValueCount = 2 * kRecognitionMethodsCount * kMaxMethodParts + 1;

struct State {
  std::mutex mutex;
  bool loaded = false;
  RecognizerPartHashTable table{};
  std::string error;
};

State& state() {
  static State s;
  return s;
}

void load(State& s) {
  // Starts from the built-in table, so an unset or empty variable leaves exactly that.
  s.table = builtinRecognizerPartHashes();
  s.error.clear();
  const char* path = std::getenv("LUMIVEX_RECOGNIZER_PART_HASHES_FILE");
  if (path && *path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof, which counts as success; a file that cannot be opened sets only
    // failbit and is an error.
    if (!in.good() && !in.eof()) {
      s.error = "the recognizer part hash file could not be read";
    } else if (bytes.size() != kValueCount * 4) {
      s.error = "the recognizer part hash file must hold " + std::to_string(kValueCount * 4) + " bytes";
    } else {
      std::uint32_t values[kValueCount];
      for (std::size_t i = 0; i < kValueCount; ++i)
        values[i] = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                    std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
      std::size_t k = 0;
      // Values fill hash row by row, then gpu_hash, and the last one becomes the fitter hash,
      // following the struct's field order.
      for (auto& row : s.table.hash)
        for (auto& v : row) v = values[k++];
      for (auto& row : s.table.gpu_hash)
        for (auto& v : row) v = values[k++];
      s.table.fda_mini_hash = values[k];
    }
  }
  // Set even on error, so the file is not read again until a reset, while the recorded error keeps
  // failing every lookup.
  s.loaded = true;
}

template <class F>
auto withTable(F&& f) {
  State& s = state();
  // The lock is held while f runs, so f must not call back into these functions.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.loaded) load(s);
  NYX_ASSERT_ANON_D(s.error.empty(), 0x4b1d7a36, s.error);
  return f(s.table);
}

}  // namespace

RecognizerPartHashTable builtinRecognizerPartHashes() {
  RecognizerPartHashTable t{};
  static_assert(sizeof(t.hash) == sizeof(nyx::utils::integrity::kRecognizerPartHashes), "part hash table");
  static_assert(sizeof(t.gpu_hash) == sizeof(nyx::utils::integrity::kRecognizerPartGpuHashes), "gpu hash table");
  std::memcpy(t.hash, nyx::utils::integrity::kRecognizerPartHashes, sizeof(t.hash));
  std::memcpy(t.gpu_hash, nyx::utils::integrity::kRecognizerPartGpuHashes, sizeof(t.gpu_hash));
  t.fda_mini_hash = nyx::utils::integrity::fitter_id_2_cnn_minihash[0];
  return t;
}

RecognizerPartHashTable recognizerPartHashes() {
  // Returns a copy taken under the lock.
  return withTable([](const RecognizerPartHashTable& t) { return t; });
}

std::uint32_t expectedPartHash(int method, int part, bool gpu_models) {
  // Rejects indices outside the table before the lock is taken.
  NYX_ASSERT_ANON_D(method >= 0 && method < static_cast<int>(kRecognitionMethodsCount) && part >= 0 &&
                        part < static_cast<int>(kMaxMethodParts),
                    0x6e03b5c2, "no part " << part << " of method " << method);
  return withTable([&](const RecognizerPartHashTable& t) {
    return gpu_models ? t.gpu_hash[method][part] : t.hash[method][part];
  });
}

std::uint32_t expectedFdaMiniHash() {
  return withTable([](const RecognizerPartHashTable& t) { return t.fda_mini_hash; });
}

void setRecognizerPartHashesForTesting(const RecognizerPartHashTable& table) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.table = table;
  s.error.clear();
  // Marking the table loaded keeps the environment from being read over the test table.
  s.loaded = true;
}

void resetRecognizerPartHashesForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Reloads directly, rereading the environment and clearing any earlier error.
  load(s);
}

}  // namespace cnnrimpl
}  // namespace lumivex
}  // namespace zorb
