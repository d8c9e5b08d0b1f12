#include "modules/processing_block.hpp"

#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "modules/uuid_draw.hpp"
#include "utils/live_addresses.hpp"

namespace nyx {
namespace modules {

using data::context::v2::Context;

// The id generator draws two 64-bit values per id, each from two consecutive
// 32-bit engine outputs (low half first), and lays them out little-endian.
static_assert(sizeof(unsigned long) * CHAR_BIT == 64, "ids are drawn as 64-bit values");

namespace {

using UuidEngine = boost::random::mt19937;
using UuidGenerator = boost::uuids::basic_random_generator<UuidEngine>;

std::mutex& uuidMutex() {
  static std::mutex mutex;
  return mutex;
}

// Process-wide engine and generator, guarded by uuidMutex(); created on first
// use and destroyed at process exit.
struct UuidState {
  UuidEngine engine;
  bool seeded = false;
  std::unique_ptr<UuidGenerator> generator;
};

UuidState& uuidState() {
  static UuidState state;
  return state;
}

std::uint32_t uuidSeed() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::size_t threadHash = std::hash<std::thread::id>()(std::this_thread::get_id());
  return static_cast<std::uint32_t>(micros) ^ static_cast<std::uint32_t>(threadHash);
}

std::string formatUuid(const boost::uuids::uuid& id) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  int index = 0;
  for (const std::uint8_t byte : id) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
    if (index == 3 || index == 5 || index == 7 || index == 9) text.push_back('-');
    ++index;
  }
  return text;
}

}  // namespace

namespace detail {

std::string uuidFromEngine(boost::random::mt19937& engine) {
  UuidGenerator generator(&engine);
  return formatUuid(generator());
}

}  // namespace detail

std::string generateUuid() {
  std::lock_guard<std::mutex> lock(uuidMutex());
  UuidState& state = uuidState();
  if (!state.seeded) {
    state.engine.seed(uuidSeed());
    state.seeded = true;
  }
  if (!state.generator) state.generator = std::make_unique<UuidGenerator>(&state.engine);
  return formatUuid((*state.generator)());
}

namespace {

// The live blocks. Never destroyed, so blocks that outlive static destruction
// can still leave it.
utils::LiveAddresses& liveBlocks() {
  static utils::LiveAddresses* blocks = new utils::LiveAddresses;
  return *blocks;
}

}  // namespace

ProcessingBlock::ProcessingBlock() { liveBlocks().enter(this); }

ProcessingBlock::~ProcessingBlock() { liveBlocks().leave(this); }

bool ProcessingBlock::isLive(const void* address) noexcept { return liveBlocks().contains(address); }

bool ProcessingBlock::takeForRelease(const void* address) noexcept { return liveBlocks().take(address); }

Context ProcessingBlock::describe() const {
  Context description;
  description["id"] = generateUuid();
  description["modification"] = "_modification";
  description["type"] = "_type";
  description["version"] = "_version";
  description["config"] = "_config";
  return description;
}

}  // namespace modules
}  // namespace nyx
