#pragma once
#define NYX_DATA_CONTEXT_HPP 1
// nyx::data::context::v2::Context: the tree value of the processing-block world
// (configurations, images, detected objects and results).
//
// A Context is exactly one of: empty; an inline scalar (bool, integers, float,
// double, nullptr, raw pointers; stored in the Context with a ValueManager);
// a node owned by the Context: a map (MapContextBase), an array
// (VectorContextBase) or one typed value (AnyContextBase<T>).
//
// Main entry points (include this header only; it pulls in the rest):
//   structure   ctx["key"] (mutable inserts; const never inserts), ctx[i] (negative
//               i counts from the end), at(key), size(), contains(key),
//               erase(key | iterator | range), push_back(...), reserve(n),
//               swap, release, operator== / !=,
//               operator=(std::vector<Context>&&) / operator=(MapType&&)
//               (an array / a map node taking the elements over)
//   iteration   begin/end, cbegin/cend (ValueContextIterator<bool>),
//               kvbegin/kvend, kvcbegin/kvcend (KeyValueContextIterator<bool>),
//               find(key)                               -> data/context_iterators.hpp
//   nodes       Context::ContextBase, MapContextBase, VectorContextBase,
//               AnyContextBase<T>                       -> data/context_nodes.hpp
//   typed       is<T>(), get<T>() (looks through blobs), getOwn<T>() (own value
//               only), retype_as<T>(), operator=(value), push_back(value),
//               getContextValue<T>(ctx, key, def),
//               getRetypedContextValue<T>(ctx, key, def),
//               typeHashOf<T>(), typeNameOf<T>()        -> data/context_values.hpp
//   state       isEmpty(), isInline(), isNode(), node(), effective(),
//               effectiveNode(), isMap(), isArray()
//
// Misuse throws std::runtime_error with fixed texts (or std::out_of_range,
// std::length_error, std::bad_cast from the standard library); never the coded
// library error. A Context takes no locks: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "data/context_type_traits.hpp"

namespace nyx {
namespace data {
namespace context {
namespace v2 {

class Context;

// One function per inline type T (see manageInlineValue<T>):
//   (null, -, -)          -> the type hash of T
//   (src, null, -)        -> destroys the value at src; returns all bits set
//   (src, dst, false)     -> copies the value at src into dst; all bits set
//   (src, dst, true)      -> 1 when the value at dst equals the value at src, else 0
using ValueManager = std::int64_t (*)(const void* source, void* target, bool compare);

namespace detail {
template <class T>
using EnableIfContextValue = std::enable_if_t<
    !std::is_same<std::decay_t<T>, Context>::value &&
    !std::is_same<std::decay_t<T>, std::vector<Context>>::value &&
    !std::is_same<std::decay_t<T>, std::map<std::string, Context>>::value>;
}  // namespace detail

class Context {
 public:
  using MapType = std::map<std::string, Context>;
  using VectorType = std::vector<Context>;

  // Node classes (data/context_nodes.hpp).
  class ContextBase;
  class MapContextBase;
  class VectorContextBase;
  template <class T>
  class AnyContextBase;

  // Iterator classes (data/context_iterators.hpp).
  class IteratorBase;
  template <bool IsConst>
  class ValueIteratorBase;
  template <class Container, bool IsConst>
  class ValueIterator;
  template <bool IsConst>
  class KeyValueIterator;
  template <class Derived, class Impl, bool IsConst>
  class ContextIterator;
  template <bool IsConst>
  class ValueContextIterator;
  template <bool IsConst>
  class KeyValueContextIterator;

  using iterator = ValueContextIterator<false>;
  using const_iterator = ValueContextIterator<true>;
  using kv_iterator = KeyValueContextIterator<false>;
  using const_kv_iterator = KeyValueContextIterator<true>;

  // --- construction, copy, move, destruction --------------------------------
  Context() noexcept;
  Context(const Context& other);
  Context(Context&& other) noexcept;
  virtual ~Context();

  Context& operator=(const Context& other);
  Context& operator=(Context&& other) noexcept;
  Context& operator=(const char* text);
  // The Context becomes an array / a map node taking the elements over.
  Context& operator=(std::vector<Context>&& elements);
  Context& operator=(std::map<std::string, Context>&& entries);
  template <class T, class = detail::EnableIfContextValue<T>>
  Context& operator=(T&& value);

  void swap(Context& other) noexcept;
  void release() noexcept;

  // --- state -----------------------------------------------------------------
  bool isEmpty() const noexcept { return manager == nullptr && bits() == 0; }
  bool isInline() const noexcept { return manager != nullptr; }
  bool isNode() const noexcept { return manager == nullptr && bits() != 0; }
  // The own node, or null when empty or inline.
  ContextBase* node() noexcept;
  const ContextBase* node() const noexcept;
  // This Context, or the describing Context of the blob this Context holds.
  Context& effective() noexcept;
  const Context& effective() const noexcept;
  // The node of effective(), or null.
  ContextBase* effectiveNode() noexcept;
  const ContextBase* effectiveNode() const noexcept;
  bool isMap() const noexcept;    // effective node is a MapContextBase
  bool isArray() const noexcept;  // effective node is a VectorContextBase

  // --- structure -------------------------------------------------------------
  Context& operator[](const std::string& key);
  const Context& operator[](const std::string& key) const;
  Context& operator[](std::int64_t index);
  const Context& operator[](std::int64_t index) const;
  Context& at(const std::string& key);
  const Context& at(const std::string& key) const;

  std::size_t size() const;
  void reserve(std::size_t count);
  void push_back(const Context& value);
  void push_back(Context&& value);
  template <class T, class = detail::EnableIfContextValue<T>>
  void push_back(T&& value);
  bool contains(const std::string& key) const;

  std::size_t erase(const std::string& key);
  iterator erase(const iterator& position);
  iterator erase(const iterator& first, const iterator& last);
  kv_iterator erase(const kv_iterator& position);
  kv_iterator erase(const kv_iterator& first, const kv_iterator& last);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const;
  const_iterator cend() const;
  kv_iterator kvbegin();
  kv_iterator kvend();
  const_kv_iterator kvcbegin() const;
  const_kv_iterator kvcend() const;
  iterator find(const std::string& key);
  const_iterator find(const std::string& key) const;

  bool operator==(const Context& other) const;
  bool operator!=(const Context& other) const { return !(*this == other); }

  // --- typed values (data/context_values.hpp) --------------------------------
  template <class T>
  bool is() const noexcept;
  // Inline T: a copy of the value. Boxed T: a reference to the node's value.
  // Looks through a blob to its describing Context.
  template <class T>
  decltype(auto) get();
  template <class T>
  decltype(auto) get() const;
  // Reference to the Context's own value (never looks through a blob).
  template <class T>
  T& getOwn();
  template <class T>
  const T& getOwn() const;
  template <class T>
  T retype_as() const;

  // A shared empty Context (what a const keyed read of an absent key returns).
  static const Context& emptyContext() noexcept;

  // --- kind tag ----------------------------------------------------------------
  // Every Context carries kKindTag in its first word after the virtual-table
  // pointer from construction until its destructor clears it, so a C handle
  // can be recognised as a Context before anything else of it is read. Bits
  // 48 to 63 of the value are neither all clear nor all set, so no address
  // (a virtual-table pointer, a pointer with a top-byte tag) can equal it.
  static constexpr std::uint64_t kKindTag = 0xc0a7e57a9d1b6e42ull;
  static constexpr std::size_t kKindTagOffset = sizeof(void*);
  // Whether the object at `address` carries the tag: one 8-byte read at
  // kKindTagOffset (the object must be at least 16 bytes long).
  static bool carriesKindTag(const void* address) noexcept {
    std::uint64_t word;
    std::memcpy(&word, static_cast<const unsigned char*>(address) + kKindTagOffset, sizeof word);
    return word == kKindTag;
  }

 protected:
  std::uint64_t bits() const noexcept;
  void setBits(std::uint64_t value) noexcept;
  void adoptNode(ContextBase* node) noexcept;  // old value destroyed after
  template <class T>
  void storeInline(T value) noexcept;
  static void destroyValue(std::uint64_t bits, ValueManager manager) noexcept;

  // kKindTag while the Context lives (never copied, moved or swapped).
  std::uint64_t kindTag;
  // Inline value bytes (low bytes, rest zero) or the owned node pointer.
  alignas(8) unsigned char storage[8];
  // Manager of the inline value's type; null when empty or holding a node.
  ValueManager manager;

 private:
  // Whole-tree operations on map and array nodes, used below a bounded
  // depth of recursion. They walk the tree with a list of pending nodes
  // instead of recursing, so a tree of any depth is copied, compared and
  // destroyed without exhausting the stack.
  static ContextBase* cloneTree(const ContextBase& root);
  static void destroyTree(ContextBase* root) noexcept;
  static bool equalTrees(const ContextBase& root, const Context& other);
  // Destroys the subtree of a child that has children of its own without
  // recursion, leaving the child empty.
  static void destroyChildTree(Context& child) noexcept;

  [[noreturn]] static void throwNoItem(const std::string& key);
  [[noreturn]] static void throwNoIndex(std::int64_t index);
  Context& becomeMap();
  Context& becomeArray();
};

inline void swap(Context& a, Context& b) noexcept { a.swap(b); }

}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx

#include "data/context_iterators.hpp"
#include "data/context_nodes.hpp"
#include "data/context_values.hpp"
