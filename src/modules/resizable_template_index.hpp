#pragma once
// The dynamic template index. A Context holds a raw pointer to one as an inline
// value: it stores, copies and compares the address and never owns the index.

namespace nyx {
namespace modules {

class ResizableTemplateIndex;

}  // namespace modules
}  // namespace nyx
