/*
 * Tests TemplateIndexModule2. The module holds a TemplateIndexArray built from its configuration.
 * Each process call adds templates from a Context to an index and stores that index's shared
 * pointer under "template_index". With an empty config the method is "1000_1", with capacity 1 and
 * one index part. When the processed Context already carries "template_index", templates go into
 * that index and not into the block's own. The failure cases check the messages and codes for bad
 * entries, wrongly typed or negative config values, and a template of another format.
 */
#include "modules/recognition/template_index_module2.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "support/block_templates.hpp"
#include "support/error_capture.hpp"

using lumivex_test::blockTemplate;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::Template;
using nyx::data::context::v2::Context;
using nyx::modules::TemplateIndexArray;
using nyx::modules::TemplateIndexModule2;

namespace {

// Builds one list entry in the shape the module reads: a shared Template of the given format and
// seed under "template", and its identifier under "uuid".
Context entry(const std::string& format, std::uint32_t seed, const std::string& uuid) {
  Context e;
  e["template"] = std::make_shared<Template>(blockTemplate(format, seed));
  e["uuid"] = uuid;
  return e;
}

using IndexPtr = std::shared_ptr<TemplateIndexArray>;

}  // namespace

TEST(TemplateIndexModule2Test, DefaultsAndTheSharedIndex) {
  TemplateIndexModule2 block{Context()};
  EXPECT_EQ(block.indexArray()->methodName(), "1000_1");
  EXPECT_EQ(block.indexArray()->index().capacity(), 1u);
  EXPECT_EQ(block.indexArray()->index().getIndexParts().size(), 1u);

  Context empty;
  // Assigning an empty map makes the Context a map with no keys. Process then sees neither
  // "templates" nor "template", yet it still publishes the block's index.
  empty = std::map<std::string, Context>{};
  block.process(empty);
  EXPECT_EQ(empty["template_index"].get<IndexPtr>(), block.indexArray());
  EXPECT_EQ(block.indexArray()->index().size(), 0u);

  Context first;
  first["templates"].push_back(entry("1000_1", 1, "e1"));
  first["templates"].push_back(entry("1000_1", 2, "e2"));
  Context second;
  second["templates"].push_back(entry("1000_1", 3, "e3"));
  second["templates"].push_back(entry("1000_1", 4, "e4"));
  // Both calls add to the same block-owned index, so the size sums to 2 + 2 = 4 and both Contexts
  // receive the same pointer.
  block.process(first);
  block.process(second);
  EXPECT_EQ(block.indexArray()->index().size(), 4u);
  EXPECT_EQ(first["template_index"].get<IndexPtr>(), second["template_index"].get<IndexPtr>());
  // A copied Context keeps the same index pointer, so the two "template_index" values compare
  // equal.
  const Context copy = first;
  EXPECT_TRUE(copy["template_index"] == first["template_index"]);

  // "templates" wins over "template"; a plain "templates" adds nothing.
  Context both = entry("1000_1", 5, "single");
  both["templates"].push_back(entry("1000_1", 6, "listed"));
  block.process(both);
  Context plain;
  // Here "templates" holds an integer and not a list, so this call adds nothing; only "listed"
  // from the previous call counted, taking the size from 4 to 5.
  plain["templates"] = 3L;
  block.process(plain);
  EXPECT_EQ(block.indexArray()->index().size(), 5u);
  // The test takes ownership of the Template that at returns for the uuid "listed" and frees it
  // through unique_ptr.
  std::unique_ptr<Template> listed(block.indexArray()->index().at("listed"));
  EXPECT_TRUE(listed->isValid());

  // With no "templates" key, the lone top-level "template" is added, taking the size from 5 to 6.
  Context single = entry("1000_1", 7, "alone");
  block.process(single);
  EXPECT_EQ(block.indexArray()->index().size(), 6u);
}

TEST(TemplateIndexModule2Test, AddsToTheIndexTheContextCarries) {
  Context config;
  config["template_extractor_method"] = std::string("30m_1");
  config["reserve_memory"] = std::int64_t(4);
  config["is_async"] = true;
  // A "30m_1" method with reserve 4 and async on yields three index parts, and the first part has
  // capacity 4.
  TemplateIndexModule2 other(config);
  EXPECT_EQ(other.indexArray()->index().getIndexParts().size(), 3u);
  EXPECT_EQ(other.indexArray()->index().getIndexParts()[0].first->capacity(), 4u);

  TemplateIndexModule2 block{Context()};
  Context data;
  // Because data already carries other's index, process adds there: other grows to 1, block's own
  // index stays at 0, and the pointer in data is left as it was.
  data["template_index"] = other.indexArray();
  data["templates"].push_back(entry("30m_1", 1, "x"));
  block.process(data);
  EXPECT_EQ(other.indexArray()->index().size(), 1u);
  EXPECT_EQ(block.indexArray()->index().size(), 0u);
  EXPECT_EQ(data["template_index"].get<IndexPtr>(), other.indexArray());
}

TEST(TemplateIndexModule2Test, Failures) {
  TemplateIndexModule2 block{Context()};
  Context data;
  data["templates"].push_back(entry("1000_1", 1, "ok"));
  Context missing_uuid;
  missing_uuid["template"] = std::make_shared<Template>(blockTemplate("1000_1", 2));
  data["templates"].push_back(missing_uuid);
  // The second entry lacks "uuid", so reading it as a string fails with a type mismatch naming the
  // mangled std::string type. The first entry was already added (size 1), and "template_index" is
  // never set.
  EXPECT_EQ(messageOf([&] { block.process(data); }),
            "Context type mismatch: NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE was requested");
  EXPECT_EQ(block.indexArray()->index().size(), 1u);
  EXPECT_FALSE(data.contains("template_index"));

  Context not_a_map;
  // A list element that is an integer and not a map fails when "template" is looked up in it.
  not_a_map["templates"].push_back(5L);
  EXPECT_EQ(messageOf([&] { block.process(not_a_map); }), "Context has no item template");

  // Each config sets one key to a type other than the one the constructor reads. reserve_memory
  // must be int64 (not int32 or string), is_async must be a bool, and template_extractor_method
  // must be a string.
  std::vector<Context> wrong_types(4);
  wrong_types[0]["reserve_memory"] = std::int32_t(2);
  wrong_types[1]["reserve_memory"] = std::string("2");
  wrong_types[2]["is_async"] = 1L;
  wrong_types[3]["template_extractor_method"] = 1L;
  for (const Context& config : wrong_types)
    EXPECT_NE(messageOf([&] { TemplateIndexModule2 b(config); }).find("Context type mismatch: "), std::string::npos);
  Context negative;
  negative["reserve_memory"] = std::int64_t(-2);
  // A negative reserve_memory is refused with an error code.
  EXPECT_EQ(codeOf([&] { TemplateIndexModule2 b(negative); }), 0xf50c9dc8u);
  Context no_digits;
  no_digits["template_extractor_method"] = std::string("1000_x");
  // "1000_x" cannot be parsed as digits, and the std::stoi exception message "stoi" surfaces
  // unchanged.
  EXPECT_EQ(messageOf([&] { TemplateIndexModule2 b(no_digits); }), "stoi");
  Context wrong_format = entry("30_1", 1, "w");
  // A "30_1" template processed by a block built for "1000_1" is refused with an error code.
  EXPECT_EQ(codeOf([&] { block.process(wrong_format); }), 0xa3851fafu);
}
