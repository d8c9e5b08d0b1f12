// Dynamic template indexes across the object interface: adding object and
// context templates, removal, size, capacity, concatenation, reading back,
// the format name, clearing and release.
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "capi/api_export.hpp"
#include "data/template.hpp"
#include "lumivex/dynamic_template_index.h"
#include "modules/recognition/resizable_template_index.hpp"
#include "recognition/template_impl.hpp"
#include "utils/functional_wrap_stream.hpp"
#include "utils/handle_registry.hpp"

using nyx::data::Template;
using nyx::modules::ResizableTemplateIndex;
using zorb::lumivex::apiException;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiRequire;
using zorb::lumivex::apiWrapNamed;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::HandleKind;
using zorb::lumivex::registeredHandleObject;
using zorb::lumivex::TemplateImpl;

namespace {

// Fourteen wrap codes, one per export and all distinct, so apiWrapNamed tags each failure with the
// export of this file that raised it.
constexpr std::uint32_t kAdd1 = 0xa58ccf82;
constexpr std::uint32_t kAdd2 = 0xa58ccf81;
constexpr std::uint32_t kAdd3 = 0xa58ccf89;
constexpr std::uint32_t kAdd4 = 0xa58cdf89;
constexpr std::uint32_t kRemove1 = 0xa58ccf80;
constexpr std::uint32_t kRemove2 = 0xa58ccf7f;
constexpr std::uint32_t kSize = 0xa58cff7e;
constexpr std::uint32_t kCapacity = 0xa58ccf7d;
constexpr std::uint32_t kConcatenate = 0xa58ccf7e;
constexpr std::uint32_t kAtByIndex = 0xa58ccf7c;
constexpr std::uint32_t kAtByUuid = 0xa58ccf7b;
constexpr std::uint32_t kGet = 0xa78ccf7c;
constexpr std::uint32_t kGetMethodName = 0xa58caf82;
constexpr std::uint32_t kClear = 0xa58caf8f;

// Handles are checked before anything is read or written: the index and
// context templates through the handle registry, object templates through the
// live apiObjects (utils/handle_registry.hpp, utils/api_handle.hpp).
ResizableTemplateIndex* indexOf(HDynamicTemplateIndex handle, const char* argument = "index") {
  // argument names the parameter in errors; concatenate passes "other" for its second index.
  return &registeredHandleObject<ResizableTemplateIndex>(handle, HandleKind::DynamicTemplateIndex, argument);
}
const Template& templateOf(HContextTemplate handle, const char* argument) {
  return registeredHandleObject<const Template>(handle, HandleKind::ContextTemplate, argument);
}
TemplateImpl& objectTemplateOf(void* handle, const char* argument) {
  // Object templates are checked as live apiObjects of kind "Template" rather than through the
  // handle registry.
  return apiHandleObject<TemplateImpl>(handle, argument, "Template");
}
// Handles here are bare Template pointers, which add_4 relies on when it reinterprets its handle
// array.
HContextTemplate handleOf(Template* t) { return reinterpret_cast<HContextTemplate>(t); }

// An object template as a context template: its saved form read back. A
// failure of the save itself is raised as it was stored.
Template convert(TemplateImpl& object_template) {
  std::stringstream bytes;
  // The adapter sends the object template's saved form into the stringstream, which then serves as
  // the input for loadTemplate.
  zorb::lumivex::FunctionalWrapOStream adapter(&bytes, zorb::lumivex::stringstreamWriteFunc);
  apiException* failure = nullptr;
  // save reports a failure through the out-parameter instead of throwing.
  object_template.save(adapter, &failure);
  if (failure != nullptr) {
    // The stored exception is owned here so it is freed, and a copy of it is thrown for
    // apiWrapNamed to report.
    const std::unique_ptr<apiException> owned(failure);
    throw apiException(*owned);
  }
  // Nothing has been read yet, so the whole saved form is read back from the start; the result is
  // copied out of the returned pointer.
  return *Template::loadTemplate(bytes);
}

void writeText(void* stream, lumivex_write_func write_func, const std::string& text) {
  // Writes exactly text.size() bytes, with no terminating zero.
  write_func(stream, text.data(), text.size());
}

}  // namespace

extern "C" {

void LUMIVEX_OBJ(DynamicTemplateIndex_add_1)(HDynamicTemplateIndex index, void* templ, const char* uuid,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "outException", kAdd1, [&] {
    ResizableTemplateIndex* target = indexOf(index);
    // The index handle is checked before the object template is converted; uuid is copied into a
    // string only after conversion.
    const Template converted = convert(objectTemplateOf(templ, "templ"));
    const std::string name(uuid);
    // The index receives the converted copy under the given uuid.
    target->add(converted, name);
  });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(HDynamicTemplateIndex index, void* const* templates,
                                             const char* const* uuids, uint64_t count,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "outException", kAdd2, [&] {
    ResizableTemplateIndex* target = indexOf(index);
    // With count 0 the arrays may be null; otherwise both must be given.
    if (count > 0) {
      apiRequire(templates, "templates");
      apiRequire(uuids, "uuids");
    }
    std::vector<Template> converted;
    std::vector<std::string> names;
    converted.reserve(count);
    names.reserve(count);
    // Every template is converted before add is called, so a failure at any position stops the
    // export with the index unchanged by this call.
    for (uint64_t i = 0; i < count; ++i) {
      converted.push_back(convert(objectTemplateOf(templates[i], "templates[i]")));
      names.emplace_back(uuids[i]);
    }
    // Templates and names go in as two parallel vectors of equal length.
    target->add(converted, names);
  });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(HDynamicTemplateIndex index, HContextTemplate templ, const char* uuid,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "outException", kAdd3, [&] {
    ResizableTemplateIndex* target = indexOf(index);
    // A context template goes in directly, with no save-and-load round trip.
    const Template& source = templateOf(templ, "templ");
    const std::string name(uuid);
    target->add(source, name);
  });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_add_4)(HDynamicTemplateIndex index, const HContextTemplate* templates,
                                             const char* const* uuids, uint64_t count,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "outException", kAdd4, [&] {
    ResizableTemplateIndex* target = indexOf(index);
    if (count > 0) {
      apiRequire(templates, "templates");
      apiRequire(uuids, "uuids");
    }
    // Every handle is checked first, so one bad handle at any position stops the export before the
    // index is touched.
    for (uint64_t i = 0; i < count; ++i) templateOf(templates[i], "templates[i]");
    // The handle array is read as an array of Template pointers, which holds because each handle
    // is the Template pointer itself.
    target->add(reinterpret_cast<const Template* const*>(templates), uuids, count);
  });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_remove_1)(HDynamicTemplateIndex index, const char* uuid,
                                                HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "outException", kRemove1, [&] {
    ResizableTemplateIndex* target = indexOf(index);
    const std::string name(uuid);
    target->remove(name);
  });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_remove_2)(HDynamicTemplateIndex index, const char* const* uuids,
                                                uint64_t count, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "outException", kRemove2, [&] {
    ResizableTemplateIndex* target = indexOf(index);
    // A null uuids array is allowed only with count 0.
    if (count > 0) apiRequire(uuids, "uuids");
    std::unordered_set<std::string> names;
    // Collecting into a set drops duplicates: uuids {"a", "b", "a"} give two names.
    for (uint64_t i = 0; i < count; ++i) names.emplace(uuids[i]);
    target->remove(names, nullptr);
  });
}

uint64_t LUMIVEX_OBJ(DynamicTemplateIndex_size)(HDynamicTemplateIndex index, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // Only the handle is checked; the count comes straight from the index, as does capacity below.
  return apiWrapNamed<uint64_t>(exception.get(), "outException", kSize, [&] { return indexOf(index)->size(); });
}

uint64_t LUMIVEX_OBJ(DynamicTemplateIndex_capacity)(HDynamicTemplateIndex index, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiWrapNamed<uint64_t>(exception.get(), "outException", kCapacity,
                                [&] { return indexOf(index)->capacity(); });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_concatenate)(HDynamicTemplateIndex index, HDynamicTemplateIndex other,
                                                   HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "outException", kConcatenate,
                     [&] {
                       ResizableTemplateIndex* target = indexOf(index);
                       // The target is resolved before other, so an invalid target is reported
                       // first; errors on the second handle name "other".
                       target->concatenate(*indexOf(other, "other"));
                     });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(HDynamicTemplateIndex index, uint64_t position, void* stream,
                                                   lumivex_write_func write_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "outException", kAtByIndex, [&] {
    // Unlike ContextTemplate_getMethodName, stream and write_func are checked here before the
    // index handle is.
    NYX_ASSERT(stream, 0xd3d44e52);
    NYX_ASSERT(write_func, 0x419bd3eb);
    // copyUuidAt gives a string of its own, written with its exact size.
    const std::string uuid = indexOf(index)->copyUuidAt(position);
    writeText(stream, write_func, uuid);
  });
}

HContextTemplate LUMIVEX_OBJ(DynamicTemplateIndex_at_by_uuid)(HDynamicTemplateIndex index, const char* uuid,
                                                              HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // uuid goes to the index as a raw C string; the returned Template pointer becomes the handle as
  // is.
  return apiWrapNamed<HContextTemplate>(exception.get(), "outException", kAtByUuid,
                                        [&] { return handleOf(indexOf(index)->at(uuid)); });
}

HContextTemplate LUMIVEX_OBJ(DynamicTemplateIndex_get)(HDynamicTemplateIndex index, uint64_t position,
                                                       HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // Same handle conversion as at_by_uuid, but the template is found by position.
  return apiWrapNamed<HContextTemplate>(exception.get(), "outException", kGet,
                                        [&] { return handleOf(indexOf(index)->get(position)); });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_getMethodName)(HDynamicTemplateIndex index, void* stream,
                                                     lumivex_write_func write_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "out_exception", kGetMethodName, [&] {
    NYX_ASSERT(stream, 0xd3d44e52);
    NYX_ASSERT(write_func, 0x419bd3eb);
    // The format name is written the same way as a uuid, with no terminator.
    const std::string name = indexOf(index)->getMethodName();
    writeText(stream, write_func, name);
  });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_clear)(HDynamicTemplateIndex index, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiWrapNamed<void>(exception.get(), "out_exception", kClear, [&] { indexOf(index)->clear(); });
}

void LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(HDynamicTemplateIndex index) {
  // NULL, a released index or any other address: nothing to do. Of two
  // releases of one index, one destroys it.
  if (!zorb::lumivex::takeHandle(index, HandleKind::DynamicTemplateIndex)) return;
  try {
    // Anything the index's destructor throws is swallowed so no exception leaves this C function.
    delete reinterpret_cast<ResizableTemplateIndex*>(index);
  } catch (...) {
  }
}

}  // extern "C"
