/*
 * Reads camera metadata from a JPEG: it finds the first FF E1 segment, checks its "Exif\0\0"
 * header and byte-order mark, then walks up to three 12-byte-entry directories and fills the
 * ExifInfo fields from the tags it knows. The byte order is chosen once in parseExifSegment and
 * passed down as the Intel template argument to every read helper, so all reads after that point
 * use it. Every stored offset counts from the byte-order mark, six bytes into the segment, and is
 * checked against the segment length before anything is read through it. The first directory
 * supplies image and camera text and the offsets of the second and third directories; the second
 * supplies exposure, lens and size values, and the third supplies GPS position. Results are
 * reported as EXIF_RESULT_* codes.
 */
#include "utils/exif_info.hpp"

#include <cstring>

namespace nyx {
namespace utils {
namespace exif {

namespace {

// With Intel the low byte comes first (little-endian), otherwise the high byte does; bytes 0x2A
// 0x00 read as 42 when Intel. The caller must ensure two bytes are readable.
template <bool Intel>
std::uint16_t read16(const unsigned char* p) {
  return Intel ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
               : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Four-byte counterpart of read16 with the same byte-order rule; bounds are the caller's job.
template <bool Intel>
std::uint32_t read32(const unsigned char* p) {
  return Intel ? (static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                  (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24))
               : ((static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
                  (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]));
}

// Bytes per element for the five formats whose values are kept. The 0 default is never used,
// because parseIfdEntry returns before calling this for any other format.
std::uint64_t elementSize(std::uint16_t format) {
  switch (format) {
    case IfdEntry::BYTE:
    case IfdEntry::ASCII:
      return 1;
    case IfdEntry::SHORT:
      return 2;
    case IfdEntry::LONG:
      return 4;
    case IfdEntry::RATIONAL:
      return 8;
    default:
      return 0;
  }
}

// The offset stored in TIFF data counts from the TIFF header, six bytes into
// the segment.
constexpr std::uint64_t kTiffStart = 6;

}  // namespace

// Frees only the decoded values; tag, format, count and data stay as read.
void IfdEntry::releaseValue() {
  bytes.clear();
  text.clear();
  shorts.clear();
  longs.clear();
  rationals.clear();
}

// An entry is 12 bytes: tag (2), format (2), count (4), then a 4-byte field that holds either the
// value itself or its offset.
template <bool Intel>
IfdEntryHeader readIfdEntryHeader(const unsigned char* p) {
  IfdEntryHeader h;
  h.tag = read16<Intel>(p);
  h.format = read16<Intel>(p + 2);
  h.count = read32<Intel>(p + 4);
  h.data = read32<Intel>(p + 8);
  return h;
}

// Numerator first, then denominator, each 32 bits in the given byte order.
template <bool Intel>
Rational readRational(const unsigned char* p) {
  Rational r;
  r.numerator = read32<Intel>(p);
  r.denominator = read32<Intel>(p + 4);
  return r;
}

// pos is measured from the segment start s. An entry that does not fit in length comes back
// default-built, and an unknown format or a value running past length sets tag 0xFF, so the
// callers' tag switches ignore the entry.
template <bool Intel>
IfdEntry parseIfdEntry(const unsigned char* s, std::uint32_t pos, std::uint32_t length) {
  IfdEntry e;
  if (static_cast<std::uint64_t>(pos) + 12 > length) return e;
  const IfdEntryHeader h = readIfdEntryHeader<Intel>(s + pos);
  e.tag = h.tag;
  e.format = h.format;
  e.count = h.count;
  e.data = h.data;
  switch (h.format) {
    case IfdEntry::BYTE:
    case IfdEntry::ASCII:
    case IfdEntry::SHORT:
    case IfdEntry::LONG:
    case IfdEntry::RATIONAL:
      break;
    case IfdEntry::UNDEFINED:
    case IfdEntry::SLONG:
    case IfdEntry::SRATIONAL:
      return e;  // no value kept
    default:
      e.tag = 0xFF;
      return e;
  }
  // Done in 64 bits: a 32-bit count times at most 8 cannot overflow.
  const std::uint64_t size = elementSize(h.format) * h.count;
  const unsigned char* value = nullptr;
  // Non-rational values of up to four bytes sit in the data field itself. Two SHORTs (4 bytes) are
  // read from pos + 8, while three SHORTs (6 bytes) are read through the offset.
  if (h.format != IfdEntry::RATIONAL && size <= 4) {
    value = s + pos + 8;  // inline, in file order
  } else {
    // Widened before adding, so a data value near 2^32 cannot wrap past the bounds check.
    const std::uint64_t at = static_cast<std::uint64_t>(h.data) + kTiffStart;
    if (at + size > length) {
      e.tag = 0xFF;
      return e;
    }
    value = s + at;
  }
  switch (h.format) {
    case IfdEntry::BYTE:
      e.bytes.assign(value, value + h.count);
      break;
    case IfdEntry::ASCII:
      e.text.assign(reinterpret_cast<const char*>(value), h.count);
      // Only one trailing NUL is removed; embedded or repeated NULs stay in the text.
      if (!e.text.empty() && e.text.back() == '\0') e.text.pop_back();
      break;
    case IfdEntry::SHORT:
      for (std::uint32_t i = 0; i < h.count; ++i) e.shorts.push_back(read16<Intel>(value + 2 * i));
      break;
    case IfdEntry::LONG:
      for (std::uint32_t i = 0; i < h.count; ++i) e.longs.push_back(read32<Intel>(value + 4 * i));
      break;
    case IfdEntry::RATIONAL:
      for (std::uint32_t i = 0; i < h.count; ++i) e.rationals.push_back(readRational<Intel>(value + 8 * i));
      break;
    default:
      break;
  }
  return e;
}

// Explicit instantiations emit both byte-order versions here, so code in other files can link
// against them.
template IfdEntryHeader readIfdEntryHeader<true>(const unsigned char*);
template IfdEntryHeader readIfdEntryHeader<false>(const unsigned char*);
template Rational readRational<true>(const unsigned char*);
template Rational readRational<false>(const unsigned char*);
template IfdEntry parseIfdEntry<true>(const unsigned char*, std::uint32_t, std::uint32_t);
template IfdEntry parseIfdEntry<false>(const unsigned char*, std::uint32_t, std::uint32_t);

// Resets every field to its default by assigning a freshly built object.
void ExifInfo::clear() { *this = ExifInfo(); }

std::uint32_t ExifInfo::parseFromJpeg(const ExifBuffer& buffer) {
  return parseFromJpeg(buffer.data, buffer.length);
}

std::uint32_t ExifInfo::parseFromJpeg(const unsigned char* b, std::uint32_t n) {
  if (!b || n < 4) return EXIF_RESULT_NOT_JPEG;
  if (b[0] != 0xFF || b[1] != 0xD8) return EXIF_RESULT_NOT_JPEG;
  // Trims trailing bytes until the buffer ends in FF D9; two junk bytes after that marker shrink n
  // by 2. The search gives up once n reaches 3.
  while (b[n - 2] != 0xFF || b[n - 1] != 0xD9) {
    if (n == 3) return EXIF_RESULT_NOT_JPEG;
    --n;
  }
  // Runs only after the JPEG checks pass, so a NOT_JPEG result leaves the earlier field values
  // untouched.
  clear();
  std::uint64_t i = 0;
  for (; i + 1 < n; ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xE1) break;
  // When no FF E1 pair is found, i = n - 1 makes the next test fail, which yields NO_EXIF_SEGMENT.
  if (i + 1 >= n) i = n - 1;
  if (i + 4 > n) return EXIF_RESULT_NO_EXIF_SEGMENT;
  // Big-endian segment length, counting its own two bytes; it must be at least 16 and lie within
  // n.
  const std::uint64_t m = static_cast<std::uint64_t>(b[i + 2]) * 256 + b[i + 3];
  if (i + 2 + m > n || m < 16) return EXIF_RESULT_CORRUPT;
  // Passes every byte from after the length field to the trimmed end, not just the m bytes of the
  // segment, so later offsets are checked against this larger length.
  return parseExifSegment(b + i + 4, static_cast<std::uint32_t>(n - i - 4));
}

std::uint32_t ExifInfo::parseExifSegment(const unsigned char* s, std::uint32_t length) {
  static const unsigned char kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (!s || length < 6 || std::memcmp(s, kHeader, 6) != 0) return EXIF_RESULT_NO_EXIF_SEGMENT;
  // Bytes through index 13 are needed: byte order at 6–7, the 42 mark at 8–9 and the first
  // directory offset at 10–13.
  if (length <= 13) return EXIF_RESULT_CORRUPT;
  if (s[6] == 'I' && s[7] == 'I') {
    byte_order_intel = true;
    return parseTiff<true>(s, length);
  }
  if (s[6] == 'M' && s[7] == 'M') {
    byte_order_intel = false;
    return parseTiff<false>(s, length);
  }
  return EXIF_RESULT_BAD_BYTE_ORDER;
}

template <bool Intel>
std::uint32_t ExifInfo::parseTiff(const unsigned char* s, std::uint32_t length) {
  const std::uint64_t L = length;
  if (read16<Intel>(s + 8) != 42) return EXIF_RESULT_CORRUPT;
  // O counts from the byte-order mark, so this directory's entry count sits at s + O + 6.
  const std::uint64_t O = read32<Intel>(s + 10);
  if (O + 6 >= L || O + 8 > L) return EXIF_RESULT_CORRUPT;
  std::uint64_t N = read16<Intel>(s + O + 6);
  // Needs 2 count bytes, 12 per entry and 4 trailing bytes: O = 8 with N = 10 needs L ≥ 140. This
  // also keeps every entry read in the loop in bounds.
  if (O + 12 + 12 * N > L) return EXIF_RESULT_CORRUPT;

  // E and G start at L, so when no pointer tag appears the later "+ 4 <= L" tests fail and those
  // directories are skipped.
  std::uint64_t E = L, G = L;
  for (std::uint64_t k = 0; k < N; ++k) {
    const IfdEntry e = parseIfdEntry<Intel>(s, static_cast<std::uint32_t>(O + 8 + 12 * k), length);
    switch (e.tag) {
      case 0x0102:
        if (e.format == IfdEntry::SHORT && !e.shorts.empty()) bits_per_sample = e.shorts[0];
        break;
      case 0x010E:
        if (e.format == IfdEntry::ASCII) image_description = e.text;
        break;
      case 0x010F:
        if (e.format == IfdEntry::ASCII) make = e.text;
        break;
      case 0x0110:
        if (e.format == IfdEntry::ASCII) model = e.text;
        break;
      case 0x0112:
        if (e.format == IfdEntry::SHORT && !e.shorts.empty()) orientation = e.shorts[0];
        break;
      case 0x0131:
        if (e.format == IfdEntry::ASCII) software = e.text;
        break;
      case 0x0132:
        if (e.format == IfdEntry::ASCII) date_time = e.text;
        break;
      case 0x8298:
        if (e.format == IfdEntry::ASCII) rights_notice = e.text;
        break;
      case 0x8769:
        // The data field is used as an offset whatever the entry's format; a repeated tag
        // overwrites the earlier value.
        E = static_cast<std::uint64_t>(e.data) + kTiffStart;
        break;
      case 0x8825:
        G = static_cast<std::uint64_t>(e.data) + kTiffStart;
        break;
      default:
        break;
    }
  }

  if (E + 4 <= L) {
    // E already includes the six-byte shift, so the count is read at s + E directly.
    N = read16<Intel>(s + E);
    // Same layout as the first directory: 2 count bytes, 12 per entry and 4 trailing bytes, with
    // entries starting at E + 2.
    if (E + 6 + 12 * N > L) return EXIF_RESULT_CORRUPT;
    for (std::uint64_t k = 0; k < N; ++k) {
      const IfdEntry e = parseIfdEntry<Intel>(s, static_cast<std::uint32_t>(E + 2 + 12 * k), length);
      const bool isShort = e.format == IfdEntry::SHORT && !e.shorts.empty();
      const bool isRational = e.format == IfdEntry::RATIONAL && !e.rationals.empty();
      const bool isText = e.format == IfdEntry::ASCII;
      // First rational's value, read only by the rational-tag cases below.
      const double r0 = isRational ? e.rationals[0].value() : 0.0;
      switch (e.tag) {
        case 0x829A: if (isRational) exposure_time = r0; break;
        case 0x829D: if (isRational) f_number = r0; break;
        case 0x8822: if (isShort) exposure_program = e.shorts[0]; break;
        case 0x8827: if (isShort) iso_speed = e.shorts[0]; break;
        case 0x9003: if (isText) date_time_original = e.text; break;
        case 0x9004: if (isText) date_time_digitized = e.text; break;
        case 0x9201: if (isRational) shutter_speed_value = r0; break;
        case 0x9204: if (isRational) exposure_bias_value = r0; break;
        case 0x9206: if (isRational) subject_distance = r0; break;
        case 0x9207: if (isShort) metering_mode = e.shorts[0]; break;
        case 0x9209:
          if (isShort) {
            // Bit 0 is fired, bits 1–2 are returned light and bits 3–4 are mode. For example, 0x19
            // (binary 11001) gives fired 1, returned light 0 and mode 3.
            const std::uint16_t f = e.shorts[0];
            flash_fired = static_cast<std::uint8_t>(f & 1);
            flash_returned_light = static_cast<std::uint16_t>((f >> 1) & 3);
            flash_mode = static_cast<std::uint16_t>((f >> 3) & 3);
          }
          break;
        case 0x920A: if (isRational) focal_length = r0; break;
        case 0x9291: if (isText) sub_sec_time_original = e.text; break;
        case 0xA002:
          // The size tags are accepted as either LONG or SHORT.
          if (e.format == IfdEntry::LONG && !e.longs.empty()) image_width = e.longs[0];
          else if (isShort) image_width = e.shorts[0];
          break;
        case 0xA003:
          if (e.format == IfdEntry::LONG && !e.longs.empty()) image_height = e.longs[0];
          else if (isShort) image_height = e.shorts[0];
          break;
        case 0xA20E: if (isRational) focal_plane_x_resolution = r0; break;
        case 0xA20F: if (isRational) focal_plane_y_resolution = r0; break;
        case 0xA210: if (isShort) focal_plane_resolution_unit = e.shorts[0]; break;
        case 0xA405: if (isShort) focal_length_35mm = e.shorts[0]; break;
        case 0xA432:
          if (e.format == IfdEntry::RATIONAL) {
            // Fills up to four fields in this order from the rationals present; a shorter list
            // leaves the remaining fields unchanged.
            double* lens[4] = {&lens_focal_length_min, &lens_focal_length_max, &lens_f_stop_min,
                               &lens_f_stop_max};
            for (std::size_t i = 0; i < e.rationals.size() && i < 4; ++i) *lens[i] = e.rationals[i].value();
          }
          break;
        case 0xA433: if (isText) lens_make = e.text; break;
        case 0xA434: if (isText) lens_model = e.text; break;
        default: break;
      }
    }
  }

  // A missing third directory is not an error.
  if (G + 4 > L) return EXIF_RESULT_OK;
  N = read16<Intel>(s + G);
  if (G + 6 + 12 * N > L) return EXIF_RESULT_CORRUPT;
  // Reads the index-th rational at the stored offset after a bounds check. Entries here bypass
  // parseIfdEntry, so the format is checked only through the rational flag.
  auto rationalAt = [&](const IfdEntryHeader& h, std::uint32_t index, double& out) {
    const std::uint64_t at = static_cast<std::uint64_t>(h.data) + kTiffStart + 8ull * index;
    if (at + 8 > L) return false;
    out = readRational<Intel>(s + at).value();
    return true;
  };
  for (std::uint64_t k = 0; k < N; ++k) {
    const unsigned char* p = s + G + 2 + 12 * k;
    const IfdEntryHeader h = readIfdEntryHeader<Intel>(p);
    // First byte of the data field, where a one-character reference value sits inline.
    const unsigned char byte = p[8];
    const bool rational = h.format == IfdEntry::RATIONAL || h.format == IfdEntry::SRATIONAL;
    switch (h.tag) {
      case 1:
        // The reference and value tags may come in either order, because whichever is handled
        // second applies the sign. With 40, 30 and 36 plus 'S', the result is 40 + 0.5 + 0.01 =
        // 40.51, then -40.51.
        gps_latitude_ref = byte == 0 ? '?' : static_cast<char>(byte);
        if (gps_latitude_ref == 'S') gps_latitude = -gps_latitude;
        break;
      case 2:
        // Degrees, minutes and seconds are taken only when there are exactly three rationals.
        if (rational && h.count == 3) {
          double d = 0, m = 0, sec = 0;
          if (rationalAt(h, 0, d) && rationalAt(h, 1, m) && rationalAt(h, 2, sec)) {
            gps_latitude_degrees = d;
            gps_latitude_minutes = m;
            gps_latitude_seconds = sec;
            gps_latitude = d + m / 60 + sec / 3600;
            if (gps_latitude_ref == 'S') gps_latitude = -gps_latitude;
          }
        }
        break;
      case 3:
        gps_longitude_ref = byte == 0 ? '?' : static_cast<char>(byte);
        if (gps_longitude_ref == 'W') gps_longitude = -gps_longitude;
        break;
      case 4:
        if (rational && h.count == 3) {
          double d = 0, m = 0, sec = 0;
          if (rationalAt(h, 0, d) && rationalAt(h, 1, m) && rationalAt(h, 2, sec)) {
            gps_longitude_degrees = d;
            gps_longitude_minutes = m;
            gps_longitude_seconds = sec;
            gps_longitude = d + m / 60 + sec / 3600;
            if (gps_longitude_ref == 'W') gps_longitude = -gps_longitude;
          }
        }
        break;
      case 5:
        // A reference of 1 makes the altitude negative, whether the altitude tag comes before or
        // after this one.
        gps_altitude_ref = byte;
        if (gps_altitude_ref == 1) gps_altitude = -gps_altitude;
        break;
      case 6:
        if (rational) {
          double a = 0;
          if (rationalAt(h, 0, a)) {
            gps_altitude = a;
            if (gps_altitude_ref == 1) gps_altitude = -gps_altitude;
          }
        }
        break;
      case 11:
        if (rational) {
          double dop = 0;
          if (rationalAt(h, 0, dop)) gps_dop = dop;
        }
        break;
      default:
        break;
    }
  }
  return EXIF_RESULT_OK;
}

}  // namespace exif
}  // namespace utils
}  // namespace nyx
