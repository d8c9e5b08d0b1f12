// The exports of recognition templates and templates indexes: each forwards
// to one interface operation, which wraps with its own code. The three name
// and save exports are stream bodies.
#include "capi/api_export.hpp"
#include "lumivex/templates.h"
#include "recognition/template.hpp"
#include "recognition/templates_index.hpp"

using zorb::lumivex::apiForwardChecked;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::Template;
using zorb::lumivex::TemplatesIndex;
namespace template_wrap = zorb::lumivex::template_wrap;
namespace index_wrap = zorb::lumivex::templates_index_wrap;

namespace {

// Both lookups pass the export's parameter name and type name, so a bad handle is reported under
// those labels.
Template& templateOf(HTemplate handle) { return apiHandleObject<Template>(handle, "templ", "Template"); }

TemplatesIndex& indexOf(HTemplatesIndex handle) {
  return apiHandleObject<TemplatesIndex>(handle, "index", "TemplatesIndex");
}

}  // namespace

extern "C" {

void LUMIVEX_OBJ(Template_getMethodName)(HTemplate templ, void* stream, lumivex_write_func write_func,
                                         HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The handle is resolved inside the stream body, so a bad handle fails within apiStreamOut under
  // kGetMethodName, after apiStreamOut has been entered.
  apiStreamOut<void>(stream, write_func, exception.get(), template_wrap::kGetMethodName,
                     [&](zorb::stl_wraps::WrapOStream& out) { templateOf(templ).getMethodName(out, exception.get()); });
}

void LUMIVEX_OBJ(Template_save)(HTemplate templ, void* stream, lumivex_write_func write_func,
                                HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // This has the same shape as getMethodName: save writes into the WrapOStream that apiStreamOut
  // passes to the lambda.
  apiStreamOut<void>(stream, write_func, exception.get(), template_wrap::kSave,
                     [&](zorb::stl_wraps::WrapOStream& out) { templateOf(templ).save(out, exception.get()); });
}

// The index variant mirrors Template_getMethodName, with its own wrap code from index_wrap.
void LUMIVEX_OBJ(TemplatesIndex_getMethodName)(HTemplatesIndex index, void* stream, lumivex_write_func write_func,
                                               HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), index_wrap::kGetMethodName,
                     [&](zorb::stl_wraps::WrapOStream& out) { indexOf(index).getMethodName(out, exception.get()); });
}

uint64_t LUMIVEX_OBJ(TemplatesIndex_size)(HTemplatesIndex index, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  TemplatesIndex* i = nullptr;
  // apiForwardChecked takes two steps: the first resolves the handle into i and the second runs
  // the operation through i, so the second relies on the first having set i.
  return apiForwardChecked<std::uint64_t>(
      exception.get(), index_wrap::kSize, [&] { i = &indexOf(index); }, [&] { return i->size(exception.get()); });
}

HTemplate LUMIVEX_OBJ(TemplatesIndex_at)(HTemplatesIndex index, uint64_t position, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  TemplatesIndex* i = nullptr;
  return apiForwardChecked<HTemplate>(
      exception.get(), index_wrap::kAt, [&] { i = &indexOf(index); },
      [&] {
        // The Template pointer is cast to apiObject* before the reinterpret_cast. The handle then
        // carries the apiObject base address rather than the Template address, and the two can
        // differ when a class has more than one base.
        Template* templ = i->at(position, exception.get());
        return reinterpret_cast<HTemplate>(static_cast<apiObject*>(templ));
      });
}

void LUMIVEX_OBJ(TemplatesIndex_reserveSearchMemory)(HTemplatesIndex index, int64_t queries_count,
                                                     HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  TemplatesIndex* i = nullptr;
  // queries_count goes to the index as given, negative values included; only the handle is checked
  // here.
  apiForwardChecked<void>(
      exception.get(), index_wrap::kReserveSearchMemory, [&] { i = &indexOf(index); },
      [&] { i->reserveSearchMemory(queries_count, exception.get()); });
}

}  // extern "C"
