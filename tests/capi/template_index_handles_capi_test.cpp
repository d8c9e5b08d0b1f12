// Handle and pointer checks of the dynamic-template-index and context-template
// exports and of the two dynamic-index creations of the service, through the
// public headers: a NULL, foreign or other-kind handle and a NULL required
// pointer give a coded error with the export's wrap code, return the failure
// value and change nothing.
#include <gtest/gtest.h>


#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capi_test_util.hpp"
#include "lumivex/api_object.h"
#include "lumivex/camera_calibrator.h"
#include "lumivex/context_template.h"
#include "lumivex/dynamic_template_index.h"
#include "lumivex/lumivex_service.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"
#include "support/block_templates.hpp"

using capi_test::suffix;
using lumivex_test::blockTemplateBytes;

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// Target of the write callback: each call is stored as one string, so the tests can check both the
// number of writes and their bytes.
struct Sink {
  std::vector<std::string> calls;
};
void sinkWrite(void* stream, const void* data, uint64_t size) {
  static_cast<Sink*>(stream)->calls.emplace_back(static_cast<const char*>(data), size);
}

// Source for the read callback: it copies the requested size from bytes at the current offset and
// advances the offset, so consecutive reads walk through the string.
struct Source {
  std::string bytes;
  std::size_t at = 0;
};
void sourceRead(void* stream, void* data, uint64_t size) {
  Source& s = *static_cast<Source*>(stream);
  std::memcpy(data, s.bytes.data() + s.at, size);
  s.at += size;
}

// What a bad handle is: NULL, an address that is no object of the library, a
// live object-interface object, a live object of the other registered kind.
enum class Bad { Null, Foreign, ApiObject, OtherKind };
// Every test loops over all four kinds, in this order.
const Bad kBadHandles[] = {Bad::Null, Bad::Foreign, Bad::ApiObject, Bad::OtherKind};
// Label for SCOPED_TRACE, so that a failing expectation names the bad handle.
const char* name(Bad b) {
  switch (b) {
    case Bad::Null:
      return "NULL";
    case Bad::Foreign:
      return "foreign";
    case Bad::ApiObject:
      return "object-interface object";
    case Bad::OtherKind:
      return "other registered kind";
  }
  return "";
}

// Expected message text up to the wrap-code suffix, which the tests add with suffix(). NULL and
// foreign handles each have a message of their own; a live object of the wrong kind, whether a
// plain apiObject or the other registered kind, gets the shared kind message naming the expected
// kind.
std::string handleMessage(Bad b, const std::string& argument, const std::string& kind) {
  switch (b) {
    case Bad::Null:
      return "Assertion '" + argument + "' failed (NULL " + kind + " handle), error code: 0x1c9e5a27.";
    case Bad::Foreign:
      return "Assertion 'apiObject::isLive(" + argument +
             ")' failed (not a live object of this library), error code: 0x6a4f0d39.";
    default:
      return "Assertion 'kind(" + argument + ") == " + kind +
             "' failed (a live handle of another kind), error code: 0x3b81c6e5.";
  }
}

// Uses the same three-way split as handleMessage: both wrong-kind cases share one code.
std::uint32_t handleCode(Bad b) {
  return b == Bad::Null ? 0x1c9e5a27u : b == Bad::Foreign ? 0x6a4f0d39u : 0x3b81c6e5u;
}

// Message for a NULL array argument whose element count is positive.
std::string requiredMessage(const std::string& argument) {
  return "Assertion '" + argument + "' failed (a required pointer is NULL), error code: 0x58d2f7a4.";
}

class TemplateIndexHandles : public ::testing::Test {
 protected:
  // Builds a service, a configuration context, one dynamic index and one context template loaded
  // from bytes, then adds the template under uuid "kept"; expectUnchanged checks exactly this
  // state.
  void SetUp() override {
    service = LUMIVEX_OBJ(LumivexService_constructor2)("conf", 0, nullptr, e());
    ASSERT_NE(service, nullptr) << e.message();
    config = NYXContext_create(context_error());
    ASSERT_NE(config, nullptr) << context_error.message();
    index = LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, config, e());
    ASSERT_NE(index, nullptr) << e.message();
    Source source{bytes};
    // The template is loaded from the fixture bytes through sourceRead, without a service.
    templ = LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&source, sourceRead, e());
    ASSERT_NE(templ, nullptr) << e.message();
    LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(index, templ, "kept", e());
    ASSERT_EQ(e.handle, nullptr) << e.message();
  }
  // Releases what SetUp made, the template first and the service last.
  void TearDown() override {
    LUMIVEX_OBJ(ContextTemplate_destructor)(templ);
    LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(index);
    NYXContext_destroy(config, context_error());
    LUMIVEX_OBJ(apiObject_destructor)(service);
  }

  // A bad handle in place of a dynamic template index / a context template.
  HDynamicTemplateIndex badIndex(Bad b) {
    // Foreign is the address of an int member, which is no library object; ApiObject is the live
    // service; OtherKind is the live context template.
    switch (b) {
      case Bad::Null:
        return nullptr;
      case Bad::Foreign:
        return reinterpret_cast<HDynamicTemplateIndex>(&not_an_object);
      case Bad::ApiObject:
        return reinterpret_cast<HDynamicTemplateIndex>(service);
      case Bad::OtherKind:
        return reinterpret_cast<HDynamicTemplateIndex>(templ);
    }
    return nullptr;
  }
  HContextTemplate badTemplate(Bad b) {
    // Mirrors badIndex, except that the other registered kind for a template argument is the live
    // index.
    return b == Bad::OtherKind ? reinterpret_cast<HContextTemplate>(index)
                               : reinterpret_cast<HContextTemplate>(badIndex(b));
  }

  // Nothing of the index, the template or the service changed.
  void expectUnchanged() {
    // Uses its own exception variable, so these checks do not replace the exception the test has
    // just read.
    ApiExc check;
    EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(index, check()), 1u) << check.message();
    Sink uuid;
    // The single entry still has uuid "kept", written in one callback.
    LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(index, 0, &uuid, sinkWrite, check());
    EXPECT_EQ(uuid.calls, std::vector<std::string>{"kept"});
    Sink saved;
    // Saving the template still yields exactly the bytes it was loaded from, in one write.
    LUMIVEX_OBJ(ContextTemplate_save)(templ, &saved, sinkWrite, check());
    EXPECT_EQ(saved.calls, std::vector<std::string>{bytes});
    // The service can still create an index from the same configuration.
    HDynamicTemplateIndex other = LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, config, check());
    EXPECT_NE(other, nullptr) << check.message();
    LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(other);
  }

  // Serialized context template, used by SetUp and by every extra load in the tests.
  const std::string bytes = blockTemplateBytes("1000_1", 7);
  // Its address serves as a handle that is no library object.
  int not_an_object = 0;
  ApiExc e;
  capi_test::ExceptionVar context_error;
  HLumivexService service = nullptr;
  HContext config = nullptr;
  HDynamicTemplateIndex index = nullptr;
  HContextTemplate templ = nullptr;
};

// One export with a bad handle in one argument: (result as a number).
struct Call {
  const char* export_name;
  std::uint32_t wrap_code;
  // Returns the export's result as a double, so that size, capacity and pointer results can all be
  // compared with 0.0; the lambdas for void exports return 0.0 themselves.
  std::function<double(HDynamicTemplateIndex, HApiException*)> run;
};

TEST_F(TemplateIndexHandles, EveryIndexExportRefusesABadIndexHandle) {
  Sink sink;
  HContextTemplate t = templ;
  const std::vector<Call> calls = {
      {"add_1", 0xa58ccf82,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         // The template argument is NULL as well, yet the expected message names index, so the
         // index handle is checked before the template.
         LUMIVEX_OBJ(DynamicTemplateIndex_add_1)(i, nullptr, "u", x);
         return 0.0;
       }},
      {"add_2", 0xa58ccf81,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(i, nullptr, nullptr, 0, x);
         return 0.0;
       }},
      {"add_3", 0xa58ccf89,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         // The template is the fixture's good one, so only the index handle can fail.
         LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(i, t, "u", x);
         return 0.0;
       }},
      {"add_4", 0xa58cdf89,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         const char* uuids[] = {"u"};
         LUMIVEX_OBJ(DynamicTemplateIndex_add_4)(i, &t, uuids, 1, x);
         return 0.0;
       }},
      {"remove_1", 0xa58ccf80,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         // With a good index, this call would remove "kept"; expectUnchanged shows that the entry
         // stays.
         LUMIVEX_OBJ(DynamicTemplateIndex_remove_1)(i, "kept", x);
         return 0.0;
       }},
      {"remove_2", 0xa58ccf7f,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         const char* uuids[] = {"kept"};
         LUMIVEX_OBJ(DynamicTemplateIndex_remove_2)(i, uuids, 1, x);
         return 0.0;
       }},
      {"size", 0xa58cff7e,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         return static_cast<double>(LUMIVEX_OBJ(DynamicTemplateIndex_size)(i, x));
       }},
      {"capacity", 0xa58ccf7d,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         return static_cast<double>(LUMIVEX_OBJ(DynamicTemplateIndex_capacity)(i, x));
       }},
      {"concatenate", 0xa58ccf7e,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         // Only the first argument is bad; the second is the fixture's good index.
         LUMIVEX_OBJ(DynamicTemplateIndex_concatenate)(i, index, x);
         return 0.0;
       }},
      {"at_by_index", 0xa58ccf7c,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(i, 0, &sink, sinkWrite, x);
         return 0.0;
       }},
      {"at_by_uuid", 0xa58ccf7b,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         return LUMIVEX_OBJ(DynamicTemplateIndex_at_by_uuid)(i, "kept", x) != nullptr ? 1.0 : 0.0;
       }},
      {"get", 0xa78ccf7c,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         return LUMIVEX_OBJ(DynamicTemplateIndex_get)(i, 0, x) != nullptr ? 1.0 : 0.0;
       }},
      {"getMethodName", 0xa58caf82,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         LUMIVEX_OBJ(DynamicTemplateIndex_getMethodName)(i, &sink, sinkWrite, x);
         return 0.0;
       }},
      {"clear", 0xa58caf8f,
       [&](HDynamicTemplateIndex i, HApiException* x) {
         LUMIVEX_OBJ(DynamicTemplateIndex_clear)(i, x);
         return 0.0;
       }},
  };
  for (const Call& c : calls) {
    for (Bad b : kBadHandles) {
      SCOPED_TRACE(std::string(c.export_name) + " with a " + name(b) + " index");
      // With a slot, each export returns 0 or NULL and reports the handle's code, plus the message
      // for argument index of kind DynamicTemplateIndex followed by the export's wrap code.
      EXPECT_EQ(c.run(badIndex(b), e()), 0.0);
      EXPECT_EQ(e.code(), handleCode(b));
      EXPECT_EQ(e.message(), handleMessage(b, "index", "DynamicTemplateIndex") + suffix(c.wrap_code));
      // Without a slot, the same call must still return the failure value.
      EXPECT_EQ(c.run(badIndex(b), nullptr), 0.0);
      // No write callback fires on a failed call.
      EXPECT_TRUE(sink.calls.empty());
      // Also covers remove_1, remove_2, clear and concatenate: none of them touched the fixture
      // index.
      expectUnchanged();
    }
  }
}

TEST_F(TemplateIndexHandles, SecondHandlesAndArraysAreCheckedBeforeTheIndexChanges) {
  HContextTemplate good = templ;
  struct Case {
    const char* what;
    std::uint32_t wrap_code;
    std::uint32_t code;
    std::string message;
    std::function<void(HApiException*)> run;
  };
  std::vector<Case> cases;
  for (Bad b : kBadHandles) {
    HContextTemplate bad = badTemplate(b);
    // For a template argument, the message names templ and the kind ContextTemplate; the add_4
    // case below names templates[i] instead.
    cases.push_back({"add_3 templ", 0xa58ccf89, handleCode(b), handleMessage(b, "templ", "ContextTemplate"),
                     [=](HApiException* x) { LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(index, bad, "u", x); }});
    // The first element is good: nothing is added all the same.
    cases.push_back({"add_4 element", 0xa58cdf89, handleCode(b), handleMessage(b, "templates[i]", "ContextTemplate"),
                     [=](HApiException* x) {
                       // A good element comes before the bad one, yet the index stays at one
                       // entry, so the whole array is checked before anything is inserted.
                       const HContextTemplate list[] = {good, bad};
                       const char* uuids[] = {"u1", "u2"};
                       LUMIVEX_OBJ(DynamicTemplateIndex_add_4)(index, list, uuids, 2, x);
                     }});
    HDynamicTemplateIndex other = badIndex(b);
    // The bad handle is concatenate's second argument; the receiving index is the good fixture
    // index.
    cases.push_back({"concatenate other", 0xa58ccf7e, handleCode(b), handleMessage(b, "other", "DynamicTemplateIndex"),
                     [=](HApiException* x) { LUMIVEX_OBJ(DynamicTemplateIndex_concatenate)(index, other, x); }});
  }
  // Object templates are object-interface handles.
  void* service_object = service;
  // add_1 and add_2 take object-interface templates, so the expected kind is Template; a NULL one
  // gets the NULL message and code.
  cases.push_back({"add_1 NULL templ", 0xa58ccf82, 0x1c9e5a27, handleMessage(Bad::Null, "templ", "Template"),
                   [=](HApiException* x) { LUMIVEX_OBJ(DynamicTemplateIndex_add_1)(index, nullptr, "u", x); }});
  // The live service is an apiObject but not a Template, so it gets the wrong-kind code; passing
  // Bad::ApiObject selects the kind-message form.
  cases.push_back({"add_1 other templ", 0xa58ccf82, 0x3b81c6e5, handleMessage(Bad::ApiObject, "templ", "Template"),
                   [=](HApiException* x) { LUMIVEX_OBJ(DynamicTemplateIndex_add_1)(index, service_object, "u", x); }});
  cases.push_back({"add_2 element", 0xa58ccf81, 0x3b81c6e5, handleMessage(Bad::ApiObject, "templates[i]", "Template"),
                   [=](HApiException* x) {
                     void* const list[] = {service_object};
                     const char* uuids[] = {"u"};
                     LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(index, list, uuids, 1, x);
                   }});
  // A NULL element inside a non-NULL array gets the NULL-handle message with argument
  // templates[i].
  cases.push_back({"add_2 NULL element", 0xa58ccf81, 0x1c9e5a27,
                   handleMessage(Bad::Null, "templates[i]", "Template"), [=](HApiException* x) {
                     void* const list[] = {nullptr};
                     const char* uuids[] = {"u"};
                     LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(index, list, uuids, 1, x);
                   }});
  // Arrays with a positive count.
  const char* one_uuid[] = {"u"};
  void* const one_object[] = {service_object};
  // NULL arrays with a count of 1 are required pointers, so they report the required-pointer code
  // rather than a handle code.
  cases.push_back({"add_2 templates", 0xa58ccf81, 0x58d2f7a4, requiredMessage("templates"), [=](HApiException* x) {
                     LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(index, nullptr, one_uuid, 1, x);
                   }});
  cases.push_back({"add_2 uuids", 0xa58ccf81, 0x58d2f7a4, requiredMessage("uuids"), [=](HApiException* x) {
                     LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(index, one_object, nullptr, 1, x);
                   }});
  cases.push_back({"add_4 templates", 0xa58cdf89, 0x58d2f7a4, requiredMessage("templates"), [=](HApiException* x) {
                     LUMIVEX_OBJ(DynamicTemplateIndex_add_4)(index, nullptr, one_uuid, 1, x);
                   }});
  cases.push_back({"add_4 uuids", 0xa58cdf89, 0x58d2f7a4, requiredMessage("uuids"), [=](HApiException* x) {
                     LUMIVEX_OBJ(DynamicTemplateIndex_add_4)(index, &good, nullptr, 1, x);
                   }});
  // remove_2 with a count of 2 and no uuids array.
  cases.push_back({"remove_2 uuids", 0xa58ccf7f, 0x58d2f7a4, requiredMessage("uuids"), [=](HApiException* x) {
                     LUMIVEX_OBJ(DynamicTemplateIndex_remove_2)(index, nullptr, 2, x);
                   }});
  // Each case runs first with a slot and then without one, after which the fixture state must be
  // intact.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run(e());
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message + suffix(c.wrap_code));
    c.run(nullptr);
    expectUnchanged();
  }
  // With no elements the arrays are not needed.
  LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(index, nullptr, nullptr, 0, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  LUMIVEX_OBJ(DynamicTemplateIndex_add_4)(index, nullptr, nullptr, 0, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  LUMIVEX_OBJ(DynamicTemplateIndex_remove_2)(index, nullptr, 0, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  expectUnchanged();
}

TEST_F(TemplateIndexHandles, ContextTemplateExportsRefuseABadTemplateHandle) {
  Sink sink;
  // Reuses Call: each lambda casts the handle back to HContextTemplate, because run is typed for
  // an index.
  const std::vector<Call> calls = {
      {"getMethodName", 0xa58cdf82,
       [&](HDynamicTemplateIndex t, HApiException* x) {
         LUMIVEX_OBJ(ContextTemplate_getMethodName)(reinterpret_cast<HContextTemplate>(t), &sink, sinkWrite, x);
         return 0.0;
       }},
      {"save", 0xa52cdf82,
       [&](HDynamicTemplateIndex t, HApiException* x) {
         LUMIVEX_OBJ(ContextTemplate_save)(reinterpret_cast<HContextTemplate>(t), &sink, sinkWrite, x);
         return 0.0;
       }},
      {"size", 0xa69cdf82,
       [&](HDynamicTemplateIndex t, HApiException* x) {
         return static_cast<double>(LUMIVEX_OBJ(ContextTemplate_size)(reinterpret_cast<HContextTemplate>(t), x));
       }},
  };
  for (const Call& c : calls) {
    for (Bad b : kBadHandles) {
      SCOPED_TRACE(std::string(c.export_name) + " with a " + name(b) + " template");
      // badTemplate yields the index for OtherKind; the cast only serves to fit Call's signature.
      const auto bad = reinterpret_cast<HDynamicTemplateIndex>(badTemplate(b));
      EXPECT_EQ(c.run(bad, e()), 0.0);
      EXPECT_EQ(e.code(), handleCode(b));
      // The messages name argument templ and kind ContextTemplate, followed by each export's wrap
      // code.
      EXPECT_EQ(e.message(), handleMessage(b, "templ", "ContextTemplate") + suffix(c.wrap_code));
      EXPECT_EQ(c.run(bad, nullptr), 0.0);
      EXPECT_TRUE(sink.calls.empty());
      expectUnchanged();
    }
  }
}

TEST_F(TemplateIndexHandles, DestructorsReleaseOnlyTheirOwnLiveKind) {
  for (Bad b : kBadHandles) {
    SCOPED_TRACE(name(b));
    // A destructor given NULL, a foreign address, the service or an object of the other kind
    // releases nothing: the template, the index and the service all keep working.
    LUMIVEX_OBJ(ContextTemplate_destructor)(badTemplate(b));
    LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(badIndex(b));
    expectUnchanged();
  }
  // A second release of one template does nothing.
  Source source{bytes};
  HContextTemplate extra = LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&source, sourceRead, e());
  ASSERT_NE(extra, nullptr);
  // The first release destroys extra; the second finds no live template and returns.
  LUMIVEX_OBJ(ContextTemplate_destructor)(extra);
  LUMIVEX_OBJ(ContextTemplate_destructor)(extra);
  HDynamicTemplateIndex other = LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, config, e());
  ASSERT_NE(other, nullptr);
  // The same double release is done for an index made by the service.
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(other);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(other);
  expectUnchanged();
}

TEST_F(TemplateIndexHandles, TheServiceCreationsCheckTheServiceTemplatesAndConfiguration) {
  // An object-interface object of another kind: an exception object.
  ApiExc other_kind;
  // A NULL template makes size fail, which yields a live exception object: a library object whose
  // kind is not a service.
  LUMIVEX_OBJ(ContextTemplate_size)(nullptr, other_kind());
  ASSERT_NE(other_kind.handle, nullptr);
  const auto exception_object = reinterpret_cast<HLumivexService>(other_kind.handle);
  HContextTemplate good = templ;
  // The first element is good and the second is the live index, so the element check must reach
  // index 1.
  const HContextTemplate wrong_element[] = {good, reinterpret_cast<HContextTemplate>(index)};
  const char* uuids[] = {"a", "b"};
  struct Case {
    const char* what;
    std::uint32_t wrap_code;
    std::uint32_t code;
    std::string message;  // empty: only the code and the suffix are pinned
    std::function<HDynamicTemplateIndex(HApiException*)> run;
  };
  const std::vector<Case> cases = {
      {"_2 NULL service", 0xdcf87638, 0x1c9e5a27, handleMessage(Bad::Null, "service", "LumivexService"),
       [&](HApiException* x) { return LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(nullptr, config, x); }},
      {"_2 other-kind service", 0xdcf87638, 0x3b81c6e5, handleMessage(Bad::ApiObject, "service", "LumivexService"),
       [&](HApiException* x) {
         return LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(exception_object, config, x);
       }},
      {"_2 NULL configuration", 0xdcf87638, 0x7c3e91a5, "",
       [&](HApiException* x) { return LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, nullptr, x); }},
      {"_1 NULL configuration", 0xdcf87630, 0x7c3e91a5, "",
       [&](HApiException* x) {
         // Both forms report a NULL configuration with the same code; the message text before the
         // suffix is left unchecked.
         return LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_1)(service, &good, uuids, 1, nullptr, x);
       }},
      {"_1 NULL service", 0xdcf87630, 0x1c9e5a27, handleMessage(Bad::Null, "service", "LumivexService"),
       [&](HApiException* x) {
         return LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_1)(nullptr, &good, uuids, 1, config, x);
       }},
      {"_1 NULL templates", 0xdcf87630, 0x58d2f7a4, requiredMessage("templates"),
       [&](HApiException* x) {
         return LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_1)(service, nullptr, uuids, 1, config, x);
       }},
      {"_1 NULL uuids", 0xdcf87630, 0x58d2f7a4, requiredMessage("uuids"),
       [&](HApiException* x) {
         return LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_1)(service, &good, nullptr, 1, config, x);
       }},
      {"_1 other-kind element", 0xdcf87630, 0x3b81c6e5,
       handleMessage(Bad::OtherKind, "templates[i]", "ContextTemplate"),
       [&](HApiException* x) {
         // The count of 2 ensures the second, wrong-kind element is checked.
         return LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_1)(service, wrong_element, uuids, 2, config, x);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each bad creation returns NULL and must leave an exception.
    EXPECT_EQ(c.run(e()), nullptr);
    ASSERT_NE(e.handle, nullptr);
    EXPECT_EQ(e.code(), c.code);
    const std::string end = suffix(c.wrap_code);
    // An empty expected message pins only the code and the trailing wrap-code suffix.
    if (c.message.empty()) {
      ASSERT_GE(e.message().size(), end.size());
      EXPECT_EQ(e.message().substr(e.message().size() - end.size()), end);
    } else {
      EXPECT_EQ(e.message(), c.message + end);
    }
    // Without a slot, the creation still returns NULL.
    EXPECT_EQ(c.run(nullptr), nullptr);
    expectUnchanged();
  }
  // The good form of each still creates an index.
  HDynamicTemplateIndex made = LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_1)(service, &good, uuids, 1,
                                                                                       config, e());
  ASSERT_NE(made, nullptr) << e.message();
  // The created index holds the single template passed, under uuid "a".
  EXPECT_EQ(LUMIVEX_OBJ(DynamicTemplateIndex_size)(made, e()), 1u);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(made);
}

}  // namespace

namespace {

// A new Context {"unit_type": "MATCHER_MODULE"}.
HContext matcherConfig() {
  // The caller owns the returned context and destroys it with NYXContext_destroy; unit_type is
  // inserted by key before the string is put into it.
  capi_test::ExceptionVar eh;
  HContext config = NYXContext_create(eh());
  NYXContext_putStr(NYXContext_getOrInsertByKey(config, "unit_type", eh()), "MATCHER_MODULE", eh());
  return config;
}

}  // namespace

// Two threads releasing one handle at once (the caller's fault) destroy it
// once: one release takes the handle out of its registry, the other finds it
// gone and does nothing. Each kind of release function, many rounds.
TEST_F(TemplateIndexHandles, TwoReleasesOfOneHandleDestroyItOnce) {
  // Configuration for the processing blocks; it is destroyed after all the rounds.
  HContext matcher = matcherConfig();
  struct Kind {
    const char* name;
    std::function<void*()> make;
    std::function<void(void*)> release;
  } kinds[] = {
      {"ContextTemplate",
       [&] {
         Source source{bytes};
         return static_cast<void*>(LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&source, sourceRead, e()));
       },
       [](void* h) { LUMIVEX_OBJ(ContextTemplate_destructor)(static_cast<HContextTemplate>(h)); }},
      {"DynamicTemplateIndex",
       [&] {
         return static_cast<void*>(LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, config, e()));
       },
       [](void* h) { LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(static_cast<HDynamicTemplateIndex>(h)); }},
      {"camera calibrator (apiObject)",
       [&] {
         return static_cast<void*>(LUMIVEX_OBJ(LumivexService_createCameraCalibrator)(service, e()));
       },
       [](void* h) { LUMIVEX_OBJ(apiObject_destructor)(h); }},
      {"ProcessingBlock",
       [&] {
         return static_cast<void*>(
             LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, matcher, e()));
       },
       [](void* h) { NYXProcessingBlock_destroyBlock(static_cast<HPBlock>(h), nullptr); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // 200 rounds per kind give the two releases many chances to overlap.
    for (int round = 0; round < 200; ++round) {
      void* handle = kind.make();
      ASSERT_NE(handle, nullptr);
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      // Each thread announces itself and spins until go is set, so both releases start at nearly
      // the same moment.
      auto release = [&] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        kind.release(handle);
      };
      std::thread first(release), second(release);
      // Waits until both threads are spinning before setting go.
      while (ready.load() != 2) {
      }
      go = true;
      first.join();
      second.join();
      // Released: a third release is a no-op too.
      kind.release(handle);
    }
  }
  capi_test::ExceptionVar eh;
  NYXContext_destroy(matcher, eh());
  // The fixture's objects survived every race.
  expectUnchanged();
}

// A dynamic template index stored in a Context is searched while it lives; a
// released one is refused when it is stored and when a block reads it.
TEST_F(TemplateIndexHandles, AReleasedIndexIsNeitherStoredNorSearched) {
  HContext matcher_config = matcherConfig();
  // A matcher processing block built from the MATCHER_MODULE configuration.
  HPBlock matcher = LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, matcher_config, e());
  ASSERT_NE(matcher, nullptr) << e.message();
  // A second index holding the fixture's template; released below.
  HDynamicTemplateIndex released = LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, config, e());
  ASSERT_NE(released, nullptr) << e.message();
  LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(released, templ, "only", e());
  ASSERT_EQ(e.handle, nullptr) << e.message();

  capi_test::ExceptionVar eh;
  HContext request = NYXContext_create(eh());
  // The request context holds the index under template_index and the fixture template under
  // queries.
  NYXContext_putDynamicTemplateIndex(NYXContext_getOrInsertByKey(request, "template_index", eh()), released, eh());
  ASSERT_FALSE(eh.failed()) << eh.message();
  NYXContext_putContextTemplate(NYXContext_getOrInsertByKey(request, "queries", eh()), templ, eh());
  ASSERT_FALSE(eh.failed()) << eh.message();
  // While the index is live, the block searches it and writes one result for the one query.
  NYXProcessingBlock_processContext(matcher, request, eh());
  ASSERT_FALSE(eh.failed()) << eh.message();
  HContext results = NYXContext_getByKey(request, "results", eh());
  EXPECT_EQ(NYXContext_getLength(results, eh()), 1u);

  // After this release, the request context still holds the old handle.
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(released);
  // Processing again reads the stored handle, which is no longer live, and fails.
  NYXProcessingBlock_processContext(matcher, request, eh());
  // The error carries the export's wrap code; the handle's code is in its text.
  EXPECT_EQ(eh.code(), 0x9398017au);
  // The message is the foreign-handle text for argument template_index, because a released handle
  // is no longer a live library object.
  EXPECT_EQ(eh.message(), handleMessage(Bad::Foreign, "template_index", "DynamicTemplateIndex") + suffix(0x9398017a));

  HContext other = NYXContext_create(eh());
  // Storing the released handle in a fresh context is refused with the put export's wrap code, and
  // the context stays none.
  NYXContext_putDynamicTemplateIndex(other, released, eh());
  EXPECT_EQ(eh.code(), 0x4f551e44u);
  EXPECT_EQ(eh.message(), handleMessage(Bad::Foreign, "index", "DynamicTemplateIndex") + suffix(0x4f551e44));
  EXPECT_TRUE(NYXContext_isNone(other, eh()));

  // Releases everything made here; the fixture state must still be intact afterwards.
  NYXContext_destroy(other, eh());
  NYXContext_destroy(request, eh());
  NYXContext_destroy(matcher_config, eh());
  NYXProcessingBlock_destroyBlock(matcher, eh());
  expectUnchanged();
}
