/*
 * Tests TemplateModule. In save mode it writes a Context's "template" and "small_template" bytes
 * to "file_path" as a fixed-size record for its recognizer type. In load mode it reads such a
 * record back and appends an object to "objects". The constructor defaults recognizer_type to
 * "12v1000" and loads unless a modification other than "load" is given. A loaded object has the
 * large template padded with zeros to 512 bytes, the small one padded to twice its written length,
 * and "template_is_float" false. The tests cover configuration, the round trip, refused files, and
 * the checks made before anything is written.
 */
#include "modules/recognition/template_module.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::TemplateModule;

namespace {

using Bytes = std::vector<unsigned char>;

// A null argument leaves its key out so the module's default applies.
Context config(const char* type, const char* modification) {
  Context c;
  if (type) c["recognizer_type"] = std::string(type);
  if (modification) c["modification"] = std::string(modification);
  return c;
}

// The bytes follow seed + 13*i, wrapping modulo 256, so a test can rebuild exactly what it wrote.
Bytes pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 13 * i);
  return b;
}

// An empty path leaves "file_path" out.
Context saveRequest(const std::string& path, Bytes large, Bytes small) {
  Context d;
  d["template"] = std::move(large);
  d["small_template"] = std::move(small);
  if (!path.empty()) d["file_path"] = path;
  return d;
}

// Reads the whole file; a file that cannot be opened gives an empty vector.
Bytes fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(TemplateModuleTest, ConfigurationSelectsTypeAndMode) {
  const struct {
    const char* type;
    const char* modification;
    bool load;
    const char* expected_type;
  } cases[] = {{nullptr, nullptr, true, "12v1000"},
               {"12v50", "load", true, "12v50"},
               {"12v30", "save", false, "12v30"},
               {nullptr, "anything", false, "12v1000"}};
  // Only an absent modification or "load" selects load mode; any other value, even "anything",
  // means save.
  for (const auto& c : cases) {
    TemplateModule block(config(c.type, c.modification));
    EXPECT_EQ(block.loadMode(), c.load);
    EXPECT_EQ(block.recognizerType(), c.expected_type);
  }
  // An unknown type fails in the constructor with an assertion message carrying a code.
  EXPECT_EQ(messageOf([] { TemplateModule block(config("12v7", nullptr)); }),
            "Assertion failed (unknown recognizer_type: 12v7), error code: 0x1d5a6c30.");
  Context numeric;
  numeric["recognizer_type"] = 12L;
  // A recognizer_type stored as an integer fails with a type mismatch.
  EXPECT_NE(messageOf([&] { TemplateModule block(numeric); }).find("Context type mismatch"), std::string::npos);
}

TEST(TemplateModuleTest, SaveThenLoadPadsWithZeros) {
  const std::string dir = lumivex_test::makeTempDir();
  const struct {
    const char* type;
    std::size_t record, large, small;
  } cases[] = {{"12v1000", 296, 256, 32}, {"12v100", 280, 256, 16}, {"12v50", 288, 256, 24}, {"12v30", 280, 256, 16}};
  // The record size is 256 large bytes plus the type's small size plus 8 more: 256+32+8 = 296 for
  // 12v1000, 256+24+8 = 288 for 12v50, and 256+16+8 = 280 for 12v100 and 12v30.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string path = dir + "/" + c.type + ".bin";
    // Longer vectors: only the record's byte counts are written.
    Context request = saveRequest(path, pattern(c.large + 9, 1), pattern(c.small + 3, 7));
    TemplateModule(config(c.type, "save")).process(request);
    const Bytes written = fileBytes(path);
    ASSERT_EQ(written.size(), c.record);

    TemplateModule loader(config(c.type, "load"));
    Context data;
    data["file_path"] = path;
    // Each load appends to "objects", so two loads leave two objects.
    loader.process(data);
    loader.process(data);
    ASSERT_EQ(data["objects"].size(), 2u);
    Context& object = data["objects"][static_cast<std::int64_t>(0)];
    Bytes large = pattern(c.large, 1), small = pattern(c.small, 7);
    // Expected contents: the 256 written bytes zero-padded to 512, and the small bytes zero-padded
    // to twice their size, for example 32 to 64.
    large.resize(512, 0);
    small.resize(c.small * 2, 0);
    EXPECT_EQ(object["template"].get<Bytes>(), large);
    EXPECT_EQ(object["small_template"].get<Bytes>(), small);
    EXPECT_EQ(object["template_size"].get<std::int32_t>(), 512);
    EXPECT_EQ(object["small_template_size"].get<std::int32_t>(), static_cast<std::int32_t>(c.small * 2));
    EXPECT_FALSE(object["template_is_float"].get<bool>());
    // Byte vectors compare by content and copy with the Context.
    Context copy = object;
    EXPECT_TRUE(copy["template"] == object["template"]);
    // Flipping a bit in the copy shows that the copy does not share its bytes with the original.
    copy["template"].get<Bytes>()[0] ^= 1;
    EXPECT_FALSE(copy["template"] == object["template"]);
  }
}

TEST(TemplateModuleTest, LoadRefusesForeignOrDamagedRecords) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::string path50 = dir + "/50.bin", path1000 = dir + "/1000.bin", damaged = dir + "/damaged.bin";
  Context r50 = saveRequest(path50, pattern(256, 1), pattern(24, 2));
  TemplateModule(config("12v50", "save")).process(r50);
  Context r1000 = saveRequest(path1000, pattern(256, 1), pattern(32, 2));
  TemplateModule(config("12v1000", "save")).process(r1000);
  Bytes bytes = fileBytes(path1000);
  // The damaged file is the 12v1000 record with bit 0x40 flipped in its last byte.
  bytes.back() ^= 0x40;
  std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  // With no modification given, this loader is in load mode for 12v1000.
  TemplateModule loader(config("12v1000", nullptr));
  const struct {
    std::string path;
    std::uint32_t code;
    const char* message;
  } cases[] = {
      {path50, 0xae802611,
       "Assertion failed (Error while loading template: template labels do not match.), error code: 0xae802611."},
      {damaged, 0x398f1a08,
       "Assertion failed (Error while loading template: template labels do not match.), error code: 0x398f1a08."},
      {dir + "/missing.bin", 0, "Assertion 'file.is_open() && file.good()' failed, error code: 0x00000000."},
  };
  // A 12v50 record and the damaged record each fail the label check with their own code, and a
  // missing file fails the stream check with code 0. messageOf and codeOf each run process, and
  // neither run leaves "objects" behind.
  for (const auto& c : cases) {
    Context data;
    data["file_path"] = c.path;
    EXPECT_EQ(messageOf([&] { loader.process(data); }), c.message);
    EXPECT_EQ(codeOf([&] { loader.process(data); }), c.code);
    EXPECT_FALSE(data.contains("objects"));
  }
  // A short record fails at the end label.
  Bytes shortRecord(bytes.begin(), bytes.begin() + 100);
  std::ofstream(damaged, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(shortRecord.data()), shortRecord.size());
  Context data;
  data["file_path"] = damaged;
  EXPECT_EQ(codeOf([&] { loader.process(data); }), 0u);
  EXPECT_FALSE(data.contains("objects"));

  // Without "file_path" nothing changes.
  Context untouched;
  untouched["other"] = 1L;
  const Context before = untouched;
  loader.process(untouched);
  // The Context compares equal to its earlier copy, so the load touched no key.
  EXPECT_TRUE(untouched == before);
}

TEST(TemplateModuleTest, SaveChecksBeforeTouchingTheFile) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::string path = dir + "/t.bin";
  TemplateModule saver(config("12v1000", "save"));

  // Short vectors: refused, no file.
  Context shortLarge = saveRequest(path, pattern(255, 1), pattern(32, 2));
  // 255 large bytes or 31 small bytes, one under the 12v1000 sizes, are refused with the same
  // code, and the file is never created.
  EXPECT_EQ(codeOf([&] { saver.process(shortLarge); }), 0x1d5a6c31u);
  Context shortSmall = saveRequest(path, pattern(256, 1), pattern(31, 2));
  EXPECT_EQ(codeOf([&] { saver.process(shortSmall); }), 0x1d5a6c31u);
  EXPECT_FALSE(std::ifstream(path).good());

  // Without a path the values are still read and tested; nothing is written.
  Context noPath = saveRequest("", pattern(256, 1), pattern(32, 2));
  // With no path, process checks the values and returns without writing.
  saver.process(noPath);
  Context wrongType = saveRequest("", pattern(256, 1), pattern(32, 2));
  // A string "small_template" fails the type check even without a path.
  wrongType["small_template"] = std::string("bytes");
  EXPECT_NE(messageOf([&] { saver.process(wrongType); }).find("Context type mismatch"), std::string::npos);
  EXPECT_FALSE(std::ifstream(path).good());

  // An unwritable place fails with the stream check.
  Context unwritable = saveRequest(dir + "/no/such/dir/t.bin", pattern(256, 1), pattern(32, 2));
  EXPECT_EQ(messageOf([&] { saver.process(unwritable); }),
            "Assertion 'file.is_open() && file.good()' failed, error code: 0x00000000.");
#ifdef __linux__
  // A full device: the failure shows when the buffered bytes are flushed.
  if (std::ofstream("/dev/full").is_open()) {
    Context full = saveRequest("/dev/full", pattern(256, 1), pattern(32, 2));
    // /dev/full opens, so the open check passes; the buffered write fails later and trips the
    // file.good() check.
    EXPECT_EQ(messageOf([&] { saver.process(full); }), "Assertion 'file.good()' failed, error code: 0x00000000.");
  }
#endif
}
