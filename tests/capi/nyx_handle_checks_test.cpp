// Handle checks of the NYX C functions: a Context is recognised by its kind
// tag, blocks, block cells and exception handles by their live registries,
// before anything of the handle is read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "capi/nyx_processing_block_capi.hpp"
#include "capi_test_util.hpp"
#include "data/context.hpp"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"
#include "modules/xev_processing_block.hpp"
#include "utils/api_object.hpp"

using capi_test::ExceptionVar;
using capi_test::suffix;
using nyx::data::context::v2::Context;

namespace {

// Message for a non-null handle that is not a Context, the same text for every NYX Context
// function; callers append suffix(wrap).
const std::string kNotAContext = "Assertion 'kind(handle) == Context' failed (not a Context), error code: 0x3b81c6e5.";
// Message for a null Context handle; getLong's wrap of it is also what the exception handle in
// Handles holds.
const std::string kNullContext = "Assertion 'handle' failed, error code: 0x7c3e91a5.";

// Counts its runs in a shared counter, so a test can prove that a refused call never reached
// process().
class CountingBlock : public nyx::modules::ProcessingBlock {
 public:
  explicit CountingBlock(std::atomic<int>* runs) : runs_(runs) {}
  // Writes "done", so a run that did happen would also change the Context.
  void process(Context& ctx) override {
    ++*runs_;
    ctx["done"] = true;
  }

 private:
  std::atomic<int>* runs_;
};

// One handle of every kind the NYX functions meet, made and released here.
struct Handles {
  // Shared by both CountingBlocks in Handles; it must stay 0 in every test that only feeds handles
  // to the wrong functions.
  std::atomic<int> runs{0};
  HContext context = nullptr;
  HPBlock block = nullptr;
  HPBlockCell cell = nullptr;
  ErrorHandler* exception = nullptr;
  zorb::lumivex::apiException* object = nullptr;  // an object of the object interface

  // Makes one handle of each kind: a Context holding the long 7, an xev front-end block, a block
  // cell, an exception handle and a plain apiException.
  Handles() {
    ExceptionVar e;
    context = NYXContext_create(e());
    NYXContext_putLong(context, 7, e());
    auto* front = new zorb::lumivex::xev::ProcessingBlock("TEST_UNIT", std::make_unique<CountingBlock>(&runs));
    // The front end is cast to its ProcessingBlock base before it becomes an HPBlock, as the other
    // block tests do.
    block = reinterpret_cast<HPBlock>(static_cast<nyx::modules::ProcessingBlock*>(front));
    cell = nyx::capi::allocHandle(new CountingBlock(&runs));
    // getLong on null fails and leaves a live exception handle, whose code and message
    // expectUnchanged() checks later.
    NYXContext_getLong(nullptr, &exception);  // a real exception handle
    object = new zorb::lumivex::apiException(0x12345678, "object");
  }
  // Each handle is released through the function of its own kind; NYXProcessingBlock_destroy takes
  // no exception argument.
  ~Handles() {
    ExceptionVar e;
    NYXContext_destroy(context, e());
    NYXProcessingBlock_destroyBlock(block, e());
    NYXProcessingBlock_destroy(cell);
    NYXException_deleteException(exception);
    delete object;
  }

  // The handles that are not Contexts, with their names.
  std::vector<std::pair<const char*, HContext>> foreign() const {
    // reinterpret_cast only relabels the pointers; the Context functions must tell them apart from
    // their contents and registries.
    return {{"block", reinterpret_cast<HContext>(block)},
            {"cell", reinterpret_cast<HContext>(cell)},
            {"exception", reinterpret_cast<HContext>(exception)},
            {"object", reinterpret_cast<HContext>(object)}};
  }

  // Every foreign object is as it was made.
  void expectUnchanged() const {
    // The runs count, the exception's code and message, the object's fields and the Context's
    // value must all match what the constructor made.
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(NYXException_getErrorCode(exception), 0x2353ead7u);
    EXPECT_EQ(std::string(NYXException_getMessage(exception)), kNullContext + suffix(0x2353ead7));
    EXPECT_EQ(object->code, 0x12345678u);
    EXPECT_EQ(object->message, "object");
    ExceptionVar e;
    EXPECT_EQ(NYXContext_getLong(context, e()), 7);
  }
};

// A NYX function called with one handle argument replaced.
struct Call {
  const char* name;
  // Code the function wraps every failure in; the message ends in suffix(wrap).
  std::uint32_t wrap;
  // The lambda puts the handle under test in one argument and a valid Context in any other, so
  // only that handle can cause the failure.
  std::function<void(HContext, HContext, ErrorHandler**)> run;  // (handle under test, a valid Context, eh)
};

// Built once and shared; one entry per Context call, and two entries for calls taking two
// Contexts, so each position is tried.
const std::vector<Call>& calls() {
  static const std::vector<Call> table = {
      {"serializeToJson", 0x5470a78f, [](HContext h, HContext, ErrorHandler** eh) { nyxFreeStr(NYXContext_serializeToJson(h, eh)); }},
      {"getByKey", 0xb2a4ab43, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getByKey(h, "k", eh); }},
      {"getOrInsertByKey", 0xcb1ec66f, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getOrInsertByKey(h, "k", eh); }},
      {"getByIndex", 0x6ba98764, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getByIndex(h, 0, eh); }},
      {"contains", 0xcab1f006, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_contains(h, "k", eh); }},
      {"erase", 0x0d744c41, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_erase(h, "k", eh); }},
      {"pushBack target", 0x6b8d124a, [](HContext h, HContext c, ErrorHandler** eh) { NYXContext_pushBack(h, c, true, eh); }},
      {"pushBack item", 0x6b8d124a, [](HContext h, HContext c, ErrorHandler** eh) { NYXContext_pushBack(c, h, false, eh); }},
      {"clear", 0xe1c280d4, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_clear(h, eh); }},
      {"reserve", 0x261b9c3c, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_reserve(h, 4, eh); }},
      {"empty", 0x1b8c0081, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_empty(h, eh); }},
      {"getLength", 0xd45f61aa, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getLength(h, eh); }},
      {"getKeys", 0xd48f61aa, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getKeys(h, 0, eh); }},
      {"compare a", 0xe9917e95, [](HContext h, HContext c, ErrorHandler** eh) { NYXContext_compare(h, c, eh); }},
      {"compare b", 0xe9917e95, [](HContext h, HContext c, ErrorHandler** eh) { NYXContext_compare(c, h, eh); }},
      {"copy src", 0x06e0b1ce, [](HContext h, HContext c, ErrorHandler** eh) { NYXContext_copy(h, c, eh); }},
      {"copy dst", 0x06e0b1ce, [](HContext h, HContext c, ErrorHandler** eh) { NYXContext_copy(c, h, eh); }},
      {"clone", 0xf52416f4, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_clone(h, eh); }},
      {"putStr", 0xaa600d43, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_putStr(h, "text", eh); }},
      {"putLong", 0x88df0572, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_putLong(h, 1, eh); }},
      {"putDouble", 0x75a049e2, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_putDouble(h, 1.0, eh); }},
      {"putBool", 0xccc7e754, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_putBool(h, true, eh); }},
      {"allocDataPtr", 0x4655ae44, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_allocDataPtr(h, 16, eh); }},
      {"isNone", 0x96fac41a, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_isNone(h, eh); }},
      {"isString", 0x96fac45c, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_isString(h, eh); }},
      {"getStr", 0x9097d24a, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getStr(h, eh); }},
      {"getLong", 0x2353ead7, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getLong(h, eh); }},
      {"getDouble", 0xd4fbd56c, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getDouble(h, eh); }},
      {"getDataPtr", 0x51228370, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_getDataPtr(h, eh); }},
      {"saveToJsonFile", 0x5470a78e, [](HContext h, HContext, ErrorHandler** eh) { NYXContext_saveToJsonFile(h, "/nonexistent/x.json", eh); }},
      {"processContext", 0x9398017a, [](HContext h, HContext, ErrorHandler** eh) {
         // A fresh block per run whose own counter must stay 0, showing that the Context is
         // checked before the block runs.
         std::atomic<int> runs{0};
         auto* front = new zorb::lumivex::xev::ProcessingBlock("TEST_UNIT", std::make_unique<CountingBlock>(&runs));
         HPBlock block = reinterpret_cast<HPBlock>(static_cast<nyx::modules::ProcessingBlock*>(front));
         NYXProcessingBlock_processContext(block, h, eh);
         EXPECT_EQ(runs.load(), 0);
         // A separate out-pointer, so releasing the block cannot overwrite the error under test.
         ErrorHandler* none = nullptr;
         NYXProcessingBlock_destroyBlock(block, &none);
       }},
  };
  return table;
}

}  // namespace

// The kind tag must be present on every live Context, including nested values, copies, moved-from
// objects and swapped ones.
TEST(NyxHandleChecksTest, EveryLiveContextCarriesTheKindTag) {
  Context plain;
  EXPECT_TRUE(Context::carriesKindTag(&plain));
  plain["map"]["child"] = 1L;
  plain["array"].push_back(Context());
  plain["array"].push_back(2.0);
  EXPECT_TRUE(Context::carriesKindTag(&plain["map"]));
  EXPECT_TRUE(Context::carriesKindTag(&plain["map"]["child"]));
  EXPECT_TRUE(Context::carriesKindTag(&plain["array"][1]));
  Context copy(plain);
  Context moved(std::move(copy));
  EXPECT_TRUE(Context::carriesKindTag(&copy));  // a moved-from Context is still a Context
  EXPECT_TRUE(Context::carriesKindTag(&moved));
  copy = moved;
  copy.swap(plain);
  EXPECT_TRUE(Context::carriesKindTag(&copy));
  EXPECT_TRUE(Context::carriesKindTag(&plain));

  // The destructor clears it.
  alignas(Context) unsigned char place[sizeof(Context)];
  Context* c = new (place) Context(moved);
  EXPECT_TRUE(Context::carriesKindTag(place));
  c->~Context();
  EXPECT_FALSE(Context::carriesKindTag(place));
}

// Every call, given each foreign handle and then null, must fail with its own wrap code and the
// matching message.
TEST(NyxHandleChecksTest, ContextFunctionsRefuseHandlesOfOtherKinds) {
  Handles handles;
  for (const Call& call : calls()) {
    for (const auto& entry : handles.foreign()) {
      SCOPED_TRACE(std::string(call.name) + " given a " + entry.first);
      // A fresh ExceptionVar per case, so each check sees only this call's error.
      ExceptionVar e;
      call.run(entry.second, handles.context, e());
      EXPECT_EQ(e.code(), call.wrap);
      EXPECT_EQ(e.message(), kNotAContext + suffix(call.wrap));
    }
    SCOPED_TRACE(std::string(call.name) + " given NULL");
    ExceptionVar e;
    // Null gets its own message, separate from the kind message.
    call.run(nullptr, handles.context, e());
    EXPECT_EQ(e.code(), call.wrap);
    EXPECT_EQ(e.message(), kNullContext + suffix(call.wrap));
  }
  // Proves that the refused calls wrote to none of the foreign objects, nor to the Context passed
  // beside them.
  handles.expectUnchanged();
}

// Block functions first look the handle up in the live registry; only a live handle of another
// kind reaches the kind check.
TEST(NyxHandleChecksTest, BlockFunctionsRefuseHandlesThatAreNoLiveBlock) {
  Handles handles;
  const std::string notLive = "Assertion 'ProcessingBlock::isLive(block)' failed (not a live block of this library), error code: 0x6a4f0d39.";
  const std::string wrongKind = "Assertion 'kind(block) == ProcessingBlock' failed (a live handle of another kind), error code: 0x3b81c6e5.";
  struct Case {
    const char* name;
    HPBlock handle;
    const std::string& message;
  };
  // The apiException is live but no block, so it alone gets the kind message; the other three are
  // not found as live blocks.
  const Case cases[] = {
      {"context", reinterpret_cast<HPBlock>(handles.context), notLive},
      {"cell", reinterpret_cast<HPBlock>(handles.cell), notLive},
      {"exception", reinterpret_cast<HPBlock>(handles.exception), notLive},
      {"object", reinterpret_cast<HPBlock>(handles.object), wrongKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExceptionVar e;
    // processContext and destroyBlock refuse the same handle with the same inner text, each under
    // its own wrap code.
    NYXProcessingBlock_processContext(c.handle, handles.context, e());
    EXPECT_EQ(e.code(), 0x9398017au);
    EXPECT_EQ(e.message(), c.message + suffix(0x9398017a));
    NYXProcessingBlock_destroyBlock(c.handle, e());
    EXPECT_EQ(e.code(), 0xfa7b73ffu);
    EXPECT_EQ(e.message(), c.message + suffix(0xfa7b73ff));
  }
  handles.expectUnchanged();

  // A destroyed block is no longer live.
  std::atomic<int> runs{0};
  auto* front = new zorb::lumivex::xev::ProcessingBlock("TEST_UNIT", std::make_unique<CountingBlock>(&runs));
  HPBlock block = reinterpret_cast<HPBlock>(static_cast<nyx::modules::ProcessingBlock*>(front));
  // The front end is live from its creation until destroyBlock releases it.
  EXPECT_TRUE(nyx::modules::ProcessingBlock::isLive(block));
  ExceptionVar e;
  NYXProcessingBlock_destroyBlock(block, e());
  EXPECT_FALSE(e.failed());
  EXPECT_FALSE(nyx::modules::ProcessingBlock::isLive(block));
  // A second release of the same address is refused as not live instead of freeing the block
  // twice.
  NYXProcessingBlock_destroyBlock(block, e());
  EXPECT_EQ(e.message(), notLive + suffix(0xfa7b73ff));
}

// Cell and exception functions have no error out-parameter, so an address that is none of theirs
// gives null, 0 or no effect, without any report.
TEST(NyxHandleChecksTest, CellAndExceptionFunctionsIgnoreAddressesThatAreNoneOfTheirs) {
  Handles handles;
  const void* others[] = {handles.context, handles.block, handles.exception, handles.object};
  for (const void* other : others) {
    // Each foreign address is tried as a cell; expectUnchanged() later shows that none was run or
    // released.
    HPBlockCell cell = static_cast<HPBlockCell>(const_cast<void*>(other));
    EXPECT_EQ(NYXProcessingBlock_processSparse(cell, "{}"), nullptr);
    EXPECT_EQ(NYXProcessingBlock_getException(cell), nullptr);
    NYXProcessingBlock_destroy(cell);
  }
  const void* notExceptions[] = {handles.context, handles.block, handles.cell, handles.object};
  for (const void* other : notExceptions) {
    const auto* exception = static_cast<const ErrorHandler*>(other);
    EXPECT_EQ(NYXException_getMessage(exception), nullptr);
    EXPECT_EQ(NYXException_getErrorCode(exception), 0u);
    NYXException_deleteException(const_cast<ErrorHandler*>(exception));
  }
  handles.expectUnchanged();

  // Released handles are forgotten: a second release does nothing.
  ErrorHandler* exception = nullptr;
  NYXContext_getLong(nullptr, &exception);
  // After deletion the handle is gone from the exception registry: getMessage gives null and a
  // second delete is ignored.
  NYXException_deleteException(exception);
  EXPECT_EQ(NYXException_getMessage(exception), nullptr);
  NYXException_deleteException(exception);
  std::atomic<int> runs{0};
  HPBlockCell cell = nyx::capi::allocHandle(new CountingBlock(&runs));
  NYXProcessingBlock_destroy(cell);
  // After destroy the cell is forgotten: processSparse returns null without running the block, as
  // the counter of 0 shows.
  EXPECT_EQ(NYXProcessingBlock_processSparse(cell, "{}"), nullptr);
  NYXProcessingBlock_destroy(cell);
  EXPECT_EQ(runs.load(), 0);
}

// Template index and template arguments are checked for their own kinds, and a wrong handle leaves
// the target untouched.
TEST(NyxHandleChecksTest, StoredHandlesOfAnotherKindAreRefused) {
  Handles handles;
  ExceptionVar e;
  HContext target = NYXContext_create(e());
  const std::string otherIndex =
      "Assertion 'kind(index) == DynamicTemplateIndex' failed (a live handle of another kind), error code: 0x3b81c6e5.";
  const std::string otherTemplate =
      "Assertion 'kind(tmpl) == ContextTemplate' failed (a live handle of another kind), error code: 0x3b81c6e5.";
  for (const auto& entry : handles.foreign()) {
    SCOPED_TRACE(entry.first);
    // The two put calls have their own wrap codes, and each kind message names the kind it
    // expected.
    NYXContext_putDynamicTemplateIndex(target, reinterpret_cast<HDynamicTemplateIndex>(entry.second), e());
    EXPECT_EQ(e.message(), otherIndex + suffix(0x4f551e44));
    NYXContext_putContextTemplate(target, reinterpret_cast<HContextTemplate>(entry.second), e());
    EXPECT_EQ(e.message(), otherTemplate + suffix(0x4f651e44));
  }
  // A root Context is known as one.
  NYXContext_putDynamicTemplateIndex(target, reinterpret_cast<HDynamicTemplateIndex>(handles.context), e());
  EXPECT_EQ(e.message(), otherIndex + suffix(0x4f551e44));
  NYXContext_putDynamicTemplateIndex(target, nullptr, e());
  EXPECT_EQ(e.message(),
            "Assertion 'index' failed (NULL DynamicTemplateIndex handle), error code: 0x1c9e5a27." + suffix(0x4f551e44));
  // target is still None, so none of the refused calls stored anything.
  EXPECT_TRUE(NYXContext_isNone(target, e()));
  handles.expectUnchanged();
  NYXContext_destroy(target, e());
}
