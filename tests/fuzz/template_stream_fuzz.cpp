// Template stream records of every recognition method: the first byte picks
// the method, the second the label compatibility; the rest is read as
// records one after another until one is refused.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <numeric>
#include <vector>

#include "recognition/recognition_methods.hpp"
#include "support/memory_streams.hpp"
#include "utils/binary_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int method = data[0] % 32;
  const bool compatibility = (data[1] & 1) != 0;
  int index = 0;
  zorb::lumivex::forEachRecognitionMethod([&](auto tag) {
    using M = typename decltype(tag)::type;
    if (index++ != method) return;
    try {
      // Chunks of a few rows (a recognizer's hold millions of features).
      const std::uint32_t chunk =
          2u * std::lcm(std::uint32_t(M::FEATURE_SIZE), std::uint32_t(M::SMALL_FEATURE_SIZE ? M::SMALL_FEATURE_SIZE : 1));
      typename M::Storage storage(chunk, M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE);
      lumivex_test::MemorySource source(std::vector<std::uint8_t>(data + 2, data + size));
      nyx::utils::binaryio::HostLayout host;
      std::vector<std::unique_ptr<M>> loaded;
      for (int i = 0; i < 8; ++i) loaded.emplace_back(M::load(host, source, storage, compatibility));
    } catch (const std::exception&) {
    }
  });
  return 0;
}
