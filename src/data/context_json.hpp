#pragma once
// JSON text form of a Context, through nlohmann json.
//
// Writer: maps in key order, arrays in order; an empty entry or element is {};
// values with no JSON form (matrices, pointers, shared pointers, blob bytes)
// are left out; integers keep their signedness, floats become doubles.
// Reader: objects and arrays become map and array nodes, integers inline
// longs (an unsigned value above 2^63 - 1 keeps its 64 bits), floating numbers
// inline doubles, strings string nodes, null an empty Context.
#include <string>

#include "data/context.hpp"

namespace nyx {
namespace data {

// Deepest nesting of objects and arrays that contextFromJson accepts.
constexpr int kMaxJsonNesting = 512;

std::string contextToJson(const context::v2::Context& ctx, int indent = -1, char indentChar = ' ',
                          bool ensureAscii = false);
context::v2::Context contextFromJson(const std::string& text);

}  // namespace data
}  // namespace nyx
