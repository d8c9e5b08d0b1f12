#pragma once
// Type identity and per-type traits of Context values. Stand-alone: value types
// of other areas include it to declare how Contexts treat them.
//
//   typeHashOf<T>()          64-bit type hash (typeid(T).hash_code()), cached
//   typeNameOf<T>()          type name used in messages (typeid(T).name())
//   ContextValueComparable   whether two held values of T compare by T's ==
//   ContextStoredType        the type a value of T is stored as

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace cv {
class Mat;
template <typename Tp>
class Mat_;
class RotatedRect;
}  // namespace cv

namespace nyx {
namespace data {
namespace context {
namespace v2 {

// Computed once per type and process; the cache starts with all bits set.
template <class T>
std::uint64_t typeHashOf() noexcept {
  static std::atomic<std::uint64_t> cache{~std::uint64_t{0}};
  std::uint64_t hash = cache.load(std::memory_order_relaxed);
  if (hash == ~std::uint64_t{0}) {
    hash = static_cast<std::uint64_t>(typeid(T).hash_code());
    cache.store(hash, std::memory_order_relaxed);
  }
  return hash;
}

template <class T>
const char* typeNameOf() noexcept {
  const char* name = typeid(T).name();
  return name[0] == '*' ? name + 1 : name;
}

// Held values of T compare by T's == when it exists; otherwise (and for the
// types specialised below) two such values are never equal.
template <class T, class = void>
struct ContextValueComparable : std::false_type {};
template <class T>
struct ContextValueComparable<
    T, std::enable_if_t<std::is_convertible<decltype(std::declval<const T&>() ==
                                                     std::declval<const T&>()),
                                            bool>::value>> : std::true_type {};
template <>
struct ContextValueComparable<cv::Mat> : std::false_type {};
template <>
struct ContextValueComparable<cv::Mat_<float>> : std::false_type {};
template <>
struct ContextValueComparable<cv::RotatedRect> : std::false_type {};

// The type a value of T is stored as (a derived value type may map to its base).
template <class T>
struct ContextStoredType {
  using type = T;
};

}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx
