// Context templates across the object interface: name, save, load, size,
// conversion from a Context's byte blob, release.
#include <cstring>
#include <memory>
#include <sstream>
#include <streambuf>

#include "capi/api_export.hpp"
#include "capi/nyx_handles.hpp"
#include "data/image_blob.hpp"
#include "data/template.hpp"
#include "data/template_format_table.hpp"
#include "lumivex/context_template.h"
#include "utils/handle_registry.hpp"

using nyx::data::Template;
using zorb::lumivex::apiWrapNamed;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::HandleKind;

namespace {

// One wrap code per export, five distinct values, passed to apiWrapNamed so a failure is tagged
// with the export it came from.
constexpr std::uint32_t kGetMethodName = 0xa58cdf82;
constexpr std::uint32_t kSave = 0xa52cdf82;
constexpr std::uint32_t kLoadTemplate = 0xa62cdf82;
constexpr std::uint32_t kSize = 0xa69cdf82;
constexpr std::uint32_t kConvert = 0xa69cdf84;

// Collects what the template writes; the bytes are handed on from the buffer
// itself.
class StringBuffer : public std::stringbuf {
 public:
  // Opened for reading and writing; only the put area is used, and begin() with written() expose
  // it directly instead of through a copy from str().
  StringBuffer() : std::stringbuf(std::ios_base::in | std::ios_base::out) {}
  ~StringBuffer() override = default;
  const char* begin() const { return pbase(); }
  std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }
};

// Reads a byte range owned by the caller; cannot be written.
class ReadOnlyBuffer : public std::streambuf {
 public:
  // The get area spans exactly [begin, begin + size); with no put area, writes reach the default
  // overflow and fail. The caller's bytes must outlive the buffer.
  ReadOnlyBuffer(const std::uint8_t* begin, std::size_t size) {
    char* start = const_cast<char*>(reinterpret_cast<const char*>(begin));
    setg(start, start, start + size);
  }
  ~ReadOnlyBuffer() override = default;
};

// A context-template handle, checked through the handle registry before it is
// read (utils/handle_registry.hpp).
const Template& templateOf(HContextTemplate handle) {
  return zorb::lumivex::registeredHandleObject<const Template>(handle, HandleKind::ContextTemplate, "templ");
}
HContextTemplate handleOf(Template* t) { return reinterpret_cast<HContextTemplate>(t); }

}  // namespace

extern "C" {

void LUMIVEX_OBJ(ContextTemplate_getMethodName)(HContextTemplate templ, void* stream,
                                                lumivex_write_func write_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "out_exception", kGetMethodName, [&] {
    // The template handle is checked before stream and write_func, so a bad handle is the error
    // reported when several arguments are bad.
    const Template& source = templateOf(templ);
    NYX_ASSERT(stream, 0xd3d44e52);
    NYX_ASSERT(write_func, 0x419bd3eb);
    const std::string name = source.getMethodName();
    // The name is written in one call with its exact size and no terminating zero.
    write_func(stream, name.data(), name.size());
  });
}

void LUMIVEX_OBJ(ContextTemplate_save)(HContextTemplate templ, void* stream, lumivex_write_func write_func,
                                       HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "out_exception", kSave, [&] {
    const Template& source = templateOf(templ);
    NYX_ASSERT(stream, 0xd3d44e52);
    NYX_ASSERT(write_func, 0x419bd3eb);
    // The whole form is built in memory first, so if save throws, write_func is never called and
    // the caller's stream gets nothing.
    StringBuffer buffer;
    std::ostream out(&buffer);
    source.save(out);
    write_func(stream, buffer.begin(), buffer.written());
  });
}

HContextTemplate LUMIVEX_OBJ(ContextTemplate_loadTemplate)(void* stream, lumivex_read_func read_func,
                                                           HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiWrapNamed<HContextTemplate>(exception.get(), "outException", kLoadTemplate, [&] {
    NYX_ASSERT(stream, 0x1bd8dccc);
    NYX_ASSERT(read_func, 0x1c414d47);
    std::uint32_t label = 0;
    // The first four bytes are the format label; the table is searched for it, and the first
    // matching entry fixes both feature sizes.
    read_func(stream, &label, sizeof label);
    const zorb::lumivex::TemplateFormatTable& table = zorb::lumivex::templateFormatTable();
    std::size_t large = 0;
    std::size_t small = 0;
    for (int k = 0; k < zorb::lumivex::TemplateFormatTable::kFormatsCount; ++k) {
      if (table.begin_label[k] != label) continue;
      // Both counts are halved: a feature_count of 512 and a small_feature_count of 128 give large
      // 256 and small 64.
      large = static_cast<std::size_t>(table.feature_count[k] / 2);
      small = static_cast<std::size_t>(table.small_feature_count[k] / 2);
      break;
    }
    const std::size_t largeFeatureSizeInBytes = large;
    // An unknown label leaves large at 0, which this assert rejects before anything is allocated.
    NYX_ASSERT_D(largeFeatureSizeInBytes != 0, 0xa52cef82,
                 "Error while loading template: template labels do not match. ");
    // Label plus body: for large 256 and small 64 the buffer is 328 bytes, zero-filled by the
    // trailing ().
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[large + small + 8]());
    // The label already read is put back at offset 0 and the remaining large + small + 4 bytes
    // (324 above) are read after it, so the loader sees the form whole.
    std::memcpy(bytes.get(), &label, sizeof label);
    read_func(stream, bytes.get() + 4, large + small + 4);
    ReadOnlyBuffer source(bytes.get(), large + small + 8);
    std::istream in(&source);
    // release() hands the Template to the handle; it is freed only by ContextTemplate_destructor.
    return handleOf(Template::loadTemplate(in).release());
  });
}

int64_t LUMIVEX_OBJ(ContextTemplate_size)(HContextTemplate templ, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiWrapNamed<int64_t>(exception.get(), "outException", kSize,
                               [&] { return static_cast<int64_t>(templateOf(templ).size()); });
}

HContextTemplate LUMIVEX_OBJ(ContextTemplate_convert)(HContext ctx, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiWrapNamed<HContextTemplate>(exception.get(), "outException", kConvert, [&] {
    const nyx::capi::Context& item = nyx::capi::contextOf(ctx)->at("blob");
    const std::shared_ptr<unsigned char>& blob = item.get<std::shared_ptr<unsigned char>>();
    // Where the buffer's length is recorded, it must hold the whole form.
    if (const auto length = nyx::data::blobByteSize(blob)) {
      // A blob of 3 bytes is refused here before any Template is built from it; both checks report
      // the same error code.
      NYX_ASSERT_D(*length >= 4, 0x6f2a7d13, "blob of " << *length << " bytes holds no template");
      const Template probe(blob);
      // The recorded length must cover the size the template reports: a 100-byte blob whose probe
      // reports 328 is refused.
      NYX_ASSERT_D(*length >= static_cast<std::size_t>(probe.size()), 0x6f2a7d13,
                   "blob of " << *length << " bytes holds no template");
      // Gives a heap copy of the checked probe; a blob with no recorded length is taken below
      // without these checks.
      return handleOf(new Template(probe));
    }
    return handleOf(new Template(blob));
  });
}

void LUMIVEX_OBJ(ContextTemplate_destructor)(HContextTemplate templ) {
  // NULL, a released template or any other address: nothing to do. Of two
  // releases of one template, one destroys it.
  if (!zorb::lumivex::takeHandle(templ, HandleKind::ContextTemplate)) return;
  // The handle is the Template pointer itself, as handleOf made it in loadTemplate or convert, so
  // the cast recovers that heap object.
  delete reinterpret_cast<Template*>(templ);
}

}  // extern "C"
