// The processing server's model file (header, model bytes, extra data), read
// unkeyed into a server whose sessions are stand-ins.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "data/context.hpp"
#include "fuzz_input.hpp"
#include "inference/fake_inference_session.hpp"
#include "inference/processing_server.hpp"

namespace {

void noKey(std::int32_t&, const unsigned char*&, std::int32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    lumivex_test::Context config;
    config["model_path"] = lumivex_fuzz::inputFile(data, size);
    config["key_len"] = static_cast<long>(0);
    auto log = std::make_shared<lumivex_test::FakeSessionLog>();
    auto server = nyx::inference::ProcessingServerImpl::create(
        config, nullptr, noKey, true, nullptr, [log](const lumivex_test::Context& options, bool use_rknn) {
          return std::make_shared<lumivex_test::FakeSession>(options, use_rknn, log);
        });
  } catch (const std::exception&) {
  }
  return 0;
}
