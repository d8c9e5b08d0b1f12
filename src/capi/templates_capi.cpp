// The exports of recognition templates and templates indexes: each forwards
// to one interface operation, which wraps with its own code. The three name
// and save exports are stream bodies.
#include "capi/api_export.hpp"
#include "lumivex/templates.h"
#include "recognition/template.hpp"
#include "recognition/templates_index.hpp"

using zorb::lumivex::apiForward;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::Template;
using zorb::lumivex::TemplatesIndex;

namespace {

constexpr std::uint32_t kTemplateGetMethodName = 0xf97e1f1b;
constexpr std::uint32_t kTemplateSave = 0x31644799;
constexpr std::uint32_t kIndexGetMethodName = 0xce9a7eea;

Template* templateOf(HTemplate handle) { return static_cast<Template*>(reinterpret_cast<apiObject*>(handle)); }

TemplatesIndex* indexOf(HTemplatesIndex handle) {
  return static_cast<TemplatesIndex*>(reinterpret_cast<apiObject*>(handle));
}

}  // namespace

extern "C" {

void LUMIVEX_OBJ(Template_getMethodName)(HTemplate templ, void* stream, lumivex_write_func write_func,
                                         HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kTemplateGetMethodName,
                     [&](zorb::stl_wraps::WrapOStream& out) { templateOf(templ)->getMethodName(out, exception.get()); });
}

void LUMIVEX_OBJ(Template_save)(HTemplate templ, void* stream, lumivex_write_func write_func,
                                HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kTemplateSave,
                     [&](zorb::stl_wraps::WrapOStream& out) { templateOf(templ)->save(out, exception.get()); });
}

void LUMIVEX_OBJ(TemplatesIndex_getMethodName)(HTemplatesIndex index, void* stream, lumivex_write_func write_func,
                                               HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kIndexGetMethodName,
                     [&](zorb::stl_wraps::WrapOStream& out) { indexOf(index)->getMethodName(out, exception.get()); });
}

uint64_t LUMIVEX_OBJ(TemplatesIndex_size)(HTemplatesIndex index, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<std::uint64_t>([&] { return indexOf(index)->size(exception.get()); });
}

HTemplate LUMIVEX_OBJ(TemplatesIndex_at)(HTemplatesIndex index, uint64_t position, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HTemplate>([&] {
    Template* templ = indexOf(index)->at(position, exception.get());
    return reinterpret_cast<HTemplate>(static_cast<apiObject*>(templ));
  });
}

void LUMIVEX_OBJ(TemplatesIndex_reserveSearchMemory)(HTemplatesIndex index, int64_t queries_count,
                                                     HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] { indexOf(index)->reserveSearchMemory(queries_count, exception.get()); });
}

}  // extern "C"
