// JSON text to a Context and back.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "data/context_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const nyx::data::context::v2::Context ctx =
        nyx::data::contextFromJson(std::string(reinterpret_cast<const char*>(data), size));
    (void)nyx::data::contextToJson(ctx, -1, ' ', false);
  } catch (const std::exception&) {
    // A refused text is the expected outcome of most inputs.
  }
  return 0;
}
