#pragma once
// Typed values of a Context: which types are held inline and which boxed in an
// AnyContextBase<T> node, the type test, typed reads and writes, the numeric
// conversion retype_as and the keyed reads with a default. Include
// data/context.hpp.
//
// Inline (in the Context, with a ValueManager): bool, char, signed/unsigned
// char, short, unsigned short, int, unsigned int, long, unsigned long,
// long long, unsigned long long, float, double, std::nullptr_t and raw pointers.
// Everything else (std::string, vectors, shared pointers, matrices, samples,
// templates, blobs, ...) is boxed. Writing never converts: an int stays an int.
#ifndef NYX_DATA_CONTEXT_HPP
#error "include data/context.hpp instead"
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace nyx {
namespace data {
namespace context {
namespace v2 {

// Scalars of at most 8 bytes that copy as plain bytes.
template <class T>
struct IsInlineContextValue
    : std::bool_constant<(std::is_arithmetic<T>::value || std::is_pointer<T>::value ||
                          std::is_null_pointer<T>::value) &&
                         sizeof(T) <= 8> {};

// The twelve numeric types retype_as converts from and to.
template <class T>
struct IsRetypeNumber
    : std::bool_constant<
          std::is_same<T, char>::value || std::is_same<T, unsigned char>::value ||
          std::is_same<T, short>::value || std::is_same<T, unsigned short>::value ||
          std::is_same<T, int>::value || std::is_same<T, unsigned int>::value ||
          std::is_same<T, long>::value || std::is_same<T, unsigned long>::value ||
          std::is_same<T, long long>::value || std::is_same<T, unsigned long long>::value ||
          std::is_same<T, float>::value || std::is_same<T, double>::value> {};

// The ValueManager of the inline type T.
template <class T>
std::int64_t manageInlineValue(const void* source, void* target, bool compare) {
  static_assert(IsInlineContextValue<T>::value, "not an inline Context value type");
  if (source == nullptr) return static_cast<std::int64_t>(typeHashOf<T>());
  if (target == nullptr) return -1;  // trivially destructible: nothing to do
  if (!compare) {
    std::memcpy(target, source, sizeof(T));
    return -1;
  }
  T mine;
  T theirs;
  std::memcpy(&mine, source, sizeof(T));
  std::memcpy(&theirs, target, sizeof(T));
  return theirs == mine ? 1 : 0;
}

namespace detail {

[[noreturn]] void throwTypeMismatch(const char* typeName);
[[noreturn]] void throwBadConversion();
[[noreturn]] void throwNullText();
const Context* findMapChild(const Context& ctx, const std::string& key);

template <class T>
bool holdsInline(ValueManager manager) noexcept {
  return manager != nullptr &&
         static_cast<std::uint64_t>(manager(nullptr, nullptr, false)) == typeHashOf<T>();
}

// static_cast with explicit saturation (and NaN -> 0) for floating sources
// going to integers, and for double going to float; `char` widens as unsigned.
template <class To, class From>
To convertNumber(From value) {
  if constexpr (std::is_same<From, char>::value) {
    return convertNumber<To>(static_cast<unsigned char>(value));
  } else if constexpr (std::is_floating_point<From>::value && std::is_integral<To>::value) {
    if (std::isnan(value)) return To(0);
    // 2^digits is one above the largest To and exactly representable.
    const From above = std::ldexp(From(1), std::numeric_limits<To>::digits);
    const From below = std::is_signed<To>::value ? -above - From(1) : From(-1);
    if (value >= above) return std::numeric_limits<To>::max();
    if (value <= below) return std::numeric_limits<To>::min();
    return static_cast<To>(value);
  } else if constexpr (std::is_same<To, float>::value && std::is_same<From, double>::value) {
    if (value > static_cast<double>(std::numeric_limits<float>::max()))
      return std::numeric_limits<float>::infinity();
    if (value < -static_cast<double>(std::numeric_limits<float>::max()))
      return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
  } else {
    return static_cast<To>(value);
  }
}

template <class To, class From>
bool tryRetype(std::uint64_t hash, const unsigned char* storage, To& out) {
  if (hash != typeHashOf<From>()) return false;
  From value;
  std::memcpy(&value, storage, sizeof(From));
  out = convertNumber<To>(value);
  return true;
}

}  // namespace detail

template <class T>
void Context::storeInline(T value) noexcept {
  const std::uint64_t oldBits = bits();
  const ValueManager oldManager = manager;
  std::memset(storage, 0, sizeof storage);
  std::memcpy(storage, &value, sizeof(T));
  manager = &manageInlineValue<T>;
  destroyValue(oldBits, oldManager);
}

template <class T, class>
Context& Context::operator=(T&& value) {
  using Stored = typename ContextStoredType<std::decay_t<T>>::type;
  if constexpr (IsInlineContextValue<Stored>::value) {
    storeInline<Stored>(static_cast<Stored>(value));
  } else {
    // Built completely before the old value goes.
    adoptNode(new AnyContextBase<Stored>(typeHashOf<Stored>(), std::forward<T>(value)));
  }
  return *this;
}

template <class T, class>
void Context::push_back(T&& value) {
  Context element;
  element = std::forward<T>(value);
  push_back(std::move(element));
}

template <class T>
bool Context::is() const noexcept {
  if constexpr (IsInlineContextValue<T>::value) {
    return detail::holdsInline<T>(manager);
  } else {
    return isNode() && node()->typeHash() == typeHashOf<T>();
  }
}

template <class T>
decltype(auto) Context::get() {
  Context& source = effective();
  if constexpr (IsInlineContextValue<T>::value) {
    if (!detail::holdsInline<T>(source.manager)) detail::throwTypeMismatch(typeNameOf<T>());
    T value;
    std::memcpy(&value, source.storage, sizeof(T));
    return value;
  } else {
    ContextBase* n = source.node();
    if (n == nullptr || n->typeHash() != typeHashOf<T>()) detail::throwTypeMismatch(typeNameOf<T>());
    return *static_cast<T*>(n->data());
  }
}

template <class T>
decltype(auto) Context::get() const {
  const Context& source = effective();
  if constexpr (IsInlineContextValue<T>::value) {
    if (!detail::holdsInline<T>(source.manager)) detail::throwTypeMismatch(typeNameOf<T>());
    T value;
    std::memcpy(&value, source.storage, sizeof(T));
    return value;
  } else {
    const ContextBase* n = source.node();
    if (n == nullptr || n->typeHash() != typeHashOf<T>()) detail::throwTypeMismatch(typeNameOf<T>());
    return *static_cast<const T*>(const_cast<ContextBase*>(n)->data());
  }
}

template <class T>
T& Context::getOwn() {
  if constexpr (IsInlineContextValue<T>::value) {
    if (!detail::holdsInline<T>(manager)) detail::throwTypeMismatch(typeNameOf<T>());
    return *reinterpret_cast<T*>(storage);
  } else {
    ContextBase* n = node();
    if (n == nullptr || n->typeHash() != typeHashOf<T>()) detail::throwTypeMismatch(typeNameOf<T>());
    return *static_cast<T*>(n->data());
  }
}

template <class T>
const T& Context::getOwn() const {
  return const_cast<Context*>(this)->getOwn<T>();
}

// Converts a numeric inline value (the Context's own) to T; anything else
// throws "(retype_as): Bad conversion error!". Floating values going to an
// integer type are truncated toward zero and saturated, NaN gives 0.
template <class T>
T Context::retype_as() const {
  static_assert(IsRetypeNumber<T>::value, "retype_as converts to the numeric types only");
  if (manager == nullptr) detail::throwBadConversion();
  const std::uint64_t hash = static_cast<std::uint64_t>(manager(nullptr, nullptr, false));
  T out{};
  if (detail::tryRetype<T, long>(hash, storage, out) ||
      detail::tryRetype<T, double>(hash, storage, out) ||
      detail::tryRetype<T, int>(hash, storage, out) ||
      detail::tryRetype<T, float>(hash, storage, out) ||
      detail::tryRetype<T, unsigned long>(hash, storage, out) ||
      detail::tryRetype<T, long long>(hash, storage, out) ||
      detail::tryRetype<T, unsigned long long>(hash, storage, out) ||
      detail::tryRetype<T, unsigned int>(hash, storage, out) ||
      detail::tryRetype<T, short>(hash, storage, out) ||
      detail::tryRetype<T, unsigned short>(hash, storage, out) ||
      detail::tryRetype<T, char>(hash, storage, out) ||
      detail::tryRetype<T, unsigned char>(hash, storage, out)) {
    return out;
  }
  detail::throwBadConversion();
}

// The value under `key` of a map Context read as exactly T, or `fallback` when
// the Context is not a map (empty, inline, array, typed) or lacks the key. A
// present key holding anything else (an empty value included) throws the type
// mismatch error. Never changes the Context.
template <class T>
T getContextValue(const Context& ctx, const std::string& key, const T& fallback) {
  const Context* child = detail::findMapChild(ctx, key);
  if (child == nullptr) return fallback;
  return child->get<T>();
}

// As getContextValue, but any numeric value is converted with retype_as<T>.
template <class T>
T getRetypedContextValue(const Context& ctx, const std::string& key, const T& fallback) {
  const Context* child = detail::findMapChild(ctx, key);
  if (child == nullptr) return fallback;
  return child->retype_as<T>();
}

}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx
