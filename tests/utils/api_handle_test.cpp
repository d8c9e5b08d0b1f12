/*
 * Tests the resolution of opaque API handles to library objects through apiHandleObject,
 * apiHandleObjectOrNull and apiRequire. failure() runs one strict resolution and turns the raised
 * nyx::utils::rassert::Error into a code and message pair, so each test can compare exact failure
 * texts. The tests cover null, dead and foreign addresses, addresses of another kind, and derived
 * kinds. They also check that a resolution is not reused once its object is destroyed, whether
 * that happens at the same address or on another thread.
 */
#include "utils/api_handle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zorb {
namespace lumivex {
namespace {

// A handle kind with a field, so a test can read a value through the resolved reference.
class KindA : public apiObject {
 public:
  int value = 7;
};
class KindB : public apiObject {};
// Derived from KindA, so it must still resolve as a KindA.
class KindA2 : public KindA {};

// The code and message a resolution fails with ("" / 0 when it succeeds).
std::pair<std::uint32_t, std::string> failure(const void* handle) {
  // Each call resolves as KindA with the argument name "first"; those two strings appear inside
  // the expected messages below.
  try {
    apiHandleObject<KindA>(handle, "first", "KindA");
  } catch (const nyx::utils::rassert::Error& e) {
    return {e.code, e.message};
  }
  // A successful resolution yields code 0 and an empty message, which the tests below compare
  // against.
  return {0u, std::string()};
}

TEST(ApiHandleTest, RefusesNullDeadAndForeignAddressesWithTheirCodes) {
  EXPECT_EQ(failure(nullptr), std::make_pair(0x1c9e5a27u,
                                             std::string("Assertion 'first' failed (NULL KindA handle), error code: "
                                                         "0x1c9e5a27.")));
  // The address of a plain int is not any library object, so it fails the liveness check rather
  // than the kind check.
  int not_an_object = 0;
  EXPECT_EQ(failure(&not_an_object),
            std::make_pair(0x6a4f0d39u, std::string("Assertion 'apiObject::isLive(first)' failed (not a live object "
                                                    "of this library), error code: 0x6a4f0d39.")));
  // A live object of the wrong kind passes the liveness check and fails only on the kind
  // comparison.
  KindB other;
  EXPECT_EQ(failure(&other),
            std::make_pair(0x3b81c6e5u, std::string("Assertion 'kind(first) == KindA' failed (a live handle of "
                                                    "another kind), error code: 0x3b81c6e5.")));
}

TEST(ApiHandleTest, ResolvesTheObjectAndItsDerivedKinds) {
  KindA a;
  KindA2 derived;
  EXPECT_EQ(&apiHandleObject<KindA>(&a, "a", "KindA"), &a);
  EXPECT_EQ(&apiHandleObject<KindA>(&derived, "a", "KindA"), static_cast<KindA*>(&derived));
  // Resolving as the base apiObject accepts any live kind; the pointer is compared after the
  // upcast.
  EXPECT_EQ(&apiHandleObject<apiObject>(&a, "a", "object"), static_cast<apiObject*>(&a));
  EXPECT_EQ(apiHandleObject<KindA>(&a, "a", "KindA").value, 7);
}

TEST(ApiHandleTest, ARememberedResolutionEndsWithARelease) {
  // Resolve, release, then put an object of another kind at the same address:
  // the remembered resolution must not be used for it.
  alignas(KindA) unsigned char storage[sizeof(KindA) + sizeof(KindB)];
  // KindA is constructed by placement new into raw storage so that a KindB can later be built at
  // the very same address.
  auto* a = new (storage) KindA();
  EXPECT_EQ(&apiHandleObject<KindA>(a, "a", "KindA"), a);
  a->~KindA();
  // Once the destructor has run, the address is no longer live, even though it resolved a moment
  // earlier.
  EXPECT_EQ(failure(storage).first, 0x6a4f0d39u);
  auto* b = new (storage) KindB();
  // A live KindB at the reused address must be reported as the wrong kind, not resolved as the
  // earlier KindA.
  EXPECT_EQ(failure(storage).first, 0x3b81c6e5u);
  b->~KindB();
}

TEST(ApiHandleTest, AResolutionOnAnotherThreadDoesNotKeepAReleasedObjectAlive) {
  auto a = std::make_unique<KindA>();
  const void* address = a.get();
  // This first resolution succeeds on the main thread before the object is destroyed on another
  // one.
  EXPECT_EQ(failure(address).first, 0u);
  // The thread is joined before the check, so the destruction has finished when the address is
  // resolved again.
  std::thread([&] { a.reset(); }).join();
  EXPECT_EQ(failure(address).first, 0x6a4f0d39u);
}

TEST(ApiHandleTest, OrNullFormAndRequiredPointers) {
  KindA a;
  KindB b;
  EXPECT_EQ(apiHandleObjectOrNull<KindA>(&a), &a);
  // The OrNull form reports wrong-kind, null and foreign addresses alike as nullptr instead of
  // raising.
  EXPECT_EQ(apiHandleObjectOrNull<KindA>(&b), nullptr);
  EXPECT_EQ(apiHandleObjectOrNull<KindA>(nullptr), nullptr);
  int x = 0;
  EXPECT_EQ(apiHandleObjectOrNull<KindA>(&x), nullptr);
  // apiRequire only checks for null, so an int address passes.
  EXPECT_NO_THROW(apiRequire(&x, "x"));
  try {
    apiRequire(nullptr, "age");
    FAIL();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x58d2f7a4u);
    EXPECT_EQ(e.message, "Assertion 'age' failed (a required pointer is NULL), error code: 0x58d2f7a4.");
  }
}

}  // namespace
}  // namespace lumivex
}  // namespace zorb
