// JSON files of Contexts: the compact JSON text, no header, no trailing line
// break.
#include <fstream>
#include <memory>
#include <string>

#include "capi/nyx_handles.hpp"
#include "capi/nyx_wrap.hpp"
#include "data/context_json.hpp"
#include "lumivex/nyx_context.h"
#include "utils/error.hpp"

using nyx::capi::Context;
using nyx::capi::contextOf;
using nyx::capi::handleOf;
using nyx::capi::nyxWrap;
using nyx::capi::textArg;

namespace {
constexpr std::uint32_t kJsonFileWrap = 0x5470a78e;
}  // namespace

extern "C" {

HContext NYXContext_createFromJsonFile(const char* path, ErrorHandler** eh) {
  return nyxWrap<HContext>(eh, kJsonFileWrap, [&] {
    const std::string file = textArg(path);
    std::ifstream json_file(file, std::ios::in | std::ios::binary);
    NYX_ASSERT_D(json_file.is_open(), 0x5e6f5bbb, "cant open " << file << " ");
    // Read to the end; a read error (a directory, an unreadable file) is not
    // the end of an empty file.
    std::string text;
    char piece[64 * 1024];
    do {
      json_file.read(piece, sizeof piece);
      text.append(piece, static_cast<std::size_t>(json_file.gcount()));
    } while (json_file.good());
    NYX_ASSERT_D(!json_file.bad(), 0x2f8e61d4, "cant read " << file << " ");
    json_file.close();
    auto ctx = std::make_unique<Context>(nyx::data::contextFromJson(text));
    return nyx::capi::handOver(ctx.release());
  });
}

void NYXContext_saveToJsonFile(HContext ctx, const char* path, ErrorHandler** eh) {
  nyxWrap<void>(eh, kJsonFileWrap, [&] {
    // The text first: a Context that cannot be written leaves no file behind.
    const std::string text = nyx::data::contextToJson(*contextOf(ctx), -1, ' ', false);
    const std::string file = textArg(path);
    std::ofstream json_file(file, std::ios::out | std::ios::trunc | std::ios::binary);
    NYX_ASSERT_D(json_file.is_open(), 0x88190874, "cant open " << file << " ");
    json_file.write(text.data(), static_cast<std::streamsize>(text.size()));
    json_file.close();
    NYX_ASSERT_D(!json_file.fail(), 0x7c2d41e9, "cant write " << file << " ");
  });
}

}  // extern "C"
