#include "modules/input_adapter.hpp"

namespace nyx {
namespace modules {

InputAdapter::~InputAdapter() = default;

}  // namespace modules
}  // namespace nyx
