#include "recognition/recognition_methods.hpp"

namespace zorb {
namespace lumivex {

// The template type of every method, made once here (the header declares them
// extern).
#define LUMIVEX_DEFINE_METHOD_TYPE(ident, impl_name, tool_name, T, FS, FSC, SFS, SSC, BEGIN, END, NAME) \
  template class BufferedTemplate<T, FS, FSC, SFS, SSC, BEGIN, END, cnnrimpl::STRS::NAME>;
LUMIVEX_RECOGNITION_METHODS(LUMIVEX_DEFINE_METHOD_TYPE)
#undef LUMIVEX_DEFINE_METHOD_TYPE

}  // namespace lumivex
}  // namespace zorb
