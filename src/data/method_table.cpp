/*
 * Builds the run-time table of recognition methods by expanding the method list macro once per
 * row, and looks rows up by implementation name, tool name or end label. Each lookup walks the
 * table in order and returns the first match, or null.
 */
#include "data/method_table.hpp"

#include <cstring>

namespace zorb {
namespace lumivex {

// Each row takes bitsize from its type tag and display_name from the STRS constant it names; more
// rows than kRecognitionMethodsCount fail to compile.
const RecognitionMethodInfo kRecognitionMethods[kRecognitionMethodsCount] = {
#define LUMIVEX_METHOD_INFO(ident, impl_name, tool_name, T, FS, FSC, SFS, SSC, BEGIN, END, NAME) \
  {impl_name, tool_name, cnnrimpl::STRS::NAME, T::bitsize, FS, FSC, SFS, SSC, BEGIN, END},
    LUMIVEX_RECOGNITION_METHODS(LUMIVEX_METHOD_INFO)
#undef LUMIVEX_METHOD_INFO
};

namespace {
// Linear scan in table order; on duplicate keys the earlier row wins.
template <class Pred>
const RecognitionMethodInfo* findMethod(Pred pred) {
  for (const RecognitionMethodInfo& m : kRecognitionMethods)
    if (pred(m)) return &m;
  return nullptr;
}
}  // namespace

const RecognitionMethodInfo* findMethodByImplName(const std::string& impl_name) {
  return findMethod([&](const RecognitionMethodInfo& m) { return impl_name == m.impl_name; });
}

const RecognitionMethodInfo* findMethodByToolName(const std::string& tool_name) {
  return findMethod([&](const RecognitionMethodInfo& m) { return tool_name == m.tool_name; });
}

const RecognitionMethodInfo* findMethodByEndLabel(std::uint32_t end_label) {
  return findMethod([&](const RecognitionMethodInfo& m) { return end_label == m.end_label; });
}

}  // namespace lumivex
}  // namespace zorb
