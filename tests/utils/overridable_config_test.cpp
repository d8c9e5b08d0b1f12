/*
 * Tests OverridableConfig, which answers lookups by key from an optional FileStorage plus a list
 * of numeric key/value overrides. getDouble, getInt and isEmpty check the overrides first, where
 * the last entry for a key wins, and then fall back to the file. getString and getNode read the
 * file only. Nodes that are not numbers read as 1e300 and INT_MAX, and absent keys read as 0.
 * getOverridesByPrefix cuts out the overrides under a prefix for a sub-object, and the constructor
 * checks its count and pointers.
 */
#include "utils/overridable_config.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "utils/error.hpp"

using nyx::utils::OverridableConfig;
using nyx::utils::rassert::Error;

namespace {

cv::FileStorage memoryStorage(const std::string& yaml_body) {
  return cv::FileStorage("%YAML:1.0\n---\n" + yaml_body, cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

// One node of each kind; key "a" is also overridden in LaterOverridesWin.
const char* const kFile =
    "int_key: 7\n"
    "real_key: -2.5\n"
    "text_key: \"hello\"\n"
    "list_key: [1, 2, 3]\n"
    "map_key: { x: 1 }\n"
    "a: 5\n"
    "nan_key: .nan\n"
    "big_key: 1.0e20\n";

}  // namespace

// With no overrides every value comes from the file. Numbers convert directly, and -2.5 truncates
// to -2. Strings, sequences and maps give 1e300 and INT_MAX, a real beyond int range such as 1e20
// also gives INT_MAX, and NaN gives 0 as an int.
TEST(OverridableConfigTest, FileLookupsByNodeKind) {
  cv::FileStorage fs = memoryStorage(kFile);
  ASSERT_TRUE(fs.isOpened());
  const OverridableConfig config(&fs, 0, nullptr, nullptr);
  struct Case {
    const char* key;
    double as_double;
    int as_int;
    const char* as_string;
    bool empty;
  };
  const Case cases[] = {
      {"int_key", 7.0, 7, "", false},
      {"real_key", -2.5, -2, "", false},
      {"text_key", 1e300, INT_MAX, "hello", false},
      {"list_key", 1e300, INT_MAX, "", false},
      {"map_key", 1e300, INT_MAX, "", false},
      {"big_key", 1e20, INT_MAX, "", false},
      {"absent", 0.0, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config.getDouble(c.key), c.as_double);
    EXPECT_EQ(config.getInt(c.key), c.as_int);
    EXPECT_EQ(config.getString(c.key), c.as_string);
    EXPECT_EQ(config.isEmpty(c.key), c.empty);
  }
  EXPECT_EQ(config.getInt("nan_key"), 0);
  // getNode returns the raw node, so sequences and maps can still be read element by element.
  EXPECT_EQ(config.getNode("list_key").size(), 3u);
  EXPECT_EQ(static_cast<int>(config.getNode("map_key")["x"]), 1);
  EXPECT_TRUE(config.getNode("absent").empty());
}

TEST(OverridableConfigTest, LaterOverridesWin) {
  cv::FileStorage fs = memoryStorage(kFile);
  const char* keys[] = {"a", "a", "text_key"};
  const double values[] = {1.0, 2.0, 4.0};
  // Overrides "a"=1 then "a"=2 beat the file's 5, and the later one wins.
  OverridableConfig config(&fs, 3, keys, values);
  EXPECT_EQ(config.getDouble("a"), 2.0);
  config.addOverride("a", 3.0);
  EXPECT_EQ(config.getDouble("a"), 3.0);
  // Text lookups read the file only.
  EXPECT_EQ(config.getDouble("text_key"), 4.0);
  EXPECT_EQ(config.getString("text_key"), "hello");

  // Integer lookups truncate toward zero, so 2.9 gives 2 and -2.9 gives -2, while -1e12 clamps to
  // INT_MIN.
  config.addOverride("pos", 2.9);
  config.addOverride("neg", -2.9);
  config.addOverride("huge", -1e12);
  EXPECT_EQ(config.getInt("pos"), 2);
  EXPECT_EQ(config.getInt("neg"), -2);
  EXPECT_EQ(config.getInt("huge"), INT_MIN);

  // Overridden but absent from the file.
  EXPECT_FALSE(config.isEmpty("neg"));
  EXPECT_EQ(config.getString("neg"), "");
  EXPECT_TRUE(config.getNode("neg").empty());
}

// Only the first count entries are used: with a count of 3, only entry 0 matches "liveness_2d.",
// and "liveness_2d" without the dot does not. Each returned key is the part left after the prefix.
TEST(OverridableConfigTest, OverridesByPrefix) {
  const char* keys[] = {"liveness_2d.threshold", "other", "liveness_2d", "liveness_2d.", "liveness_2d.threshold"};
  const double values[] = {0.5, 1.0, 2.0, 3.0, 0.75};
  const OverridableConfig config(nullptr, 3, keys, values);
  std::vector<const char*> k;
  std::vector<double> v;
  config.getOverridesByPrefix("liveness_2d.", k, v);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_STREQ(k[0], "threshold");
  EXPECT_EQ(v, std::vector<double>{0.5});

  // An empty prefix returns every used override unchanged and in order.
  const OverridableConfig all(nullptr, 5, keys, values);
  all.getOverridesByPrefix("", k, v);
  ASSERT_EQ(k.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_STREQ(k[i], keys[i]);
  EXPECT_EQ(v, std::vector<double>(values, values + 5));
  all.getOverridesByPrefix("liveness_2d.", k, v);  // duplicates and an empty rest are kept, in order
  ASSERT_EQ(k.size(), 3u);
  EXPECT_STREQ(k[0], "threshold");
  EXPECT_STREQ(k[1], "");
  EXPECT_STREQ(k[2], "threshold");
  EXPECT_EQ(v, (std::vector<double>{0.5, 3.0, 0.75}));
  // The sub-object's configuration made from the slice sees the same values.
  const OverridableConfig sub(nullptr, static_cast<int>(k.size()), k.data(), v.data());
  // The repeated "threshold" in the slice resolves to the later 0.75, just as in the parent
  // configuration.
  EXPECT_EQ(sub.getDouble("threshold"), 0.75);
}

TEST(OverridableConfigTest, ConstructorChecks) {
  const char* keys[] = {"a", nullptr};
  const double values[] = {1.0, 2.0};
  struct Case {
    int count;
    const char* const* keys;
    const double* values;
    std::uint32_t code;
    const char* message;
  };
  // Each case breaks one constructor check: a negative count, null keys or null values with a
  // nonzero count, and a null key inside the used range (a count of 2 reaches keys[1]).
  const Case cases[] = {
      {-1, keys, values, 0x83bb2e68, "Assertion 'overridden_count >= 0' failed, error code: 0x83bb2e68."},
      {1, nullptr, values, 0x0ab6f60e,
       "Assertion 'overridden_keys || overridden_count == 0' failed, error code: 0x0ab6f60e."},
      {1, keys, nullptr, 0xae3dfb2f,
       "Assertion 'overridden_values || overridden_count == 0' failed, error code: 0xae3dfb2f."},
      {2, keys, values, 0xa0514d3c, "Assertion 'overridden_keys[i]' failed, error code: 0xa0514d3c."},
  };
  for (const auto& c : cases) {
    try {
      OverridableConfig config(nullptr, c.count, c.keys, c.values);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // With a count of 0, null arrays are allowed and every lookup falls through to absent.
  const OverridableConfig empty(nullptr, 0, nullptr, nullptr);
  EXPECT_TRUE(empty.isEmpty("a"));
  EXPECT_EQ(empty.getDouble("a"), 0.0);
}
