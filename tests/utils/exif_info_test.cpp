/*
 * Builds small JPEG files by hand, an APP1 segment wrapping a TIFF block in either byte order, and
 * checks the result codes of ExifInfo::parseFromJpeg and the fields it fills. TiffWriter lays out
 * the TIFF header and IFD entries. jpegWith wraps those bytes between the SOI and EOI markers.
 * parse clears the record before each parse, so earlier results cannot leak into a check. The
 * tests cover bad markers and headers, entry formats and bounds, sub-IFD pointers, GPS sign
 * handling and every truncation of a valid file.
 */
#include "utils/exif_info.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace nyx::utils::exif;

namespace {

// Writes TIFF data in either byte order; offsets count from the TIFF header.
class TiffWriter {
 public:
  // The header is eight bytes: the two byte-order letters, the number 42 and the offset 8 of IFD0.
  // The first IFD a test writes therefore starts right after the header, at offset 8.
  explicit TiffWriter(bool intel) : intel_(intel) {
    bytes_ = {static_cast<uint8_t>(intel ? 'I' : 'M'), static_cast<uint8_t>(intel ? 'I' : 'M')};
    put16(42);
    put32(8);
  }
  // Takes a 32-bit argument but writes only its low 16 bits, low byte first for Intel order and
  // high byte first otherwise.
  void put16(uint32_t v) {
    if (intel_) {
      bytes_.push_back(v & 0xff);
      bytes_.push_back((v >> 8) & 0xff);
    } else {
      bytes_.push_back((v >> 8) & 0xff);
      bytes_.push_back(v & 0xff);
    }
  }
  void put32(uint32_t v) {
    if (intel_) {
      for (int i = 0; i < 4; ++i) bytes_.push_back((v >> (8 * i)) & 0xff);
    } else {
      for (int i = 3; i >= 0; --i) bytes_.push_back((v >> (8 * i)) & 0xff);
    }
  }
  // Writes one 12-byte IFD entry: tag, format, count and a 32-bit field that holds either the
  // value itself or its offset from the TIFF header.
  void entry(uint16_t tag, uint16_t format, uint32_t count, uint32_t value) {
    put16(tag);
    put16(format);
    put32(count);
    put32(value);
  }
  // A value field holding raw bytes in file order.
  void entryBytes(uint16_t tag, uint16_t format, uint32_t count, const char (&raw)[5]) {
    put16(tag);
    put16(format);
    put32(count);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(raw[i]));
  }
  // A SHORT value sits in the first two bytes of the value field.
  void entryShort(uint16_t tag, uint16_t v) {
    put16(tag);
    put16(IfdEntry::SHORT);
    put32(1);
    put16(v);
    // Pads the value field to four bytes, so the entry keeps its 12 bytes.
    put16(0);
  }
  std::size_t size() const { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  bool intel_;
  std::vector<uint8_t> bytes_;
};

// Lays out SOI, the APP1 marker, a big-endian length, the six identifier bytes, the TIFF data and
// EOI, so the TIFF header starts at byte 12. The length counts its own two bytes and the
// identifier, hence tiff.size() + 8. A non-negative lengthOverride replaces it, so the segment can
// disagree with its contents.
std::vector<uint8_t> jpegWith(const std::vector<uint8_t>& tiff, int lengthOverride = -1) {
  std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xE1};
  const int len = lengthOverride >= 0 ? lengthOverride : static_cast<int>(tiff.size() + 8);
  j.push_back(static_cast<uint8_t>(len >> 8));
  j.push_back(static_cast<uint8_t>(len & 0xff));
  for (char c : {'E', 'x', 'i', 'f', '\0', '\0'}) j.push_back(static_cast<uint8_t>(c));
  j.insert(j.end(), tiff.begin(), tiff.end());
  j.push_back(0xFF);
  j.push_back(0xD9);
  return j;
}

uint32_t parse(const std::vector<uint8_t>& j, ExifInfo& info) {
  info.clear();
  return info.parseFromJpeg(j.data(), static_cast<uint32_t>(j.size()));
}

// A one-entry IFD0 with the orientation as a SHORT and a zero next-IFD offset, 26 TIFF bytes in
// all.
std::vector<uint8_t> orientationFile(bool intel, uint16_t orientation) {
  TiffWriter w(intel);
  w.put16(1);
  w.entryShort(0x0112, orientation);
  w.put32(0);
  return jpegWith(w.bytes());
}

}  // namespace

TEST(ExifInfoTest, OrientationInBothByteOrders) {
  for (bool intel : {false, true}) {
    ExifInfo info;
    EXPECT_EQ(parse(orientationFile(intel, 6), info), EXIF_RESULT_OK);
    EXPECT_EQ(info.orientation, 6);
    EXPECT_EQ(info.byte_order_intel, intel);
  }
}

TEST(ExifInfoTest, MarkersAndHeaders) {
  ExifInfo info;
  // parse calls clear() first, so the 9 set here must be gone afterwards. The checks below see the
  // cleared values: orientation 0 and latitude reference '?'.
  info.orientation = 9;
  EXPECT_EQ(parse({0xFF, 0xD8, 0xFF, 0xD9}, info), EXIF_RESULT_NO_EXIF_SEGMENT);
  EXPECT_EQ(info.orientation, 0);
  EXPECT_EQ(info.gps_latitude_ref, '?');

  info.orientation = 9;
  // Called directly, without clear(): the 0x00 after the SOI marker is not a marker byte, so the
  // parse stops with NOT_JPEG.
  EXPECT_EQ(info.parseFromJpeg(std::vector<uint8_t>{0xFF, 0xD8, 0x00, 0x01, 0x02}.data(), 5),
            EXIF_RESULT_NOT_JPEG);
  EXPECT_EQ(info.orientation, 9);  // a 1982 result leaves the record as it was
  EXPECT_EQ(info.parseFromJpeg(nullptr, 10), EXIF_RESULT_NOT_JPEG);
  // A first byte of 0x00 instead of 0xFF is refused the same way.
  EXPECT_EQ(info.parseFromJpeg(std::vector<uint8_t>{0x00, 0xD8, 0xFF, 0xD9}.data(), 4), EXIF_RESULT_NOT_JPEG);

  auto withTrailer = orientationFile(false, 3);
  // Bytes after the EOI marker do not change the result.
  for (uint8_t b : {0x00, 0x11, 0xFF}) withTrailer.push_back(b);
  EXPECT_EQ(parse(withTrailer, info), EXIF_RESULT_OK);
  EXPECT_EQ(info.orientation, 3);

  auto badOrder = orientationFile(true, 6);
  // Bytes 12 and 13 are the TIFF byte-order mark, and 'I' followed by 'M' matches neither order.
  badOrder[12] = 'I';
  badOrder[13] = 'M';
  EXPECT_EQ(parse(badOrder, info), EXIF_RESULT_BAD_BYTE_ORDER);

  TiffWriter w(false);
  w.put16(1);
  w.entryShort(0x0112, 6);
  w.put32(0);
  // A segment length of 15 leaves only 15 - 8 = 7 TIFF bytes, short of the 8-byte header.
  EXPECT_EQ(parse(jpegWith(w.bytes(), 15), info), EXIF_RESULT_CORRUPT);

  auto badMagic = orientationFile(false, 6);
  // Bytes 14 and 15 hold the big-endian 42, and changing the low byte to 43 breaks the TIFF magic
  // number.
  badMagic[15] = 43;
  EXPECT_EQ(parse(badMagic, info), EXIF_RESULT_CORRUPT);

  auto notExif = orientationFile(false, 6);
  // Byte 6 is the 'E' of the identifier; once it is changed, the APP1 segment no longer counts as
  // Exif data.
  notExif[6] = 'X';
  EXPECT_EQ(parse(notExif, info), EXIF_RESULT_NO_EXIF_SEGMENT);
}

TEST(ExifInfoTest, EntryFormats) {
  TiffWriter w(false);
  // The checks below show that tags 0x010F, 0x0110 and 0x0131 land in make, model and software,
  // and 0x0112 in orientation.
  w.put16(4);
  w.entryBytes(0x010F, IfdEntry::ASCII, 4, "Cam\0");   // inline text, trailing zero dropped
  w.entryBytes(0x0110, IfdEntry::ASCII, 0, "xyz\0");   // empty text
  w.entry(0x0112, IfdEntry::LONG, 1, 6);               // wrong format: ignored
  w.entry(0x0131, IfdEntry::ASCII, 50, 0x7fff);        // value past the end: skipped
  w.put32(0);
  ExifInfo info;
  EXPECT_EQ(parse(jpegWith(w.bytes()), info), EXIF_RESULT_OK);
  EXPECT_EQ(info.make, "Cam");
  EXPECT_EQ(info.model, "");
  EXPECT_EQ(info.orientation, 0);
  EXPECT_EQ(info.software, "");
}

TEST(ExifInfoTest, ExifSubIfdPointers) {
  // Pointer beyond the data: ignored.
  {
    TiffWriter w(true);
    w.put16(2);
    w.entryShort(0x0112, 8);
    // 0x10000 lies far past the 38 TIFF bytes written (8 header, 2 count, 24 for two entries, 4
    // next offset). The sub-IFD is therefore not followed, and the result stays OK.
    w.entry(0x8769, IfdEntry::LONG, 1, 0x10000);
    w.put32(0);
    ExifInfo info;
    EXPECT_EQ(parse(jpegWith(w.bytes()), info), EXIF_RESULT_OK);
    EXPECT_EQ(info.orientation, 8);
  }
  // Sub-IFD whose count runs past the data: 1985, IFD0 fields kept.
  {
    TiffWriter w(true);
    w.put16(2);
    w.entryShort(0x0112, 8);
    // Offset 38 is right after IFD0's next-IFD field. There a count of 50 entries would need 600
    // bytes, but only four more bytes follow.
    w.entry(0x8769, IfdEntry::LONG, 1, 8 + 2 + 24 + 4);
    w.put32(0);
    w.put16(50);
    w.put16(0);
    w.put16(0);
    ExifInfo info;
    EXPECT_EQ(parse(jpegWith(w.bytes()), info), EXIF_RESULT_CORRUPT);
    EXPECT_EQ(info.orientation, 8);
  }
  // A real sub-IFD with a rational and a flash word.
  {
    TiffWriter w(false);
    w.put16(1);
    // IFD0 takes 8 + 2 + 12 + 4 = 26 bytes, so the sub-IFD begins at offset 26.
    const uint32_t sub = 8 + 2 + 12 + 4;
    w.entry(0x8769, IfdEntry::LONG, 1, sub);
    w.put32(0);
    w.put16(3);
    // The three-entry sub-IFD takes 2 + 36 + 4 = 42 bytes, which places the rational data at 26 +
    // 42 = 68.
    const uint32_t ratAt = sub + 2 + 3 * 12 + 4;
    w.entry(0x829D, IfdEntry::RATIONAL, 1, ratAt);
    w.entryShort(0x9209, 0x19);  // fired, mode 3
    w.entry(0xA002, IfdEntry::LONG, 1, 4000);
    w.put32(0);
    // Numerator 28 over denominator 10 gives the f-number 2.8.
    w.put32(28);
    w.put32(10);
    ExifInfo info;
    EXPECT_EQ(parse(jpegWith(w.bytes()), info), EXIF_RESULT_OK);
    EXPECT_DOUBLE_EQ(info.f_number, 2.8);
    // 0x19 is binary 11001. Bit 0 set gives flash_fired 1, bits 1 and 2 clear give returned light
    // 0, and bits 3 and 4 set give mode 3.
    EXPECT_EQ(info.flash_fired, 1);
    EXPECT_EQ(info.flash_returned_light, 0);
    EXPECT_EQ(info.flash_mode, 3);
    EXPECT_EQ(info.image_width, 4000u);
  }
}

TEST(ExifInfoTest, GpsSignDoesNotDependOnTagOrder) {
  // Runs with the reference entry before and after the latitude entry; both orders must yield the
  // same signed value.
  for (bool refFirst : {true, false}) {
    TiffWriter w(false);
    w.put16(1);
    const uint32_t gps = 8 + 2 + 12 + 4;
    w.entry(0x8825, IfdEntry::LONG, 1, gps);
    w.put32(0);
    w.put16(3);
    // Same layout as the sub-IFD case: the GPS IFD sits at 26 and the rationals at 68. The tag 11
    // rational follows the three latitude rationals, 24 bytes further on.
    const uint32_t ratAt = gps + 2 + 3 * 12 + 4;
    // Count 2 covers 'S' and its terminating zero.
    auto ref = [&] { w.entryBytes(1, IfdEntry::ASCII, 2, "S\0\0\0"); };
    auto lat = [&] { w.entry(2, IfdEntry::RATIONAL, 3, ratAt); };
    if (refFirst) {
      ref();
      lat();
    } else {
      lat();
      ref();
    }
    w.entry(11, IfdEntry::RATIONAL, 1, ratAt + 24);
    w.put32(0);
    // Latitude rationals 55/1, 45/1 and 0/1 give 55 + 45/60 = 55.75, made negative by the 'S'
    // reference. After them comes 7/0 for tag 11.
    for (uint32_t v : {55u, 1u, 45u, 1u, 0u, 1u, 7u, 0u}) w.put32(v);
    ExifInfo info;
    EXPECT_EQ(parse(jpegWith(w.bytes()), info), EXIF_RESULT_OK);
    EXPECT_DOUBLE_EQ(info.gps_latitude, -55.75) << refFirst;
    EXPECT_EQ(info.gps_latitude_ref, 'S');
    EXPECT_DOUBLE_EQ(info.gps_latitude_minutes, 45.0);
    EXPECT_DOUBLE_EQ(info.gps_dop, 0.0);  // denominator 0 counts as 0
  }
}

TEST(ExifInfoTest, TruncatedDataNeverReadsOutOfBounds) {
  const auto full = orientationFile(false, 6);
  // Every prefix, from the four marker bytes up to one byte short of the full file, is closed with
  // a fresh EOI. Each must still give one of the four results below. SOI and the APP1 marker are
  // always kept, so NOT_JPEG is not among them.
  for (std::size_t cut = 4; cut < full.size(); ++cut) {
    std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    part.push_back(0xFF);
    part.push_back(0xD9);
    ExifInfo info;
    const uint32_t r = parse(part, info);
    EXPECT_TRUE(r == EXIF_RESULT_OK || r == EXIF_RESULT_CORRUPT || r == EXIF_RESULT_NO_EXIF_SEGMENT ||
                r == EXIF_RESULT_BAD_BYTE_ORDER)
        << cut;
  }
}
