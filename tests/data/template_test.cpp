/*
 * Checks nyx::data::Template. A template is built from a buffer whose begin label picks the
 * format, and it can be written to a stream and loaded back. The checks cover the errors raised
 * for unknown begin labels, damaged end labels and short streams, along with how much of the
 * stream each failure consumes. Helpers build the stream form, that is a begin label, counting
 * feature bytes and an end label, and copy it into a shared array buffer.
 */
#include "data/template.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_capture.hpp"

using nyx::data::Template;

namespace {

// Stream form of a template: begin label, `features` bytes counting up, end label.
std::string form(std::uint32_t begin, std::size_t features, std::uint32_t end) {
  // The 8 extra bytes hold the two 4-byte labels, copied in host byte order.
  std::string bytes(features + 8, '\0');
  std::memcpy(&bytes[0], &begin, 4);
  // Feature bytes are i * 7, truncated to char, so a shifted read shows up as wrong bytes.
  for (std::size_t i = 0; i < features; ++i) bytes[4 + i] = static_cast<char>(i * 7);
  std::memcpy(&bytes[4 + features], &end, 4);
  return bytes;
}

std::shared_ptr<std::uint8_t> buffer(const std::string& bytes) {
  // The array deleter matches the new[] allocation.
  std::shared_ptr<std::uint8_t> b(new std::uint8_t[bytes.size()], std::default_delete<std::uint8_t[]>());
  std::memcpy(b.get(), bytes.data(), bytes.size());
  return b;
}

}  // namespace

TEST(TemplateTest, BufferConstructorReadsTheFormatFromTheBeginLabel) {
  // 280 feature bytes split into 256 large and 24 small, and 280 + 8 label bytes give a size of
  // 288.
  const Template fifty(buffer(form(0xdfad2449, 280, 0x0419295a)));
  EXPECT_EQ(fifty.getMethodIndex(), 2);
  EXPECT_EQ(fifty.getLargeSize(), 256);
  EXPECT_EQ(fifty.getSmallSize(), 24);
  EXPECT_EQ(fifty.size(), 288);
  EXPECT_EQ(fifty.getMethodName(), "50_1");
  EXPECT_TRUE(fifty.isValid());

  const Template hundred(buffer(form(0x2a7ef13e, 272, 0x2f1aba12)));
  // Large features start after the 4-byte begin label, and small ones after 4 + 256 = 260.
  EXPECT_EQ(hundred.getSmallFeatures() - hundred.getData(), 260);
  EXPECT_EQ(hundred.getLargeFeatures() - hundred.getData(), 4);
  EXPECT_EQ(hundred.getEndLabel(), 0x2f1aba12u);
  EXPECT_EQ(hundred.getBeginLabel(), 0x2a7ef13eu);

  // 288 feature bytes plus the two labels give 296.
  const Template masked(buffer(form(0x2c0ef60f, 288, 0xc47a0d7a)));
  EXPECT_EQ(masked.getMethodIndex(), 4);
  EXPECT_EQ(masked.getMethodName(), "1000m_1");
  EXPECT_EQ(masked.size(), 296);

  // A begin label that no format knows is refused with its own error code.
  EXPECT_EQ(lumivex_test::codeOf([] { Template t(buffer(form(0x01578e81, 512, 0x7a654908))); }),
            0xc53c94c8u);
  // A null buffer gets a separate code.
  EXPECT_EQ(lumivex_test::codeOf([] { Template t(nullptr); }), 0x3d1f6b70u);
  EXPECT_FALSE(Template().isValid());
}

TEST(TemplateTest, SaveAndLoadRoundTrip) {
  const std::string bytes = form(0xd96937aa, 288, 0x93c9d41b);
  const Template original(buffer(bytes));
  std::ostringstream out;
  // Writing a template produces exactly the bytes it was built from.
  out << original;
  EXPECT_EQ(out.str(), bytes);

  // Trailing bytes are left unread, so tellg stops at 296.
  std::istringstream in(out.str() + "tail");
  const auto loaded = Template::loadTemplate(in);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->getData()), 296), bytes);
  EXPECT_EQ(loaded->getMethodIndex(), 0);
  EXPECT_EQ(loaded->getLargeSize(), 256);
  EXPECT_EQ(loaded->getSmallSize(), 32);
  EXPECT_EQ(in.tellg(), 296);
}

TEST(TemplateTest, ReaderRefusesWrongLabelsAndShortStreams) {
  // Unknown begin label: only the label is taken.
  std::istringstream unknown(form(0x01578e81, 512, 0x7a654908));
  Template t;
  EXPECT_EQ(lumivex_test::messageOf([&] { unknown >> t; }),
            "Assertion 'validHashLabel' failed (Wrong template begin hash label ), error code: 0xc53c94c8.");
  // Only the 4 label bytes were consumed.
  EXPECT_EQ(unknown.tellg(), 4);
  EXPECT_FALSE(t.isValid());
  // The failed read leaves t invalid, with a size of 8, the two labels alone.
  EXPECT_EQ(t.size(), 8);

  // Damaged end label: the whole form is taken.
  std::string damaged = form(0xd96937aa, 288, 0x93c9d41b);
  // Byte 293 lies in the end label, which spans bytes 292 to 295.
  damaged[293] ^= 1;
  std::istringstream wrongEnd(damaged);
  EXPECT_EQ(lumivex_test::messageOf([&] { wrongEnd >> t; }),
            "Assertion 'validHashLabel' failed (Wrong template end hash label ), error code: 0xc53c94c9.");
  EXPECT_EQ(wrongEnd.tellg(), 296);

  // A stream that ends early fails even when the missing bytes would not be
  // checked.
  std::istringstream shortStream(form(0xd96937aa, 288, 0x93c9d41b).substr(0, 200));
  // A 200-byte prefix fails with the end-label code.
  EXPECT_EQ(lumivex_test::codeOf([&] { Template::loadTemplate(shortStream); }), 0xc53c94c9u);
  std::istringstream noLabel(std::string("\xaa\x37", 2));
  // Two bytes cannot make a begin label, so the begin-label code is raised.
  EXPECT_EQ(lumivex_test::codeOf([&] { Template::loadTemplate(noLabel); }), 0xc53c94c8u);
}
