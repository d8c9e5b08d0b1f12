/*
 * Implements the out-of-line behaviour of the Context node classes: the ContextBase defaults,
 * which either throw with fixed messages or hand back empty iterator handles, and the map and
 * array overrides, which delegate to std::map and std::vector. Every iterator result is a handle
 * built around a newly allocated concrete iterator: MapIterator or KvIterator over a std::map
 * iterator, or VectorIterator over a raw Context pointer. The erase overloads recover that
 * concrete iterator through dynamic_cast. They then check that it belongs to this node's own
 * container before changing anything, and throw std::invalid_argument if it does not. Maps check a
 * position by looking its key up again; arrays check it by pointer range.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "data/context.hpp"

namespace nyx {
namespace data {
namespace context {
namespace v2 {

namespace {

// Marked [[noreturn]] so that the defaults below, which must return a value, can end with the
// throw alone.
[[noreturn]] void throwRuntime(const std::string& text) { throw std::runtime_error(text); }
[[noreturn]] void throwForeignIterator() {
  throw std::invalid_argument("erase(): the iterator does not belong to the called Context");
}

constexpr const char kEraseNotValid[] = "erase() is not valid for the called Context";
constexpr const char kEraseRangeNotValid[] = "erase() is not valid for for the called Context";

using MapIterator = Context::ValueIterator<Context::MapType, false>;
using MapConstIterator = Context::ValueIterator<Context::MapType, true>;
using VectorIterator = Context::ValueIterator<Context::VectorType, false>;
using VectorConstIterator = Context::ValueIterator<Context::VectorType, true>;
using KvIterator = Context::KeyValueIterator<false>;
using KvConstIterator = Context::KeyValueIterator<true>;

}  // namespace

// --- ContextBase defaults ------------------------------------------------------

Context::ContextBase::~ContextBase() = default;

// Maps and arrays keep this all-bits-set hash and a null data(); only AnyContextBase overrides
// both.
std::uint64_t Context::ContextBase::typeHash() const { return ~std::uint64_t{0}; }
void* Context::ContextBase::data() { return nullptr; }

// The defaults forward to getItem, so a family that overrides only getItem answers both forms;
// MapContextBase overrides the non-const key form to insert instead.
Context& Context::ContextBase::operator[](const std::string& key) { return getItem(key); }
Context& Context::ContextBase::operator[](std::int64_t index) { return getItem(index); }
const Context& Context::ContextBase::operator[](const std::string& key) const {
  return getItem(key);
}
const Context& Context::ContextBase::operator[](std::int64_t index) const {
  return getItem(index);
}

// The non-const and const defaults word their runtime_error messages differently; both include the
// key or index.
Context& Context::ContextBase::getItem(const std::string& key) { throwRuntime("no item: " + key); }
Context& Context::ContextBase::getItem(std::int64_t index) {
  throwRuntime("no index: " + std::to_string(index));
}
const Context& Context::ContextBase::getItem(const std::string& key) const {
  throwRuntime("Context has no item " + key);
}
const Context& Context::ContextBase::getItem(std::int64_t index) const {
  throwRuntime("Context has no index " + std::to_string(index));
}

// Only VectorContextBase overrides push_back and reserve, so maps and typed values throw here.
void Context::ContextBase::push_back(const Context&) {
  throwRuntime("push_back() is not applicable for the called Context");
}
void Context::ContextBase::push_back(Context&&) {
  throwRuntime("push_back() is not applicable for the called Context");
}
void Context::ContextBase::reserve(std::size_t) {
  throwRuntime("reserve() is not applicable for the called Context");
}
// Only MapContextBase overrides contains and count.
bool Context::ContextBase::contains(const std::string&) const {
  throwRuntime("contains() is not applicable for the called Context");
}
std::size_t Context::ContextBase::count(const std::string&) const {
  throwRuntime("count() is not applicable for the called Context");
}

// Value iteration and find yield default-constructed handles instead of throwing, unlike the
// key-value iterators below.
Context::ValueContextIterator<false> Context::ContextBase::begin() { return {}; }
Context::ValueContextIterator<false> Context::ContextBase::end() { return {}; }
Context::ValueContextIterator<true> Context::ContextBase::cbegin() const { return {}; }
Context::ValueContextIterator<true> Context::ContextBase::cend() const { return {}; }
Context::ValueContextIterator<false> Context::ContextBase::find(const std::string&) { return {}; }
Context::ValueContextIterator<true> Context::ContextBase::find(const std::string&) const {
  return {};
}

// Only MapContextBase overrides the key-value iterators, so arrays and typed values throw.
Context::KeyValueContextIterator<false> Context::ContextBase::kvbegin() {
  throwRuntime("kvbegin() is not applicable for the called Context");
}
Context::KeyValueContextIterator<false> Context::ContextBase::kvend() {
  throwRuntime("kvend() is not applicable for the called Context");
}
Context::KeyValueContextIterator<true> Context::ContextBase::kvcbegin() const {
  throwRuntime("kvcbegin() is not applicable for the called Context");
}
Context::KeyValueContextIterator<true> Context::ContextBase::kvcend() const {
  throwRuntime("kvcend() is not applicable for the called Context");
}
Context::KeyValueContextIterator<false> Context::ContextBase::kvfind(const std::string&) {
  throwRuntime("kvfind() is not applicable for the called Context");
}
Context::KeyValueContextIterator<true> Context::ContextBase::kvcfind(const std::string&) const {
  throwRuntime("kvcfind() is not applicable for the called Context");
}

// VectorContextBase overrides only the two value-iterator erases, so key-value erase and
// erase(key) still throw for arrays.
Context::ValueContextIterator<false> Context::ContextBase::erase(
    const ValueContextIterator<false>&) {
  throwRuntime(kEraseNotValid);
}
Context::ValueContextIterator<false> Context::ContextBase::erase(
    const ValueContextIterator<false>&, const ValueContextIterator<false>&) {
  throwRuntime(kEraseRangeNotValid);
}
Context::KeyValueContextIterator<false> Context::ContextBase::erase(
    const KeyValueContextIterator<false>&) {
  throwRuntime(kEraseNotValid);
}
Context::KeyValueContextIterator<false> Context::ContextBase::erase(
    const KeyValueContextIterator<false>&, const KeyValueContextIterator<false>&) {
  throwRuntime(kEraseRangeNotValid);
}
std::size_t Context::ContextBase::erase(const std::string&) { throwRuntime(kEraseNotValid); }

// AnyContextBase overrides this to return its describing Context when T derives from Context.
Context* Context::ContextBase::blob() { return nullptr; }

// --- MapContextBase --------------------------------------------------------------


std::size_t Context::MapContextBase::size() const { return map.size(); }

// The non-const form inserts an empty Context for an absent key (std::map::operator[]); the const
// form and both getItem overloads use at() and throw std::out_of_range instead.
Context& Context::MapContextBase::operator[](const std::string& key) { return map[key]; }
const Context& Context::MapContextBase::operator[](const std::string& key) const {
  return map.at(key);
}
Context& Context::MapContextBase::getItem(const std::string& key) { return map.at(key); }
const Context& Context::MapContextBase::getItem(const std::string& key) const {
  return map.at(key);
}


bool Context::MapContextBase::contains(const std::string& key) const {
  return map.find(key) != map.end();
}
// Keys are unique, so the count is 0 or 1.
std::size_t Context::MapContextBase::count(const std::string& key) const { return map.count(key); }

// Each call allocates a fresh MapIterator; the key-value variants wrap the same std::map iterator
// in a KvIterator.
Context::ValueContextIterator<false> Context::MapContextBase::begin() {
  return ValueContextIterator<false>(new MapIterator(map.begin()));
}
Context::ValueContextIterator<false> Context::MapContextBase::end() {
  return ValueContextIterator<false>(new MapIterator(map.end()));
}
Context::KeyValueContextIterator<false> Context::MapContextBase::kvbegin() {
  return KeyValueContextIterator<false>(new KvIterator(map.begin()));
}
Context::KeyValueContextIterator<false> Context::MapContextBase::kvend() {
  return KeyValueContextIterator<false>(new KvIterator(map.end()));
}
Context::ValueContextIterator<true> Context::MapContextBase::cbegin() const {
  return ValueContextIterator<true>(new MapConstIterator(map.cbegin()));
}
Context::ValueContextIterator<true> Context::MapContextBase::cend() const {
  return ValueContextIterator<true>(new MapConstIterator(map.cend()));
}
Context::KeyValueContextIterator<true> Context::MapContextBase::kvcbegin() const {
  return KeyValueContextIterator<true>(new KvConstIterator(map.cbegin()));
}
Context::KeyValueContextIterator<true> Context::MapContextBase::kvcend() const {
  return KeyValueContextIterator<true>(new KvConstIterator(map.cend()));
}
// An absent key gives a handle at map.end(), the same position end() wraps.
Context::ValueContextIterator<false> Context::MapContextBase::find(const std::string& key) {
  return ValueContextIterator<false>(new MapIterator(map.find(key)));
}
Context::ValueContextIterator<true> Context::MapContextBase::find(const std::string& key) const {
  return ValueContextIterator<true>(new MapConstIterator(map.find(key)));
}
Context::KeyValueContextIterator<false> Context::MapContextBase::kvfind(const std::string& key) {
  return KeyValueContextIterator<false>(new KvIterator(map.find(key)));
}
Context::KeyValueContextIterator<true> Context::MapContextBase::kvcfind(
    const std::string& key) const {
  return KeyValueContextIterator<true>(new KvConstIterator(map.find(key)));
}

// A position must be one of this map's entries (or its end where allowed).
Context::MapType::iterator Context::MapContextBase::checkedPosition(MapType::iterator position,
                                                                    bool allowEnd) {
  if (position == map.end()) {
    // The end position is allowed only as a range bound; a single erase rejects it.
    if (allowEnd) return position;
    throwForeignIterator();
  }
  // An iterator from another map has a key that is either missing here or found at a different
  // node of this map. Example: two maps each hold "a"; a position from the other map makes
  // find("a") return this map's node, which differs from the position, so this throws.
  const auto found = map.find(position->first);
  if (found != position) throwForeignIterator();
  return position;
}

// `last` must be reachable from `first` within this map.
void Context::MapContextBase::checkRange(MapType::iterator first, MapType::iterator last) {
  // Both bounds are validated first. The walk then catches a reversed range: in {a,b,c} with
  // first=c and last=a, the walk reaches end before a and throws. The cost grows with the number
  // of entries passed over.
  checkedPosition(first, true);
  checkedPosition(last, true);
  for (auto it = first; it != last; ++it) {
    if (it == map.end()) throwForeignIterator();
  }
}

namespace {
// iterator() yields the handle's concrete iterator. A null pointer, or an iterator of another
// family such as a key-value handle passed where a value handle is expected, fails the
// dynamic_cast and throws.
template <class Impl, class Handle>
Impl& implOf(const Handle& handle) {
  auto* impl = dynamic_cast<Impl*>(handle.iterator());
  if (impl == nullptr) throwForeignIterator();
  return *impl;
}
}  // namespace

Context::ValueContextIterator<false> Context::MapContextBase::erase(
    const ValueContextIterator<false>& position) {
  // Returns a handle to the entry after the erased one, as std::map::erase does.
  const auto at = checkedPosition(implOf<MapIterator>(position).position, false);
  return ValueContextIterator<false>(new MapIterator(map.erase(at)));
}

Context::ValueContextIterator<false> Context::MapContextBase::erase(
    const ValueContextIterator<false>& first, const ValueContextIterator<false>& last) {
  // Equal bounds pass checkRange and erase nothing, returning a handle at that bound.
  const auto from = implOf<MapIterator>(first).position;
  const auto to = implOf<MapIterator>(last).position;
  checkRange(from, to);
  return ValueContextIterator<false>(new MapIterator(map.erase(from, to)));
}

Context::KeyValueContextIterator<false> Context::MapContextBase::erase(
    const KeyValueContextIterator<false>& position) {
  const auto at = checkedPosition(implOf<KvIterator>(position).position, false);
  return KeyValueContextIterator<false>(new KvIterator(map.erase(at)));
}

Context::KeyValueContextIterator<false> Context::MapContextBase::erase(
    const KeyValueContextIterator<false>& first, const KeyValueContextIterator<false>& last) {
  const auto from = implOf<KvIterator>(first).position;
  const auto to = implOf<KvIterator>(last).position;
  checkRange(from, to);
  return KeyValueContextIterator<false>(new KvIterator(map.erase(from, to)));
}

// Returns 0 for an absent key rather than throwing.
std::size_t Context::MapContextBase::erase(const std::string& key) { return map.erase(key); }

// --- VectorContextBase -------------------------------------------------------------


std::size_t Context::VectorContextBase::size() const { return elements.size(); }

// With 3 elements, index -1 becomes 2; index -4 becomes -1, whose cast to size_t is huge, so at()
// throws std::out_of_range.
Context& Context::VectorContextBase::getItem(std::int64_t index) {
  const std::int64_t adjusted =
      index < 0 ? index + static_cast<std::int64_t>(elements.size()) : index;
  return elements.at(static_cast<std::size_t>(adjusted));
}

const Context& Context::VectorContextBase::getItem(std::int64_t index) const {
  const std::int64_t adjusted =
      index < 0 ? index + static_cast<std::int64_t>(elements.size()) : index;
  return elements.at(static_cast<std::size_t>(adjusted));
}


// Array handles hold raw pointers into the buffer, so any growth here or in reserve can leave
// earlier handles pointing into freed storage.
void Context::VectorContextBase::push_back(const Context& value) { elements.push_back(value); }
void Context::VectorContextBase::push_back(Context&& value) {
  elements.push_back(std::move(value));
}
void Context::VectorContextBase::reserve(std::size_t count) { elements.reserve(count); }

Context::ValueContextIterator<false> Context::VectorContextBase::begin() {
  // end() wraps data()+size, one past the last element.
  return ValueContextIterator<false>(new VectorIterator(elements.data()));
}
Context::ValueContextIterator<false> Context::VectorContextBase::end() {
  return ValueContextIterator<false>(new VectorIterator(elements.data() + elements.size()));
}
Context::ValueContextIterator<true> Context::VectorContextBase::cbegin() const {
  return ValueContextIterator<true>(new VectorConstIterator(elements.data()));
}
Context::ValueContextIterator<true> Context::VectorContextBase::cend() const {
  return ValueContextIterator<true>(new VectorConstIterator(elements.data() + elements.size()));
}

// Index of a position of this array (the end only where allowed).
std::size_t Context::VectorContextBase::checkedIndex(const ValueContextIterator<false>& position,
                                                     bool allowEnd) const {
  // std::less gives a total order even for pointers into unrelated arrays, so a handle from
  // another vector can be compared against this buffer's bounds.
  const Context* at = implOf<VectorIterator>(position).position;
  const Context* first = elements.data();
  const Context* past = first + elements.size();
  const std::less<const Context*> before;
  // The accepted range is [first, past], with past allowed only when allowEnd; with 3 elements,
  // first+3 passes as a range bound but throws for a single erase.
  if (before(at, first) || before(past, at) || (at == past && !allowEnd)) throwForeignIterator();
  return static_cast<std::size_t>(at - first);
}

Context::ValueContextIterator<false> Context::VectorContextBase::erase(
    const ValueContextIterator<false>& position) {
  // The index is taken before erasing because the erase shifts the elements; data()+index then
  // addresses the element that followed, or the new end if the last element went.
  const std::size_t index = checkedIndex(position, false);
  elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(index));
  return ValueContextIterator<false>(new VectorIterator(elements.data() + index));
}

Context::ValueContextIterator<false> Context::VectorContextBase::erase(
    const ValueContextIterator<false>& first, const ValueContextIterator<false>& last) {
  const std::size_t from = checkedIndex(first, true);
  const std::size_t to = checkedIndex(last, true);
  // A reversed pair throws; equal bounds erase nothing and return a handle at that index.
  if (to < from) throwForeignIterator();
  elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(from),
                 elements.begin() + static_cast<std::ptrdiff_t>(to));
  return ValueContextIterator<false>(new VectorIterator(elements.data() + from));
}

}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx
