/*
 * Checks the C interface of the object layer: the version getter, the generic stream wrappers, and
 * the context template's load, save, size, name, convert and destructor entries. Output goes to
 * Sink, which keeps each write call apart so tests can count them. Input comes from Source, which
 * serves reads from a byte string and records each requested size. form builds a template as a
 * 4-byte begin label, a run of feature bytes and a 4-byte end label. Errors come back through an
 * exception variable whose code and message are compared; the message ends with a suffix built
 * from the entry's own code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capi/api_export.hpp"
#include "capi_test_util.hpp"
#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "data/template.hpp"
#include "lumivex/api_object.h"
#include "lumivex/context_template.h"

using capi_test::suffix;
using nyx::data::context::v2::Context;

namespace {

// An exception variable of the object interface that frees what it holds.
using ApiExc = capi_test::ApiExceptionVar;

// Each write is kept as its own string, so one write can be told from several.
struct Sink {
  std::vector<std::string> calls;
  std::string all() const {
    std::string s;
    for (const auto& c : calls) s += c;
    return s;
  }
};
void sinkWrite(void* stream, const void* data, uint64_t size) {
  static_cast<Sink*>(stream)->calls.emplace_back(static_cast<const char*>(data), size);
}

// Reads are served in order from bytes, position advances by each requested size, and each size is
// logged.
struct Source {
  std::string bytes;
  std::size_t position = 0;
  std::vector<uint64_t> calls;
};
void sourceRead(void* stream, void* data, uint64_t size) {
  auto* s = static_cast<Source*>(stream);
  s->calls.push_back(size);
  std::memcpy(data, s->bytes.data() + s->position, size);
  s->position += size;
}

// Labels are copied in host byte order. Feature byte i holds i*3+1 truncated to char, and the
// total size is features + 8.
std::string form(std::uint32_t begin, std::size_t features, std::uint32_t end) {
  std::string bytes(features + 8, '\0');
  std::memcpy(&bytes[0], &begin, 4);
  for (std::size_t i = 0; i < features; ++i) bytes[4 + i] = static_cast<char>(i * 3 + 1);
  std::memcpy(&bytes[4 + features], &end, 4);
  return bytes;
}

}  // namespace

TEST(ApiObjectCapiTest, GetVersionWritesSevenBytesOnce) {
  ApiExc e;
  Sink sink;
  LUMIVEX_OBJ(get_version)(&sink, sinkWrite, e());
  EXPECT_EQ(e.handle, nullptr);
  EXPECT_EQ(sink.calls, std::vector<std::string>{"3.26.00"});

  // A null stream is reported first. With a stream but no write function the code is different.
  LUMIVEX_OBJ(get_version)(nullptr, nullptr, e());
  EXPECT_EQ(e.code(), 0xd3d44e52u);
  EXPECT_EQ(e.message(), "Assertion 'stream' failed, error code: 0xd3d44e52." + suffix(0x790d5848));
  LUMIVEX_OBJ(get_version)(&sink, nullptr, e());
  EXPECT_EQ(e.code(), 0x419bd3ebu);
  LUMIVEX_OBJ(get_version)(&sink, sinkWrite, nullptr);  // nothing to report to: nothing happens
  EXPECT_EQ(sink.calls.size(), 1u);
  // The destructor accepts null.
  LUMIVEX_OBJ(apiObject_destructor)(nullptr);
}

TEST(ApiObjectCapiTest, StreamBodiesCheckTheStreamFirstAndSkipTheOperation) {
  using zorb::lumivex::apiException;
  bool called = false;
  // op records whether it ran and returns 5, so a result of 0 is the default from a refused call.
  auto op = [&](auto&) { called = true; return 5; };
  apiException* e = nullptr;
  Sink sink;
  EXPECT_EQ(zorb::lumivex::apiStreamOut<int>(nullptr, nullptr, &e, 0x11223344, op), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xd3d44e52u);
  EXPECT_EQ(e->message, "Assertion 'stream' failed, error code: 0xd3d44e52." + suffix(0x11223344));
  // The caller owns each raised exception and must delete it.
  delete e;
  EXPECT_EQ(zorb::lumivex::apiStreamOut<int>(&sink, nullptr, &e, 0x11223344, op), 0);
  EXPECT_EQ(e->code, 0x419bd3ebu);
  delete e;
  Source source;
  EXPECT_EQ(zorb::lumivex::apiStreamIn<int>(nullptr, sourceRead, &e, 0x1, op), 0);
  EXPECT_EQ(e->code, 0x1bd8dcccu);
  delete e;
  EXPECT_EQ(zorb::lumivex::apiStreamIn<int>(&source, nullptr, &e, 0x1, op), 0);
  EXPECT_EQ(e->code, 0x1c414d47u);
  delete e;
  EXPECT_FALSE(called);
  // With no exception pointer the call returns 0 and does not run op, even though the stream and
  // read function are valid.
  EXPECT_EQ(zorb::lumivex::apiStreamIn<int>(&source, sourceRead, nullptr, 0x1, op), 0);
  EXPECT_FALSE(called);
  // op runs only when all three are present, and e stays null.
  EXPECT_EQ(zorb::lumivex::apiStreamIn<int>(&source, sourceRead, &e, 0x1, op), 5);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(called);
}

TEST(ApiObjectCapiTest, ContextTemplateSaveLoadSizeAndName) {
  ApiExc e;
  const std::string bytes = form(0x2a7ef13e, 272, 0x2f1aba12);  // "100_1"
  Source source{bytes};
  // Loading reads the 4-byte begin label first, then the 276 bytes left in this form: 272 feature
  // bytes and the end label.
  HContextTemplate t = LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&source, sourceRead, e());
  ASSERT_NE(t, nullptr) << e.message();
  EXPECT_EQ(source.calls, (std::vector<uint64_t>{4, 276}));
  // The size is the whole form, 272 + 8.
  EXPECT_EQ(LUMIVEX_OBJ(ContextTemplate_size)(t, e()), 280);

  Sink saved;
  LUMIVEX_OBJ(ContextTemplate_save)(t, &saved, sinkWrite, e());
  ASSERT_EQ(saved.calls.size(), 1u);
  EXPECT_EQ(saved.all(), bytes);
  Sink name;
  LUMIVEX_OBJ(ContextTemplate_getMethodName)(t, &name, sinkWrite, e());
  EXPECT_EQ(name.calls, std::vector<std::string>{"100_1"});

  // The save error carries the save entry's own code in its suffix.
  LUMIVEX_OBJ(ContextTemplate_save)(t, nullptr, sinkWrite, e());
  EXPECT_EQ(e.code(), 0xd3d44e52u);
  EXPECT_EQ(e.message(), "Assertion 'stream' failed, error code: 0xd3d44e52." + suffix(0xa52cdf82));
  // With no exception variable, size returns 0.
  EXPECT_EQ(LUMIVEX_OBJ(ContextTemplate_size)(t, nullptr), 0);
  LUMIVEX_OBJ(ContextTemplate_destructor)(t);
  LUMIVEX_OBJ(ContextTemplate_destructor)(nullptr);
}

TEST(ApiObjectCapiTest, ContextTemplateLoadRefusesUnknownAndDamagedForms) {
  ApiExc e;
  Source unknown{form(0x01578e81, 512, 0x7a654908)};
  EXPECT_EQ(LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&unknown, sourceRead, e()), nullptr);
  // An unknown begin label stops loading after the first read.
  EXPECT_EQ(unknown.calls.size(), 1u);
  EXPECT_EQ(e.code(), 0xa52cef82u);
  EXPECT_EQ(e.message(),
            "Assertion 'largeFeatureSizeInBytes != 0' failed (Error while loading template: template "
            "labels do not match. ), error code: 0xa52cef82. wrap code: 0xa62cdf82. sdk version: 3.26.0.");

  std::string damaged = form(0xd96937aa, 288, 0x93c9d41b);
  // Byte 295 is the last byte of the end label (4 + 288 + 3), so the whole form is read before the
  // check fails.
  damaged[295] ^= 0x40;
  Source wrongEnd{damaged};
  EXPECT_EQ(LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&wrongEnd, sourceRead, e()), nullptr);
  EXPECT_EQ(e.code(), 0xc53c94c9u);
  EXPECT_EQ(wrongEnd.calls, (std::vector<uint64_t>{4, 292}));
  // A null stream gives the same code as a null stream passed to apiStreamIn.
  EXPECT_EQ(LUMIVEX_OBJ(ContextTemplate_loadTemplate)(nullptr, sourceRead, e()), nullptr);
  EXPECT_EQ(e.code(), 0x1bd8dcccu);
}

TEST(ApiObjectCapiTest, ContextTemplateConvertSharesTheBlobAndChecksIt) {
  ApiExc e;
  const std::string bytes = form(0xdfad2449, 280, 0x0419295a);  // "50_1"
  Context c;
  c["blob"] = nyx::data::copyToOwnedBlob(bytes.data(), bytes.size());
  // convert reads the blob from the context passed as a handle.
  HContextTemplate t = LUMIVEX_OBJ(ContextTemplate_convert)(reinterpret_cast<HContext>(&c), e());
  ASSERT_NE(t, nullptr) << e.message();
  const auto* tpl = reinterpret_cast<nyx::data::Template*>(t);
  // The template points at the blob's own bytes rather than a copy.
  EXPECT_EQ(tpl->getData(), c["blob"].get<std::shared_ptr<unsigned char>>().get());
  EXPECT_EQ(LUMIVEX_OBJ(ContextTemplate_size)(t, e()), 288);
  LUMIVEX_OBJ(ContextTemplate_destructor)(t);
  // The blob must still hold its bytes after the template is destroyed.
  EXPECT_EQ(std::memcmp(c["blob"].get<std::shared_ptr<unsigned char>>().get(), bytes.data(), 288), 0);

  struct Case {
    const char* what;
    std::function<void(Context&)> fill;
    std::uint32_t code;
    std::string message;
  };
  // A 200-byte blob and a 3-byte blob, shorter than one label, are expected to give the same code.
  const std::vector<Case> cases = {
      {"string blob", [](Context& x) { x["blob"] = std::string("text"); }, 0xa69cdf84,
       "Context type mismatch: St10shared_ptrIhE was requested" + suffix(0xa69cdf84)},
      {"no blob", [](Context& x) { x["other"] = 1L; }, 0xa69cdf84, "map::at" + suffix(0xa69cdf84)},
      {"empty", [](Context&) {}, 0xa69cdf84, "Context has no item blob" + suffix(0xa69cdf84)},
      {"unknown label",
       [](Context& x) {
         const std::string other = form(0x01578e81, 512, 0x7a654908);
         x["blob"] = nyx::data::copyToOwnedBlob(other.data(), other.size());
       },
       0xc53c94c8, ""},
      {"short blob",
       [&](Context& x) { x["blob"] = nyx::data::copyToOwnedBlob(bytes.data(), 200); }, 0x6f2a7d13, ""},
      {"three bytes",
       [&](Context& x) { x["blob"] = nyx::data::copyToOwnedBlob(bytes.data(), 3); }, 0x6f2a7d13, ""},
  };
  // Cases with an empty message check the code alone.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Context x;
    k.fill(x);
    EXPECT_EQ(LUMIVEX_OBJ(ContextTemplate_convert)(reinterpret_cast<HContext>(&x), e()), nullptr);
    EXPECT_EQ(e.code(), k.code);
    if (!k.message.empty()) {
      EXPECT_EQ(e.message(), k.message);
    }
  }
}
