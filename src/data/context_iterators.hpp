#pragma once
// Iterators over the children of a Context. Include data/context.hpp.
//
// A handle (ValueContextIterator<IsConst>, KeyValueContextIterator<IsConst>)
// owns one heap iterator object chosen by the node: a map value iterator, an
// array value iterator, or a key/value iterator of a map. An empty handle owns
// none (typed nodes, empty and inline Contexts). Value handles give the child
// Contexts; key/value handles give the map entries (key, child). The const forms
// (IsConst = true) give const references.
#ifndef NYX_DATA_CONTEXT_HPP
#error "include data/context.hpp instead"
#endif

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace nyx {
namespace data {
namespace context {
namespace v2 {

class Context::IteratorBase {
 public:
  virtual ~IteratorBase() = default;
};

// Abstract value iterator. Random access (operator-, <, >, +=) works on array
// iterators; map iterators throw "no random access iterator for associative
// container". Comparing iterators of different classes throws std::bad_cast.
template <bool IsConst>
class Context::ValueIteratorBase : public Context::IteratorBase {
 public:
  using reference = std::conditional_t<IsConst, const Context&, Context&>;
  using pointer = std::conditional_t<IsConst, const Context*, Context*>;

  ~ValueIteratorBase() override = default;
  virtual ValueIteratorBase& operator++() = 0;
  virtual ValueIteratorBase& operator--() = 0;
  virtual reference operator*() const = 0;
  virtual ValueIteratorBase* clone() const = 0;
  virtual bool operator==(const ValueIteratorBase& other) const = 0;
  virtual const std::string& key() const = 0;
  virtual pointer operator->() const { return &**this; }
  virtual std::ptrdiff_t operator-(const ValueIteratorBase& other) const = 0;
  virtual bool operator<(const ValueIteratorBase& other) const = 0;
  virtual bool operator>(const ValueIteratorBase& other) const = 0;
  virtual ValueIteratorBase& operator+=(std::ptrdiff_t count) = 0;

  bool operator!=(const ValueIteratorBase& other) const { return !(*this == other); }
};

// Value iterator over a map node's entries, in key order.
template <bool IsConst>
class Context::ValueIterator<Context::MapType, IsConst> final
    : public Context::ValueIteratorBase<IsConst> {
 public:
  using Base = ValueIteratorBase<IsConst>;
  using position_type =
      std::conditional_t<IsConst, MapType::const_iterator, MapType::iterator>;

  explicit ValueIterator(position_type p) : position(p) {}
  ~ValueIterator() override = default;

  Base& operator++() override {
    ++position;
    return *this;
  }
  Base& operator--() override {
    --position;
    return *this;
  }
  typename Base::reference operator*() const override { return position->second; }
  Base* clone() const override { return new ValueIterator(position); }
  bool operator==(const Base& other) const override {
    return position == dynamic_cast<const ValueIterator&>(other).position;
  }
  const std::string& key() const override { return position->first; }
  std::ptrdiff_t operator-(const Base& other) const override {
    (void)dynamic_cast<const ValueIterator&>(other);
    throwNoRandomAccess();
  }
  bool operator<(const Base& other) const override {
    (void)dynamic_cast<const ValueIterator&>(other);
    throwNoRandomAccess();
  }
  bool operator>(const Base& other) const override {
    (void)dynamic_cast<const ValueIterator&>(other);
    throwNoRandomAccess();
  }
  Base& operator+=(std::ptrdiff_t) override { throwNoRandomAccess(); }

  position_type position;

 private:
  [[noreturn]] static void throwNoRandomAccess() {
    throw std::runtime_error("no random access iterator for associative container");
  }
};

// Value iterator over an array node's elements, by index.
template <bool IsConst>
class Context::ValueIterator<Context::VectorType, IsConst> final
    : public Context::ValueIteratorBase<IsConst> {
 public:
  using Base = ValueIteratorBase<IsConst>;
  using position_type = typename Base::pointer;

  explicit ValueIterator(position_type p) : position(p) {}
  ~ValueIterator() override = default;

  Base& operator++() override {
    ++position;
    return *this;
  }
  Base& operator--() override {
    --position;
    return *this;
  }
  typename Base::reference operator*() const override { return *position; }
  Base* clone() const override { return new ValueIterator(position); }
  bool operator==(const Base& other) const override {
    return position == dynamic_cast<const ValueIterator&>(other).position;
  }
  const std::string& key() const override {
    throw std::runtime_error("no keys for non-associative container");
  }
  std::ptrdiff_t operator-(const Base& other) const override {
    return position - dynamic_cast<const ValueIterator&>(other).position;
  }
  bool operator<(const Base& other) const override {
    return position < dynamic_cast<const ValueIterator&>(other).position;
  }
  bool operator>(const Base& other) const override {
    return position > dynamic_cast<const ValueIterator&>(other).position;
  }
  Base& operator+=(std::ptrdiff_t count) override {
    position += count;
    return *this;
  }

  position_type position;
};

// Key/value iterator over a map node's entries, in key order.
template <bool IsConst>
class Context::KeyValueIterator : public Context::IteratorBase {
 public:
  using entry_type =
      std::conditional_t<IsConst, const MapType::value_type, MapType::value_type>;
  using position_type =
      std::conditional_t<IsConst, MapType::const_iterator, MapType::iterator>;

  explicit KeyValueIterator(position_type p) : position(p) {}
  ~KeyValueIterator() override = default;

  virtual KeyValueIterator& operator++() {
    ++position;
    return *this;
  }
  virtual KeyValueIterator& operator--() {
    --position;
    return *this;
  }
  virtual entry_type& operator*() const { return *position; }

  position_type position;
};

// Handle owning one heap iterator object (or none: an empty handle).
// Copying a handle copies the iterator object (same position).
template <class Derived, class Impl, bool IsConst>
class Context::ContextIterator {
  static constexpr bool kIsKeyValue = std::is_same<Impl, KeyValueIterator<IsConst>>::value;

 public:
  ContextIterator() noexcept : impl(nullptr) {}
  explicit ContextIterator(Impl* iterator) noexcept : impl(iterator) {}
  ContextIterator(const ContextIterator& other) : impl(copyOf(other.impl)) {}
  ContextIterator(ContextIterator&& other) noexcept : impl(other.impl) { other.impl = nullptr; }
  ContextIterator& operator=(const ContextIterator& other) {
    if (this != &other) {
      Impl* copy = copyOf(other.impl);
      delete impl;
      impl = copy;
    }
    return *this;
  }
  ContextIterator& operator=(ContextIterator&& other) noexcept {
    std::swap(impl, other.impl);
    return *this;
  }
  virtual ~ContextIterator() { delete impl; }

  // Key of the current entry; an array value handle throws
  // "no keys for non-associative container".
  virtual const std::string& key() const {
    if constexpr (kIsKeyValue) {
      return (**impl).first;
    } else {
      return impl->key();
    }
  }

  // Value handle: the child Context; key/value handle: the (key, child) entry.
  decltype(auto) operator*() const { return **impl; }
  auto operator->() const {
    if constexpr (kIsKeyValue) {
      return &**impl;
    } else {
      return impl->operator->();
    }
  }
  // Steps the owned iterator; an empty handle does nothing.
  Derived& operator++() {
    if (impl) ++*impl;
    return static_cast<Derived&>(*this);
  }
  Derived& operator--() {
    if (impl) --*impl;
    return static_cast<Derived&>(*this);
  }

  // Both hold an iterator: same position (value iterators of different classes
  // throw std::bad_cast). Otherwise: whether `other` is empty.
  bool operator==(const ContextIterator& other) const {
    if (impl && other.impl) {
      if constexpr (kIsKeyValue) {
        return impl->position == other.impl->position;
      } else {
        return *impl == *other.impl;
      }
    }
    return other.impl == nullptr;
  }
  bool operator!=(const ContextIterator& other) const { return !(*this == other); }

  // The owned iterator object, or null for an empty handle.
  Impl* iterator() const noexcept { return impl; }

 protected:
  static Impl* copyOf(const Impl* source) {
    if (!source) return nullptr;
    if constexpr (kIsKeyValue) {
      return new Impl(source->position);
    } else {
      return source->clone();
    }
  }

  Impl* impl;
};

template <bool IsConst>
class Context::ValueContextIterator final
    : public Context::ContextIterator<ValueContextIterator<IsConst>,
                                      ValueIteratorBase<IsConst>, IsConst> {
  using Base = ContextIterator<ValueContextIterator<IsConst>, ValueIteratorBase<IsConst>, IsConst>;

 public:
  using Base::Base;
  ValueContextIterator() noexcept = default;
  ValueContextIterator(const ValueContextIterator&) = default;
  ValueContextIterator(ValueContextIterator&&) noexcept = default;
  ValueContextIterator& operator=(const ValueContextIterator&) = default;
  ValueContextIterator& operator=(ValueContextIterator&&) noexcept = default;
  ~ValueContextIterator() override = default;
};

template <bool IsConst>
class Context::KeyValueContextIterator final
    : public Context::ContextIterator<KeyValueContextIterator<IsConst>,
                                      KeyValueIterator<IsConst>, IsConst> {
  using Base =
      ContextIterator<KeyValueContextIterator<IsConst>, KeyValueIterator<IsConst>, IsConst>;

 public:
  using Base::Base;
  KeyValueContextIterator() noexcept = default;
  KeyValueContextIterator(const KeyValueContextIterator&) = default;
  KeyValueContextIterator(KeyValueContextIterator&&) noexcept = default;
  KeyValueContextIterator& operator=(const KeyValueContextIterator&) = default;
  KeyValueContextIterator& operator=(KeyValueContextIterator&&) noexcept = default;
  ~KeyValueContextIterator() override = default;
};

}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx
