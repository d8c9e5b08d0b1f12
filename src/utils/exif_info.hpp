#pragma once
// A bounded EXIF reader for JPEG files: walks the APP1 segment (TIFF header,
// IFD0, the Exif sub-IFD and the GPS IFD) and fills `ExifInfo`. Malformed data
// never throws: the result code says what was wrong and the fields filled
// before the fault keep their values.
#include <cstdint>
#include <string>
#include <vector>

namespace nyx {
namespace utils {
namespace exif {

enum ExifResult : std::uint32_t {
  EXIF_RESULT_OK = 0,
  EXIF_RESULT_NOT_JPEG = 1982,
  EXIF_RESULT_NO_EXIF_SEGMENT = 1983,
  EXIF_RESULT_BAD_BYTE_ORDER = 1984,
  EXIF_RESULT_CORRUPT = 1985,
};

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  double value() const { return denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator; }
};

struct IfdEntry {
  enum Format : std::uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    UNDEFINED = 7,
    SLONG = 9,
    SRATIONAL = 10,
  };
  std::uint16_t tag = 0xFF;
  std::uint16_t format = 0xFF;
  std::uint32_t data = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> bytes;
  std::string text;
  std::vector<std::uint16_t> shorts;
  std::vector<std::uint32_t> longs;
  std::vector<Rational> rationals;

  void releaseValue();
};

struct IfdEntryHeader {
  std::uint16_t tag = 0;
  std::uint16_t format = 0;
  std::uint32_t count = 0;
  std::uint32_t data = 0;
};

struct ExifBuffer {
  const unsigned char* data = nullptr;
  std::uint32_t length = 0;
};

// One form per byte order (little-endian "II" when Intel is true).
template <bool Intel>
IfdEntryHeader readIfdEntryHeader(const unsigned char* p);
template <bool Intel>
Rational readRational(const unsigned char* p);
// The entry at position `pos` of the segment `s` of `length` bytes.
template <bool Intel>
IfdEntry parseIfdEntry(const unsigned char* s, std::uint32_t pos, std::uint32_t length);

struct ExifInfo {
  bool byte_order_intel = false;
  std::string image_description;
  std::string make;
  std::string model;
  std::uint16_t orientation = 0;
  std::uint16_t bits_per_sample = 0;
  std::string software;
  std::string date_time;
  std::string date_time_original;
  std::string date_time_digitized;
  std::string sub_sec_time_original;
  std::string rights_notice;
  double exposure_time = 0;
  double f_number = 0;
  std::uint16_t exposure_program = 0;
  std::uint16_t iso_speed = 0;
  double shutter_speed_value = 0;
  double exposure_bias_value = 0;
  double subject_distance = 0;
  double focal_length = 0;
  std::uint16_t focal_length_35mm = 0;
  std::uint8_t flash_fired = 0;
  std::uint16_t flash_returned_light = 0;
  std::uint16_t flash_mode = 0;
  std::uint16_t metering_mode = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  double gps_latitude = 0;
  double gps_longitude = 0;
  double gps_altitude = 0;
  std::uint8_t gps_altitude_ref = 0;
  double gps_dop = 0;
  double gps_latitude_degrees = 0;
  double gps_latitude_minutes = 0;
  double gps_latitude_seconds = 0;
  char gps_latitude_ref = '?';
  double gps_longitude_degrees = 0;
  double gps_longitude_minutes = 0;
  double gps_longitude_seconds = 0;
  char gps_longitude_ref = '?';
  double lens_f_stop_min = 0;
  double lens_f_stop_max = 0;
  double lens_focal_length_min = 0;
  double lens_focal_length_max = 0;
  double focal_plane_x_resolution = 0;
  double focal_plane_y_resolution = 0;
  std::uint16_t focal_plane_resolution_unit = 0;
  std::string lens_make;
  std::string lens_model;

  void clear();
  // The bytes of a whole JPEG file.
  std::uint32_t parseFromJpeg(const unsigned char* data, std::uint32_t length);
  std::uint32_t parseFromJpeg(const ExifBuffer& buffer);
  // `s` points at the "Exif" header; `length` bytes follow up to the end of
  // the file data.
  std::uint32_t parseExifSegment(const unsigned char* s, std::uint32_t length);

 private:
  template <bool Intel>
  std::uint32_t parseTiff(const unsigned char* s, std::uint32_t length);
};

}  // namespace exif
}  // namespace utils
}  // namespace nyx
