/*
 * Checks which addresses registeredHandle accepts as a handle of a given kind, and the error code
 * and message it throws otherwise. It also checks how templates and error streams enter and leave
 * the registry over their lifetimes. failure wraps one resolution and turns a thrown
 * rassert::Error into a code and message pair. The tests cover null, unknown, wrong-kind and
 * destroyed handles, copies and moves, a failed construction and a scoped stream.
 */
#include "utils/handle_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/template.hpp"
#include "utils/api_object.hpp"
#include "utils/error.hpp"
#include "utils/functional_wrap_stream.hpp"

namespace zorb {
namespace lumivex {
namespace {

class SomeObject : public apiObject {};

// The code and message a resolution as a context template fails with (0 and
// "" when it succeeds).
std::pair<std::uint32_t, std::string> failure(const void* handle, HandleKind kind = HandleKind::ContextTemplate) {
  try {
    // On success the call must hand back the same address it was given.
    EXPECT_EQ(registeredHandle(handle, kind, "templ"), handle);
  } catch (const nyx::utils::rassert::Error& e) {
    return {e.code, e.message};
  }
  return {0u, std::string()};
}

TEST(HandleRegistryTest, RefusesNullForeignAndOtherKindsWithTheHandleCodes) {
  const auto null_index = failure(nullptr, HandleKind::DynamicTemplateIndex);
  EXPECT_EQ(null_index.first, 0x1c9e5a27u);
  EXPECT_EQ(null_index.second,
            "Assertion 'templ' failed (NULL DynamicTemplateIndex handle), error code: 0x1c9e5a27.");
  // The address of a plain int is no registered object at all.
  int not_an_object = 0;
  EXPECT_EQ(failure(&not_an_object),
            std::make_pair(0x6a4f0d39u, std::string("Assertion 'apiObject::isLive(templ)' failed (not a live object "
                                                    "of this library), error code: 0x6a4f0d39.")));
  const std::string wrong_kind =
      "Assertion 'kind(templ) == ContextTemplate' failed (a live handle of another kind), error code: 0x3b81c6e5.";
  // A bare apiObject subclass and an error stream are both live, but neither resolves as a context
  // template.
  SomeObject object;
  EXPECT_EQ(failure(&object), std::make_pair(0x3b81c6e5u, wrong_kind));
  std::ostringstream text;
  stl_wraps::WrapOStreamImpl stream(text);
  EXPECT_EQ(failure(static_cast<stl_wraps::WrapOStream*>(&stream)), std::make_pair(0x3b81c6e5u, wrong_kind));
  nyx::data::Template t;
  // A template resolves as a context template but not as a dynamic template index.
  EXPECT_EQ(failure(&t).first, 0u);
  EXPECT_EQ(failure(&t, HandleKind::DynamicTemplateIndex).first, 0x3b81c6e5u);
}

TEST(HandleRegistryTest, EveryTemplateLivesInTheRegistryUntilItIsDestroyed) {
  auto made = std::make_unique<nyx::data::Template>();
  const void* address = made.get();
  EXPECT_TRUE(isLiveHandle(address, HandleKind::ContextTemplate));
  // Copy and move construction each register the new object at its own address.
  nyx::data::Template copy(*made);
  nyx::data::Template moved(std::move(*made));
  EXPECT_TRUE(isLiveHandle(&copy, HandleKind::ContextTemplate));
  EXPECT_TRUE(isLiveHandle(&moved, HandleKind::ContextTemplate));
  std::vector<nyx::data::Template> many(40);
  many.resize(400);  // moves every element
  for (const nyx::data::Template& e : many) EXPECT_TRUE(isLiveHandle(&e, HandleKind::ContextTemplate));
  // Released on another thread: gone for this one too.
  std::thread([&] { made.reset(); }).join();
  // After the release, the old address fails with the not-live code rather than the wrong-kind
  // one.
  EXPECT_FALSE(isLiveHandle(address, HandleKind::ContextTemplate));
  EXPECT_EQ(failure(address).first, 0x6a4f0d39u);
  EXPECT_FALSE(isLiveHandle(nullptr, HandleKind::ContextTemplate));
}

TEST(HandleRegistryTest, ATemplateWhoseConstructionFailsNeverEnters) {
  alignas(nyx::data::Template) unsigned char storage[sizeof(nyx::data::Template)];
  // Eight zeroed bytes, which the Template constructor refuses by throwing.
  std::shared_ptr<std::uint8_t> no_template(new std::uint8_t[8](), std::default_delete<std::uint8_t[]>());
  EXPECT_THROW(new (storage) nyx::data::Template(no_template), nyx::utils::rassert::Error);
  // The storage address must not stay registered after the constructor throws.
  EXPECT_FALSE(isLiveHandle(storage, HandleKind::ContextTemplate));
}

TEST(HandleRegistryTest, AnErrorStreamLivesWhileTheCallbackRuns) {
  std::ostringstream text;
  const void* address = nullptr;
  {
    stl_wraps::WrapOStreamImpl stream(text);
    address = static_cast<stl_wraps::WrapOStream*>(&stream);
    // The stream is registered only as an ErrorStream, and only while it is in scope.
    EXPECT_TRUE(isLiveHandle(address, HandleKind::ErrorStream));
    EXPECT_FALSE(isLiveHandle(address, HandleKind::ContextTemplate));
  }
  EXPECT_FALSE(isLiveHandle(address, HandleKind::ErrorStream));
}

}  // namespace
}  // namespace lumivex
}  // namespace zorb
