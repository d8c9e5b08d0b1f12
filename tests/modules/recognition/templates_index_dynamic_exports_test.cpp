// The dynamic template index exports over an asynchronous index while its
// rebuilds publish (run under the thread sanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "data/context.hpp"
#include "data/template.hpp"
#include "lumivex/api_object.h"
#include "lumivex/dynamic_template_index.h"
#include "modules/recognition/resizable_template_index_wrapper.hpp"
#include "support/block_templates.hpp"

using lumivex_test::blockTemplate;
using nyx::data::Template;
using nyx::data::context::v2::Context;

namespace {

// Writer callback for the C API: appends size bytes to the std::string that stream points to.
void appendText(void* stream, const void* data, uint64_t size) {
  static_cast<std::string*>(stream)->append(static_cast<const char*>(data), size);
}

}  // namespace

TEST(TemplatesIndexDynamicExportsTest, AtByIndexCopiesTheUuidWhileRebuildsPublish) {
  Context config;
  config["model_version"] = std::string("1000_1");
  config["async"] = true;
  // release hands the index to the C handle; DynamicTemplateIndex_destructor frees it at the end
  // of the test.
  nyx::modules::ResizableTemplateIndex* index = zorb::lumivex::createDynamicTemplateIndex(config).release();
  const auto handle = reinterpret_cast<HDynamicTemplateIndex>(index);
  // After the first add, the loop below spins until the asynchronous rebuild has published it into
  // the third index part, so position 0 exists before any read.
  index->add(blockTemplate("1000_1", 1), "first-uuid-long-enough-to-live-on-the-heap");
  while (index->getIndexParts()[2].first->size() == 0) std::this_thread::yield();

  std::atomic<bool> done{false};
  // The adder keeps rebuilds publishing while the main thread reads position 0.
  std::thread adder([&] {
    for (int i = 0; i < 200; ++i) {
      Template t = blockTemplate("1000_1", static_cast<std::uint32_t>(i + 2));
      index->add(t, "added-uuid-long-enough-to-live-on-the-heap-" + std::to_string(i));
    }
    done = true;
  });
  int reads = 0;
  // Reading continues until the adder is done and at least 100 reads have run.
  while (!done || reads < 100) {
    std::string uuid;
    HApiException exception = nullptr;
    // Errors come back through the out parameter; the test reports the exception and then frees
    // it.
    LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(handle, 0, &uuid, appendText, &exception);
    if (exception != nullptr) {
      ADD_FAILURE() << LUMIVEX_OBJ(apiException_what)(exception);
      LUMIVEX_OBJ(apiObject_destructor)(exception);
      break;
    }
    // Position 0 keeps the first template: publishes only append.
    EXPECT_EQ(uuid, "first-uuid-long-enough-to-live-on-the-heap");
    ++reads;
  }
  adder.join();
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(handle);
}
