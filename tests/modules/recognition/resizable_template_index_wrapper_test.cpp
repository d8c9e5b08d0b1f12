/*
 * Tests the wrapper that owns a resizable template index, whose inner index is either synchronous
 * or asynchronous, along with the factories that build one from a configuration or from template
 * arrays. Part lists, removal reporting and uuid checks come from the inner index: a synchronous
 * inner index exposes one part and an asynchronous one exposes three. Concatenation moves the
 * other wrapper's templates in and leaves that wrapper unusable, so any later call on it except
 * destruction raises one error code. The configuration factory writes the defaults it chose back
 * into the configuration it was given.
 */
#include "modules/recognition/resizable_template_index_wrapper.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "modules/recognition/async_resizable_template_index.hpp"
#include "modules/recognition/sync_resizable_template_index.hpp"
#include "support/block_templates.hpp"
#include "support/error_capture.hpp"

using lumivex_test::blockTemplate;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::Template;
using nyx::data::context::v2::Context;
using nyx::modules::AsyncResizableTemplateIndex;
using nyx::modules::ResizableTemplateIndex;
using nyx::modules::SyncResizableTemplateIndex;
using zorb::lumivex::createDynamicTemplateIndex;
using zorb::lumivex::ResizableTemplateIndexWrapper;

namespace {

// Only "model_version" is set, so capacity and uuid checking keep their defaults.
Context modelVersion(const std::string& name) {
  Context config;
  config["model_version"] = name;
  return config;
}

// The wrapper takes ownership of the inner index.
std::unique_ptr<ResizableTemplateIndexWrapper> wrapSync(const std::string& format) {
  return std::make_unique<ResizableTemplateIndexWrapper>(
      std::make_unique<SyncResizableTemplateIndex>(modelVersion(format)));
}

std::unique_ptr<ResizableTemplateIndexWrapper> wrapAsync(const std::string& format) {
  return std::make_unique<ResizableTemplateIndexWrapper>(
      std::make_unique<AsyncResizableTemplateIndex>(modelVersion(format)));
}

}  // namespace

TEST(ResizableTemplateIndexWrapperTest, PartsAndRemovalAreThoseOfTheInnerIndex) {
  auto sync = wrapSync("1000_1");
  auto async = wrapAsync("1000_1");
  ASSERT_EQ(sync->getIndexParts().size(), 1u);
  // The single part is the inner index, not the wrapper itself, and has no second member.
  EXPECT_NE(sync->getIndexParts()[0].first, sync.get());
  EXPECT_EQ(sync->getIndexParts()[0].second, nullptr);
  EXPECT_EQ(async->getIndexParts().size(), 3u);

  sync->add(blockTemplate("1000_1", 1), "a");
  async->add(blockTemplate("1000_1", 1), "a");
  // The preset "old" is gone after the call, so the set is replaced rather than appended to. The
  // synchronous index returns false because "z" is unknown, yet it still removes "a".
  std::unordered_set<std::string> not_found{"old"};
  EXPECT_FALSE(sync->remove({"a", "z"}, &not_found));
  EXPECT_EQ(not_found, (std::unordered_set<std::string>{"z"}));
  not_found = {"old"};
  // The asynchronous inner index leaves the set empty even though "z" is unknown.
  async->remove({"a", "z"}, &not_found);
  EXPECT_TRUE(not_found.empty());
  EXPECT_EQ(sync->size(), 0u);
}

TEST(ResizableTemplateIndexWrapperTest, ConcatenateConsumesTheOtherWrapper) {
  // The target wrapper is always synchronous; the consumed one is tried in both kinds.
  for (bool async_other : {false, true}) {
    SCOPED_TRACE(async_other);
    auto a = wrapSync("1000_1");
    auto b = async_other ? wrapAsync("1000_1") : wrapSync("1000_1");
    a->add(blockTemplate("1000_1", 1), "a1");
    b->add(blockTemplate("1000_1", 2), "b1");
    b->add(blockTemplate("1000_1", 3), "b2");
    auto thirty = wrapSync("30_1");
    // A format mismatch (1000_1 with 30_1) is refused and leaves the other wrapper at size 0.
    EXPECT_EQ(codeOf([&] { a->concatenate(*thirty); }), 0xf53d94c8u);
    EXPECT_EQ(thirty->size(), 0u);
    // Self-concatenation is refused, and a keeps its single template.
    EXPECT_EQ(codeOf([&] { a->concatenate(*a); }), 0xb785dfcfu);
    EXPECT_EQ(a->size(), 1u);

    a->concatenate(*b);
    EXPECT_EQ(a->size(), 3u);
    // at(uuid) returns an owned copy, so it is held in a unique_ptr.
    std::unique_ptr<Template> moved(a->at("b2"));
    EXPECT_TRUE(moved->isValid());
    // Once consumed, b answers size, add and being concatenated again with the same code, and a
    // keeps its 3 templates.
    EXPECT_EQ(messageOf([&] { b->size(); }),
              "Assertion failed (the dynamic template index was concatenated into another one), "
              "error code: 0xb7853fcf.");
    EXPECT_EQ(codeOf([&] { b->add(blockTemplate("1000_1", 4), "x"); }), 0xb7853fcfu);
    EXPECT_EQ(codeOf([&] { a->concatenate(*b); }), 0xb7853fcfu);
    EXPECT_EQ(a->size(), 3u);
    // Destroying the consumed wrapper is still allowed.
    b.reset();
  }
}

TEST(ResizableTemplateIndexWrapperTest, CreationFromAConfiguration) {
  Context config;
  auto index = createDynamicTemplateIndex(config);
  // The empty configuration is filled with capacity 100, modification "1000" and version 1, which
  // together give the method name "1000_1".
  EXPECT_EQ(config["capacity"].get<std::int64_t>(), 100);
  EXPECT_EQ(config["modification"].get<std::string>(), "1000");
  EXPECT_EQ(config["version"].get<std::int32_t>(), 1);
  EXPECT_EQ(index->getMethodName(), "1000_1");
  EXPECT_EQ(index->capacity(), 100u);
  EXPECT_TRUE(index->getUuidCheck());
  EXPECT_EQ(index->getIndexParts().size(), 1u);

  Context async;
  async["async"] = true;
  async["force_unique_uuids"] = false;
  async["modification"] = std::string("30m");
  auto made = createDynamicTemplateIndex(async);
  EXPECT_EQ(made->getIndexParts().size(), 3u);
  EXPECT_EQ(made->getMethodName(), "30m_1");
  EXPECT_FALSE(made->getUuidCheck());
  // The third part of the asynchronous index starts with capacity 0.
  EXPECT_EQ(made->getIndexParts()[2].first->capacity(), 0u);

  Context negative;
  negative["capacity"] = std::int64_t(-3);
  // This is the same code the synchronous index gives for a negative capacity.
  EXPECT_EQ(codeOf([&] { createDynamicTemplateIndex(negative); }), 0xf50c9dc8u);
  Context wrong;
  wrong["async"] = std::string("yes");
  // A string where a bool is expected throws as well.
  EXPECT_THROW(createDynamicTemplateIndex(wrong), std::exception);
}

TEST(ResizableTemplateIndexWrapperTest, CreationFromTemplates) {
  const Template t1 = blockTemplate("50_1", 1);
  const Template t2 = blockTemplate("50_1", 2);
  const Template* templates[] = {&t1, &t2};
  const char* uuids[] = {"p", "q"};
  for (bool async : {false, true}) {
    Context config;
    config["async"] = async;
    // The format "50_1" is taken from the templates, since the configuration names none.
    auto index = createDynamicTemplateIndex(templates, uuids, 2, config);
    EXPECT_EQ(index->size(), 2u);
    EXPECT_EQ(index->getIndexParts().size(), async ? 3u : 1u);
    EXPECT_EQ(index->getMethodName(), "50_1");
    // Re-adding "p" is refused, and the code differs between the asynchronous and synchronous
    // inner index.
    EXPECT_EQ(codeOf([&] { index->add(t1, "p"); }), async ? 0xb3851fcfu : 0xa3851fcfu);
  }
  Context config;
  // A count of 0 is refused with the code of the synchronous pointer-array constructor.
  EXPECT_EQ(codeOf([&] { createDynamicTemplateIndex(templates, uuids, 0, config); }), 0xa485af3fu);
}
