/*
 * Checks the C exports for single templates and template indexes against a fixture holding two
 * real templates of one recognition method and an index built over them. Results leave the library
 * only through a write callback, which the tests point at a byte sink. The tests check what a
 * saved record looks like, and that a template taken out of the index outlives the index. They
 * also check how null stream arguments, a missing exception place and out-of-range index requests
 * are reported through the exception slot.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi_test_util.hpp"
#include "lumivex/templates.h"
#include "recognition/recognition_methods.hpp"
#include "recognition/templates_index.hpp"

using capi_test::suffix;
using namespace zorb::lumivex;

namespace {

using M = methods::method12v1000;
using Index = TemplatesIndexOf<M>;

using ApiExc = capi_test::ApiExceptionVar;

// Collects everything a write callback hands over, counting the calls so a test can tell one write
// from several and no write at all.
struct Sink {
  std::vector<std::uint8_t> bytes;
  int calls = 0;
};
// Matches the library's write-callback shape; the stream pointer is always a Sink owned by the
// calling test.
void sinkWrite(void* stream, const void* data, uint64_t size) {
  auto* s = static_cast<Sink*>(stream);
  s->bytes.insert(s->bytes.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  ++s->calls;
}

// Two 12v1000 templates with distinct feature bytes, and an index of them.
struct Fixture {
  // Fills only the first half of each large and small feature row, with a pattern that differs by
  // template number, so two templates never produce equal saved bytes.
  Fixture() : storage(4096, M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE) {
    for (int t = 0; t < 2; ++t) {
      auto [row, chunk] = storage.allocate();
      std::uint8_t* large = chunk->rowData(row, M::FEATURE_SIZE);
      for (int i = 0; i < M::FEATURE_SIZE / 2; ++i) large[i] = static_cast<std::uint8_t>(i * 7 + t);
      std::uint8_t* small = chunk->small_feature_chunk->rowData(chunk->small_feature_offset + row,
                                                                M::SMALL_FEATURE_SIZE);
      for (int i = 0; i < M::SMALL_FEATURE_SIZE / 2; ++i) small[i] = static_cast<std::uint8_t>(200 - i - t);
      // Each template refers to its row in the shared storage, so the storage must outlive the
      // templates, which the member order below ensures on destruction.
      templates.push_back(std::make_unique<M>(chunk, row));
    }
    const Template* arr[2] = {templates[0].get(), templates[1].get()};
    // The index is built from plain pointers to both templates, in order, so position 1 is the
    // second template.
    index = std::make_unique<Index>(1, 2, arr);
  }
  // Casting to apiObject first makes the handle point at the apiObject base the exports expect,
  // not just at the start of the derived object.
  HTemplate handle(int i) { return reinterpret_cast<HTemplate>(static_cast<apiObject*>(templates[i].get())); }
  HTemplatesIndex indexHandle() { return reinterpret_cast<HTemplatesIndex>(static_cast<apiObject*>(index.get())); }

  FeatureStorage<M::T> storage;
  std::vector<std::unique_ptr<M>> templates;
  std::unique_ptr<Index> index;
};

}  // namespace

TEST(TemplatesCapiTest, SaveWritesTheRecordAndAtSharesIt) {
  Fixture f;
  Sink saved;
  ApiExc e;
  // Saving template 1, whose first large byte is 1 (0*7+1), lets the byte check below tell it
  // apart from template 0.
  LUMIVEX_OBJ(Template_save)(f.handle(1), &saved, sinkWrite, e());
  ASSERT_EQ(e.code(), 0u) << e.message();
  // The record is 296 bytes: a 4-byte marker at offset 0, the body, and a 4-byte marker at offset
  // 292.
  ASSERT_EQ(saved.bytes.size(), 296u);
  // More than one call shows the record is written in several pieces rather than as one buffer.
  EXPECT_GT(saved.calls, 1);
  std::uint32_t begin = 0, end = 0;
  std::memcpy(&begin, saved.bytes.data(), 4);
  std::memcpy(&end, saved.bytes.data() + 292, 4);
  EXPECT_EQ(begin, 0xd96937aau);
  EXPECT_EQ(end, 0x93c9d41bu);
  EXPECT_EQ(saved.bytes[4], 1);  // first large feature byte of template 1

  EXPECT_EQ(LUMIVEX_OBJ(TemplatesIndex_size)(f.indexHandle(), e()), 2u);
  HTemplate copy = LUMIVEX_OBJ(TemplatesIndex_at)(f.indexHandle(), 1, e());
  ASSERT_NE(copy, nullptr) << e.message();
  // Dropping the index before saving the copy proves the copy holds its own share of the feature
  // data, since it still saves bytes equal to the original.
  f.index.reset();  // the copy keeps the features alive
  Sink again;
  LUMIVEX_OBJ(Template_save)(copy, &again, sinkWrite, e());
  EXPECT_EQ(again.bytes, saved.bytes);

  Sink name;
  LUMIVEX_OBJ(Template_getMethodName)(copy, &name, sinkWrite, e());
  // The method name arrives in exactly one write, unlike the multi-part save.
  EXPECT_EQ(name.calls, 1);
  EXPECT_EQ(std::string(name.bytes.begin(), name.bytes.end()), f.templates[0]->methodName());
  LUMIVEX_OBJ(apiObject_destructor)(copy);
}

TEST(TemplatesCapiTest, NullStreamArgumentsAreStoredAndNothingIsWritten) {
  Fixture f;
  const struct {
    bool null_stream;
    std::uint32_t code;
    const char* text;
  } cases[] = {{true, 0xd3d44e52, "Assertion 'stream' failed, error code: 0xd3d44e52."},
               {false, 0x419bd3eb, "Assertion 'write_func' failed, error code: 0x419bd3eb."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Sink sink;
    void* stream = c.null_stream ? nullptr : &sink;
    // Each case nulls exactly one of the two arguments: the stream in the first case, the write
    // function in the second.
    lumivex_write_func write = c.null_stream ? sinkWrite : nullptr;
    ApiExc e;
    LUMIVEX_OBJ(Template_getMethodName)(f.handle(0), stream, write, e());
    // Only the first call's code is compared; the following calls check the full message, whose
    // suffix differs per export.
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.text + suffix(0xf97e1f1b));
    LUMIVEX_OBJ(Template_save)(f.handle(0), stream, write, e());
    EXPECT_EQ(e.message(), c.text + suffix(0x31644799));
    LUMIVEX_OBJ(TemplatesIndex_getMethodName)(f.indexHandle(), stream, write, e());
    EXPECT_EQ(e.message(), c.text + suffix(0xce9a7eea));
    // No export calls the callback once an argument check fails.
    EXPECT_EQ(sink.calls, 0);
  }
  // Without an exception place nothing happens and nothing escapes.
  Sink sink;
  LUMIVEX_OBJ(Template_save)(f.handle(0), &sink, sinkWrite, nullptr);
  // With no exception place the size export yields 0 even though the index holds two templates.
  EXPECT_EQ(LUMIVEX_OBJ(TemplatesIndex_size)(f.indexHandle(), nullptr), 0u);
  EXPECT_EQ(sink.calls, 0);
}

TEST(TemplatesCapiTest, IndexFailuresCarryTheirWrapCodes) {
  Fixture f;
  ApiExc e;
  // Position 2 is one past the end of the two-template index, so the request fails and returns no
  // handle.
  EXPECT_EQ(LUMIVEX_OBJ(TemplatesIndex_at)(f.indexHandle(), 2, e()), nullptr);
  EXPECT_EQ(e.code(), 0xa5a7e1d6u);
  EXPECT_NE(e.message().find("Assertion 'index < size()' failed, error code: 0xa5a7e1d6." + suffix(0xa58ccf7a)),
            std::string::npos)
      << e.message();

  LUMIVEX_OBJ(TemplatesIndex_reserveSearchMemory)(f.indexHandle(), -1, e());
  EXPECT_EQ(e.code(), 0x43231da3u);
  EXPECT_NE(e.message().find(suffix(0x712949dc)), std::string::npos) << e.message();
  // A valid request after the failed one leaves the slot empty, so a later success does not keep
  // reporting the earlier failure.
  LUMIVEX_OBJ(TemplatesIndex_reserveSearchMemory)(f.indexHandle(), 3, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();

  Sink name;
  LUMIVEX_OBJ(TemplatesIndex_getMethodName)(f.indexHandle(), &name, sinkWrite, e());
  EXPECT_EQ(std::string(name.bytes.begin(), name.bytes.end()), f.index->methodName());
}
