/*
 * Exercises the C interface of the dynamic template index: building an index from a config, adding
 * object and context templates, reading them back by position or uuid, removing, clearing and
 * concatenating, and the coded exceptions that failures produce. Each index handle comes from
 * makeIndex and is freed by an explicit destructor call in the test. Every e() frees the exception
 * left by the previous call, so each check reads the exception of the call just before it.
 * Templates are built from block test bytes, so savedForm can compare a template read back with
 * the bytes it was made from.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi_test_util.hpp"
#include "data/context.hpp"
#include "data/template.hpp"
#include "lumivex/api_object.h"
#include "lumivex/context_template.h"
#include "lumivex/dynamic_template_index.h"
#include "modules/recognition/resizable_template_index.hpp"
#include "modules/recognition/resizable_template_index_wrapper.hpp"
#include "recognition/template_impl.hpp"
#include "support/block_templates.hpp"

using capi_test::suffix;
using lumivex_test::blockTemplate;
using lumivex_test::blockTemplateBytes;
using nyx::data::Template;
using nyx::data::context::v2::Context;

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// Each write becomes its own string, so a test can check both what was written and how many writes
// it took.
struct Sink {
  std::vector<std::string> calls;
};
// Matches the write callback signature: the stream argument is the Sink the caller passed. The
// explicit size keeps any zero bytes in the data.
void sinkWrite(void* stream, const void* data, uint64_t size) {
  static_cast<Sink*>(stream)->calls.emplace_back(static_cast<const char*>(data), size);
}

// An object template that saves fixed bytes.
class FixedTemplate : public zorb::lumivex::TemplateImpl {
 public:
  // Holds the bytes that save writes, so an object template can carry any block or altered form
  // the test builds.
  explicit FixedTemplate(std::string bytes_) : bytes(std::move(bytes_)) {}
  void getMethodName(zorb::stl_wraps::WrapOStream&, zorb::lumivex::apiException**) override {}
  // The exception slot is cleared first so the call reports success, and then all the bytes go out
  // in one write.
  void save(zorb::stl_wraps::WrapOStream& stream, zorb::lumivex::apiException** out_exception) override {
    *out_exception = nullptr;
    stream.write(bytes.data(), bytes.size());
  }
  std::string bytes;
};

// Converts through the apiObject base, so the void* points at that base subobject rather than at
// the FixedTemplate as a whole.
void* objectHandle(FixedTemplate& t) { return static_cast<zorb::lumivex::apiObject*>(&t); }

// The index's format, asynchrony and uuid uniqueness check come from the config keys. The default
// format matches the block templates and the check is on. The caller owns the returned handle and
// must free it with DynamicTemplateIndex_destructor.
HDynamicTemplateIndex makeIndex(bool async, const std::string& format = "1000_1", bool unique_uuids = true) {
  Context config;
  config["model_version"] = format;
  config["async"] = async;
  config["force_unique_uuids"] = unique_uuids;
  // After release no unique_ptr owns the index; the handle carries its ownership until the
  // destructor export runs.
  nyx::modules::ResizableTemplateIndex* index = zorb::lumivex::createDynamicTemplateIndex(config).release();
  return reinterpret_cast<HDynamicTemplateIndex>(index);
}

// The handle is just the Template's address, so the Template must outlive every call that uses the
// handle.
HContextTemplate contextHandle(Template& t) { return reinterpret_cast<HContextTemplate>(&t); }

// Returns only the first write, or "" when nothing was written, for example when the save failed.
// Its local exception is dropped.
std::string savedForm(HContextTemplate t) {
  Sink sink;
  ApiExc e;
  LUMIVEX_OBJ(ContextTemplate_save)(t, &sink, sinkWrite, e());
  return sink.calls.empty() ? "" : sink.calls[0];
}

}  // namespace

// Adds through all four add forms: one object, an array of objects, one context and an array of
// contexts.
TEST(DynamicTemplateIndexCapi, AddsReadsAndRemoves) {
  HDynamicTemplateIndex index = makeIndex(false);
  ApiExc e;
  FixedTemplate object(blockTemplateBytes("1000_1", 1));
  LUMIVEX_OBJ(DynamicTemplateIndex_add_1)(index, objectHandle(object), "o1", e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  FixedTemplate o2(blockTemplateBytes("1000_1", 2));
  FixedTemplate o3(blockTemplateBytes("1000_1", 3));
  void* objects[] = {objectHandle(o2), objectHandle(o3)};
  const char* names[] = {"o2", "o3"};
  LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(index, objects, names, 2, e());
  // A count of zero adds nothing and raises nothing. The size of 5 checked below confirms this: 1
  // + 2 + 0 + 1 + 1.
  LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(index, objects, names, 0, e());
  Template c1 = blockTemplate("1000_1", 4);
  Template c2 = blockTemplate("1000_1", 5);
  LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(index, contextHandle(c1), "c1", e());
  HContextTemplate contexts[] = {contextHandle(c2)};
  const char* context_names[] = {"c2"};
  LUMIVEX_OBJ(DynamicTemplateIndex_add_4)(index, contexts, context_names, 1, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, e()), 5u);
  // The capacity is checked separately from the size, which is 5 here.
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_capacity)(index, e()), 100u);

  Sink uuid;
  // Positions follow the order of adding: o1 at 0, o2 at 1, o3 at 2. The uuid arrives in a single
  // write.
  LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(index, 2, &uuid, sinkWrite, e());
  EXPECT_EQ(uuid.calls, (std::vector<std::string>{"o3"}));
  Sink name;
  // The method name written is the model_version given to makeIndex.
  LUMIVEX_OBJ(DynamicTemplateIndex_getMethodName)(index, &name, sinkWrite, e());
  EXPECT_EQ(name.calls, (std::vector<std::string>{"1000_1"}));

  // Both reads return a new context handle that the caller owns and must free with
  // ContextTemplate_destructor.
  HContextTemplate by_uuid = LUMIVEX_OBJ(DynamicTemplateIndex_at_by_uuid)(index, "o2", e());
  EXPECT_EQ(savedForm(by_uuid), blockTemplateBytes("1000_1", 2));
  // Position 4 is c2, which was built from block 5.
  HContextTemplate by_position = LUMIVEX_OBJ(DynamicTemplateIndex_get)(index, 4, e());
  EXPECT_EQ(savedForm(by_position), blockTemplateBytes("1000_1", 5));
  LUMIVEX_OBJ(ContextTemplate_destructor)(by_uuid);
  LUMIVEX_OBJ(ContextTemplate_destructor)(by_position);

  // Removing a uuid the index does not hold is not an error.
  LUMIVEX_OBJ(DynamicTemplateIndex_remove_1)(index, "absent", e());
  EXPECT_EQ(e.handle, nullptr);
  const char* twice[] = {"o1", "o1"};
  // Naming the same uuid twice in one call is not an error either, and only one template goes: 5
  // becomes 4.
  LUMIVEX_OBJ(DynamicTemplateIndex_remove_2)(index, twice, 2, e());
  EXPECT_EQ(e.handle, nullptr);
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, e()), 4u);
  LUMIVEX_OBJ(DynamicTemplateIndex_clear)(index, e());
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, e()), 0u);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(index);
  // A null handle is accepted by the destructor.
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(nullptr);
}

TEST(DynamicTemplateIndexCapi, FailuresCarryTheirWrapCodes) {
  HDynamicTemplateIndex index = makeIndex(false);
  ApiExc e;
  FixedTemplate a(blockTemplateBytes("1000_1", 1));
  FixedTemplate b(blockTemplateBytes("1000_1", 2));
  FixedTemplate c(blockTemplateBytes("1000_1", 3));
  void* objects[] = {objectHandle(a), objectHandle(b), objectHandle(c)};
  // A null name in the third entry refuses the whole batch. The size stays 0, so the valid a and b
  // are not added either.
  const char* names[] = {"a", "b", nullptr};
  LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(index, objects, names, 3, e());
  EXPECT_EQ(e.code(), 0xa58ccf81u);
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, e()), 0u);

  std::string foreign = blockTemplateBytes("1000_1", 1);
  const std::uint32_t other_label = 0x01578e81;
  // Overwrites the first four bytes of a valid template with another value. The index refuses the
  // result, and the size stays 0.
  std::memcpy(&foreign[0], &other_label, 4);
  FixedTemplate other_method(foreign);
  LUMIVEX_OBJ(DynamicTemplateIndex_add_1)(index, objectHandle(other_method), "x", e());
  EXPECT_EQ(e.code(), 0xc53c94c8u);
  // The suffix names a code other than e.code(): the error code and the code in the suffix are
  // separate values.
  EXPECT_NE(e.message().find(suffix(0xa58ccf82)), std::string::npos) << e.message();
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, e()), 0u);

  LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(index, 0, nullptr, sinkWrite, e());
  EXPECT_EQ(e.code(), 0xd3d44e52u);
  // Messages take the form "Assertion '<check>' failed, error code: <code>." followed by the
  // suffix.
  EXPECT_EQ(e.message(), "Assertion 'stream' failed, error code: 0xd3d44e52." + suffix(0xa58ccf7c));
  Sink sink;
  // A null write callback is refused with its own code, even though the stream is valid.
  LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(index, 0, &sink, nullptr, e());
  EXPECT_EQ(e.code(), 0x419bd3ebu);
  // With valid arguments on an empty index, position 0 is out of range, and nothing is written.
  LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(index, 0, &sink, sinkWrite, e());
  EXPECT_EQ(e.code(), 0xa58ccf7cu);
  EXPECT_TRUE(sink.calls.empty());
  // The handle-returning reads give nullptr on failure.
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_get)(index, 0, e()), nullptr);
  EXPECT_EQ(e.code(), 0xa78ccf7cu);
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_at_by_uuid)(index, "none", e()), nullptr);
  EXPECT_EQ(e.code(), 0xa58ccf7bu);

  // The result is ignored; the call with a null exception argument must simply return.
  LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, nullptr);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(index);
}

TEST(DynamicTemplateIndexCapi, ConcatenateConsumesTheOther) {
  HDynamicTemplateIndex a = makeIndex(false);
  HDynamicTemplateIndex b = makeIndex(true);
  HDynamicTemplateIndex thirty = makeIndex(false, "30_1");
  ApiExc e;
  Template t1 = blockTemplate("1000_1", 1);
  Template t2 = blockTemplate("1000_1", 2);
  LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(a, contextHandle(t1), "a1", e());
  LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(b, contextHandle(t2), "b1", e());
  // The indexes have different formats, so the concatenate fails and changes neither one: a keeps
  // 1 template and thirty keeps 0.
  LUMIVEX_OBJ(DynamicTemplateIndex_concatenate)(a, thirty, e());
  EXPECT_EQ(e.code(), 0xf53d94c8u);
  EXPECT_NE(e.message().find(suffix(0xa58ccf7e)), std::string::npos);
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(a, e()), 1u);
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(thirty, e()), 0u);
  EXPECT_EQ(e.handle, nullptr);

  // A synchronous target can take from an asynchronous source, and the source's templates move
  // across.
  LUMIVEX_OBJ(DynamicTemplateIndex_concatenate)(a, b, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(a, e()), 2u);
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(b, e()), 0u);
  // e still holds what the size call on b left, so that call returned 0 and also raised this code.
  // b is still freed by its destructor below.
  EXPECT_EQ(e.code(), 0xb7853fcfu);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(b);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(a);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(thirty);
}

TEST(DynamicTemplateIndexCapi, NullExceptionArgumentDoesNothing) {
  // The null exception argument makes a call do nothing; the index stays usable.
  HDynamicTemplateIndex index = makeIndex(false);
  Template t = blockTemplate("1000_1", 1);
  // With a null exception argument the add does nothing at all, so the size below is 0.
  LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(index, contextHandle(t), "a", nullptr);
  ApiExc e;
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, e()), 0u);
  LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(index, contextHandle(t), "a", e());
  // A null exception argument makes clear do nothing too, so the template added with e() remains.
  LUMIVEX_OBJ(DynamicTemplateIndex_clear)(index, nullptr);
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, e()), 1u);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(index);
}

// A concatenate checks and records the uuids of the templates it takes, not
// those the other index recorded: the other may have added a template with
// its uuid check off (recording nothing) or removed a uuid (still recorded).
// Every kind of target (its check on) from every kind of source.
TEST(DynamicTemplateIndexCapi, ConcatenateRecordsTheUuidsOfTheTemplatesItTakes) {
  // Runs all four combinations, because the code of a refused add depends on the target's
  // asynchrony.
  for (const bool async_target : {false, true}) {
    for (const bool async_source : {false, true}) {
      SCOPED_TRACE(std::string(async_target ? "asynchronous" : "synchronous") + " target, " +
                   (async_source ? "asynchronous" : "synchronous") + " source");
      const std::uint32_t add_code = async_target ? 0xb3851fcf : 0xa3851fcf;
      ApiExc e;
      Template t1 = blockTemplate("1000_1", 1);
      Template t2 = blockTemplate("1000_1", 2);
      Template t3 = blockTemplate("1000_1", 3);
      Template t4 = blockTemplate("1000_1", 4);

      // "a" added to a source whose check is off: taken, so known.
      HDynamicTemplateIndex target = makeIndex(async_target);
      // The uuid check is off here, so this source records no uuids of its own.
      HDynamicTemplateIndex unchecked = makeIndex(async_source, "1000_1", false);
      LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(unchecked, contextHandle(t1), "a", e());
      ASSERT_EQ(e.handle, nullptr) << e.message();
      // The target takes "a" and records it as known, even though the source had recorded nothing.
      LUMIVEX_OBJ(DynamicTemplateIndex_concatenate)(target, unchecked, e());
      ASSERT_EQ(e.handle, nullptr) << e.message();
      // A second "a" is refused: the size stays 1, and reading "a" still returns block 1.
      LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(target, contextHandle(t2), "a", e());
      EXPECT_EQ(e.code(), add_code);
      char expected[96];
      // The message is about 70 characters at most, so the 96-byte buffer holds it.
      std::snprintf(expected, sizeof expected, "Assertion failed (non unique uuids found: a), error code: 0x%08x.",
                    add_code);
      // expected decays to a pointer, so adding the std::string suffix builds a std::string.
      EXPECT_EQ(e.message(), expected + suffix(0xa58ccf89));
      EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(target, e()), 1u);
      HContextTemplate kept = LUMIVEX_OBJ(DynamicTemplateIndex_at_by_uuid)(target, "a", e());
      EXPECT_EQ(savedForm(kept), blockTemplateBytes("1000_1", 1));
      LUMIVEX_OBJ(ContextTemplate_destructor)(kept);
      LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(unchecked);
      LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(target);

      // "r" added to and removed from a source whose check is on: not
      // taken, so free to add.
      target = makeIndex(async_target);
      HDynamicTemplateIndex removed = makeIndex(async_source);
      LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(removed, contextHandle(t1), "r", e());
      LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(removed, contextHandle(t4), "k", e());
      // Only "k" is left, but the source may still have "r" on record.
      LUMIVEX_OBJ(DynamicTemplateIndex_remove_1)(removed, "r", e());
      ASSERT_EQ(e.handle, nullptr) << e.message();
      // Only "k" moves, so the size is 1 and "r" is not recorded in the target.
      LUMIVEX_OBJ(DynamicTemplateIndex_concatenate)(target, removed, e());
      ASSERT_EQ(e.handle, nullptr) << e.message();
      EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(target, e()), 1u);
      // Succeeds because the target recorded only the uuids of the templates it took.
      LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(target, contextHandle(t3), "r", e());
      EXPECT_EQ(e.handle, nullptr) << e.message();
      EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(target, e()), 2u);
      HContextTemplate added = LUMIVEX_OBJ(DynamicTemplateIndex_at_by_uuid)(target, "r", e());
      EXPECT_EQ(savedForm(added), blockTemplateBytes("1000_1", 3));
      LUMIVEX_OBJ(ContextTemplate_destructor)(added);
      // And now known: a second add of "r" is refused.
      LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(target, contextHandle(t2), "r", e());
      EXPECT_EQ(e.code(), add_code);
      LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(removed);
      LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(target);
    }
  }
}
