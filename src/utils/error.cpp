#include "utils/error.hpp"

namespace nyx {
namespace utils {
namespace rassert {

// Anchors the vtable in one translation unit.
Error::~Error() = default;

}  // namespace rassert
}  // namespace utils
}  // namespace nyx
