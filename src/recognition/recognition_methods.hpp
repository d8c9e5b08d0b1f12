#pragma once
// The per-method template types, generated from the method table
// (method_table.hpp), and helpers that dispatch on a method at run time.
//
//   zorb::lumivex::methods::method9v300   BufferedTemplate of "method9v300"
//   visitRecognitionMethod(end_label, f)   calls f(MethodTag<M>{}) for the method
//                                          with that END_LABEL
//   forEachRecognitionMethod(f)            calls f(MethodTag<M>{}) for all 32,
//                                          in table order

#include <cstdint>
#include <utility>

#include "data/method_table.hpp"
#include "recognition/buffered_template.hpp"

namespace zorb {
namespace lumivex {
namespace methods {

#define LUMIVEX_DECLARE_METHOD_TYPE(ident, impl_name, tool_name, T, FS, FSC, SFS, SSC, BEGIN, END, NAME) \
  using ident = BufferedTemplate<T, FS, FSC, SFS, SSC, BEGIN, END, cnnrimpl::STRS::NAME>;
LUMIVEX_RECOGNITION_METHODS(LUMIVEX_DECLARE_METHOD_TYPE)
#undef LUMIVEX_DECLARE_METHOD_TYPE

}  // namespace methods

template <class M>
struct MethodTag {
  using type = M;
};

template <class F>
void forEachRecognitionMethod(F&& f) {
#define LUMIVEX_VISIT_METHOD(ident, ...) f(MethodTag<methods::ident>{});
  LUMIVEX_RECOGNITION_METHODS(LUMIVEX_VISIT_METHOD)
#undef LUMIVEX_VISIT_METHOD
}

// Returns false (and calls nothing) when no method has that END_LABEL.
template <class F>
bool visitRecognitionMethod(std::uint32_t end_label, F&& f) {
  bool found = false;
  forEachRecognitionMethod([&](auto tag) {
    using M = typename decltype(tag)::type;
    if (!found && M::END_LABEL == end_label) {
      found = true;
      f(tag);
    }
  });
  return found;
}

#define LUMIVEX_EXTERN_METHOD_TYPE(ident, impl_name, tool_name, T, FS, FSC, SFS, SSC, BEGIN, END, NAME) \
  extern template class BufferedTemplate<T, FS, FSC, SFS, SSC, BEGIN, END, cnnrimpl::STRS::NAME>;
LUMIVEX_RECOGNITION_METHODS(LUMIVEX_EXTERN_METHOD_TYPE)
#undef LUMIVEX_EXTERN_METHOD_TYPE

}  // namespace lumivex
}  // namespace zorb
