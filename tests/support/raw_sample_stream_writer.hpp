#pragma once
// Builds face sample streams field by field, for streams of the older
// versions and for damaged ones.
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumivex_test {

class SampleStreamWriter {
 public:
  template <class T>
  SampleStreamWriter& put(T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
    return *this;
  }
  SampleStreamWriter& u32(std::uint32_t v) { return put(v); }
  SampleStreamWriter& i32(std::int32_t v) { return put(v); }
  SampleStreamWriter& f32(float v) { return put(v); }
  SampleStreamWriter& f64(double v) { return put(v); }
  SampleStreamWriter& boolean(bool v) { return put<std::uint32_t>(v ? 1u : 0u); }

  // Start label, image_type and L 0 (a stream without image).
  SampleStreamWriter& headWithoutImage(std::uint32_t start_label, std::uint32_t image_type = 16) {
    return u32(start_label).u32(image_type).u32(0);
  }
  // id, [frame id], type, rectangle, angles, offset, scale.
  SampleStreamWriter& body(int version, std::int32_t id, std::int32_t frame_id, std::int32_t type,
                           const float (&rect)[5]) {
    i32(id);
    if (version >= 1) i32(frame_id);
    i32(type);
    for (float v : rect) f32(v);
    f64(0.1).f64(0.2).f64(0.3);
    i32(0).i32(0);
    return f64(1.0);
  }
  // One key point record of the version.
  SampleStreamWriter& point(int version, std::int32_t feature, double x, double y, double z, float visibility) {
    i32(feature).f64(x).f64(y);
    if (version >= 2) f64(z);
    if (version >= 1) f32(visibility);
    return *this;
  }
  // Key-point set header (versions 1 to 3) with default directions.
  SampleStreamWriter& setHeader(std::int32_t points_source) {
    i32(points_source).boolean(false);
    for (int i = 0; i < 6; ++i) f32(0);
    return boolean(false).f32(-1).boolean(false);
  }

  std::vector<std::uint8_t> bytes;
};

}  // namespace lumivex_test
