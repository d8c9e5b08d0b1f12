#pragma once
// Node classes of a Context: the abstract ContextBase and its three families,
// MapContextBase (string keys in byte order), VectorContextBase (array) and
// AnyContextBase<T> (one typed value). Include data/context.hpp.
#ifndef NYX_DATA_CONTEXT_HPP
#error "include data/context.hpp instead"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace nyx {
namespace data {
namespace context {
namespace v2 {

// Abstract node. The defaults fail with fixed std::runtime_error texts (or give
// empty iterator handles) so that each family overrides only what applies to it.
class Context::ContextBase {
 public:
  ContextBase() = default;
  ContextBase(const ContextBase&) = delete;
  ContextBase& operator=(const ContextBase&) = delete;
  virtual ~ContextBase();

  // New node owned by the caller (deep copy).
  virtual ContextBase* clone() const = 0;
  // Type hash of the held value; all bits set for maps and arrays.
  virtual std::uint64_t typeHash() const;
  // Address of the held value; null for maps and arrays.
  virtual void* data();
  virtual std::size_t size() const = 0;
  virtual Context& operator[](const std::string& key);
  virtual Context& operator[](std::int64_t index);
  virtual const Context& operator[](const std::string& key) const;
  virtual const Context& operator[](std::int64_t index) const;
  virtual Context& getItem(const std::string& key);
  virtual Context& getItem(std::int64_t index);
  virtual const Context& getItem(const std::string& key) const;
  virtual const Context& getItem(std::int64_t index) const;
  virtual bool equals(const Context& other) const = 0;
  virtual void push_back(const Context& value);
  virtual void push_back(Context&& value);
  virtual void reserve(std::size_t count);
  virtual bool contains(const std::string& key) const;
  virtual std::size_t count(const std::string& key) const;
  virtual ValueContextIterator<false> begin();
  virtual ValueContextIterator<false> end();
  virtual KeyValueContextIterator<false> kvbegin();
  virtual KeyValueContextIterator<false> kvend();
  virtual ValueContextIterator<true> cbegin() const;
  virtual ValueContextIterator<true> cend() const;
  virtual KeyValueContextIterator<true> kvcbegin() const;
  virtual KeyValueContextIterator<true> kvcend() const;
  virtual ValueContextIterator<false> find(const std::string& key);
  virtual ValueContextIterator<true> find(const std::string& key) const;
  virtual KeyValueContextIterator<false> kvfind(const std::string& key);
  virtual KeyValueContextIterator<true> kvcfind(const std::string& key) const;
  virtual ValueContextIterator<false> erase(const ValueContextIterator<false>& position);
  virtual ValueContextIterator<false> erase(const ValueContextIterator<false>& first,
                                            const ValueContextIterator<false>& last);
  virtual KeyValueContextIterator<false> erase(const KeyValueContextIterator<false>& position);
  virtual KeyValueContextIterator<false> erase(const KeyValueContextIterator<false>& first,
                                               const KeyValueContextIterator<false>& last);
  virtual std::size_t erase(const std::string& key);
  // The describing Context of a blob value, else null.
  virtual Context* blob();
};

// Map node: std::map<std::string, Context>, keys ordered byte by byte.
class Context::MapContextBase : public Context::ContextBase {
 public:
  MapContextBase() = default;
  explicit MapContextBase(MapType entries) : map(std::move(entries)) {}
  ~MapContextBase() override;

  using ContextBase::erase;
  using ContextBase::find;
  using ContextBase::getItem;
  using ContextBase::operator[];

  ContextBase* clone() const override;
  std::size_t size() const override;
  // Find-or-insert.
  Context& operator[](const std::string& key) override;
  // std::out_of_range "map::at" for an absent key.
  const Context& operator[](const std::string& key) const override;
  Context& getItem(const std::string& key) override;
  const Context& getItem(const std::string& key) const override;
  bool equals(const Context& other) const override;
  bool contains(const std::string& key) const override;
  std::size_t count(const std::string& key) const override;
  ValueContextIterator<false> begin() override;
  ValueContextIterator<false> end() override;
  KeyValueContextIterator<false> kvbegin() override;
  KeyValueContextIterator<false> kvend() override;
  ValueContextIterator<true> cbegin() const override;
  ValueContextIterator<true> cend() const override;
  KeyValueContextIterator<true> kvcbegin() const override;
  KeyValueContextIterator<true> kvcend() const override;
  ValueContextIterator<false> find(const std::string& key) override;
  ValueContextIterator<true> find(const std::string& key) const override;
  KeyValueContextIterator<false> kvfind(const std::string& key) override;
  KeyValueContextIterator<true> kvcfind(const std::string& key) const override;
  ValueContextIterator<false> erase(const ValueContextIterator<false>& position) override;
  ValueContextIterator<false> erase(const ValueContextIterator<false>& first,
                                    const ValueContextIterator<false>& last) override;
  KeyValueContextIterator<false> erase(const KeyValueContextIterator<false>& position) override;
  KeyValueContextIterator<false> erase(const KeyValueContextIterator<false>& first,
                                       const KeyValueContextIterator<false>& last) override;
  std::size_t erase(const std::string& key) override;

  MapType map;

 private:
  MapType::iterator checkedPosition(MapType::iterator position, bool allowEnd);
  void checkRange(MapType::iterator first, MapType::iterator last);
};

// Array node: std::vector<Context>; a negative index counts from the end.
class Context::VectorContextBase : public Context::ContextBase {
 public:
  VectorContextBase() = default;
  explicit VectorContextBase(VectorType items) : elements(std::move(items)) {}
  ~VectorContextBase() override;

  using ContextBase::erase;
  using ContextBase::getItem;
  using ContextBase::operator[];
  using ContextBase::push_back;

  ContextBase* clone() const override;
  std::size_t size() const override;
  // std::out_of_range from std::vector::at for an index outside the array.
  Context& getItem(std::int64_t index) override;
  const Context& getItem(std::int64_t index) const override;
  bool equals(const Context& other) const override;
  void push_back(const Context& value) override;
  void push_back(Context&& value) override;
  void reserve(std::size_t count) override;
  ValueContextIterator<false> begin() override;
  ValueContextIterator<false> end() override;
  ValueContextIterator<true> cbegin() const override;
  ValueContextIterator<true> cend() const override;
  ValueContextIterator<false> erase(const ValueContextIterator<false>& position) override;
  ValueContextIterator<false> erase(const ValueContextIterator<false>& first,
                                    const ValueContextIterator<false>& last) override;

  VectorType elements;

 private:
  std::size_t checkedIndex(const ValueContextIterator<false>& position, bool allowEnd) const;
};

// Typed node: one value of T and the type hash of T.
template <class T>
class Context::AnyContextBase final : public Context::ContextBase {
 public:
  template <class... Args>
  explicit AnyContextBase(std::uint64_t hash, Args&&... args)
      : value(std::forward<Args>(args)...), valueTypeHash(hash) {}
  ~AnyContextBase() override = default;

  ContextBase* clone() const override { return new AnyContextBase(valueTypeHash, value); }
  std::uint64_t typeHash() const override { return valueTypeHash; }
  void* data() override { return static_cast<void*>(std::addressof(value)); }
  std::size_t size() const override {
    throw std::runtime_error("size() is not applicable for the scalar Context");
  }
  // Equal when the other Context's own node holds a T that equals this value.
  bool equals(const Context& other) const override {
    const ContextBase* theirs = other.node();
    if (theirs == nullptr || theirs->typeHash() != typeHashOf<T>()) return false;
    if constexpr (ContextValueComparable<T>::value) {
      return value == *static_cast<const T*>(const_cast<ContextBase*>(theirs)->data());
    } else {
      return false;
    }
  }
  // A value whose class derives from Context (a blob) answers with that base:
  // its describing Context.
  Context* blob() override {
    if constexpr (std::is_base_of<Context, T>::value) {
      // C-style cast: the Context base of a blob class is not public.
      return (Context*)(std::addressof(value));
    } else {
      return nullptr;
    }
  }

  T value;
  std::uint64_t valueTypeHash;
};

}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx
