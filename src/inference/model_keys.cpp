/*
 * Serves model key blocks from one table. The table is the built-in array, or, when
 * LUMIVEX_MODEL_KEYS_FILE names a file, that file's bytes, read on the first lookup. Loading
 * happens under the table's mutex. A refused file makes every later lookup fail its assertion
 * until reloadModelKeys loads again.
 */
#include "inference/model_keys.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "inference/model_keys_table.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace inference {

namespace {

constexpr std::size_t kTableBytes = static_cast<std::size_t>(ModelKeyId::COUNT) * kModelKeyLength;
// Ties the built-in array to the enum: adding an id without adding its 128 bytes stops the build.
static_assert(sizeof(kBuiltinModelKeys) == kTableBytes, "key table size");

struct KeyTable {
  std::mutex mutex;
  bool loaded = false;
  std::vector<unsigned char> override;  // empty: the built-in table
  std::string error;                    // why the override file was refused
};

KeyTable& table() {
  static KeyTable t;
  return t;
}

void load(KeyTable& t) {
  t.override.clear();
  t.error.clear();
  const char* path = std::getenv("LUMIVEX_MODEL_KEYS_FILE");
  if (path && *path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that stops before end of file counts as an error. Reaching eof alone is the normal
    // end of reading.
    if (!in.good() && !in.eof())
      t.error = "the model key file could not be read";
    else if (bytes.size() != kTableBytes)
      t.error = "the model key file must hold " + std::to_string(kTableBytes) + " bytes";
    else
      t.override = std::move(bytes);
  }
  // loaded is set even when the file was refused. tableBase then asserts on the kept error at
  // every lookup, instead of falling back to the built-in table.
  t.loaded = true;
}

const unsigned char* tableBase() {
  KeyTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.loaded) load(t);
  NYX_ASSERT_ANON_D(t.error.empty(), 0x3a7c5e91, t.error);
  return t.override.empty() ? kBuiltinModelKeys : t.override.data();
}

}  // namespace

const unsigned char* modelKey(ModelKeyId id) {
  const auto index = static_cast<std::size_t>(id);
  NYX_ASSERT_ANON_D(index < static_cast<std::size_t>(ModelKeyId::COUNT), 0x2f61b8d4, "no model key " << index);
  return tableBase() + index * kModelKeyLength;
}

const unsigned char* modelKeyAt(ModelKeyId first, std::size_t index) {
  return modelKey(static_cast<ModelKeyId>(static_cast<std::size_t>(first) + index));
}

void reloadModelKeys() {
  KeyTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  load(t);
}

}  // namespace inference
}  // namespace nyx
