// The face sample stream: RawSample::save (always version 3), the reader
// readRawSample (versions 0 to 3; the messages name the service operation
// that reads it, LumivexService::loadRawSample) and RawSample::encodeImage.
//
// Every field goes through one write / read call of exactly its width, in the
// host byte layout (little-endian on every target). Record sizes: key point
// 20 bytes (v0), 24 (v1), 32 (v2, v3); iris point 28 (v3).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "sample/raw_sample.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::fitter::NyxKeyPoints;

using namespace raw_sample_wrap;

// Writes the bytes of one value in one call.
template <class T>
void put(stl_wraps::WrapOStream& out, const T& value) {
  // Writes the value's raw bytes in host order, with no conversion.
  out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Stores a bool as a four-byte word, 1 or 0.
void putBool(stl_wraps::WrapOStream& out, bool value) { put<std::uint32_t>(out, value ? 1u : 0u); }

template <class T>
T get(stl_wraps::WrapIStream& in) {
  // The value starts zeroed before the stream fills it.
  T value{};
  in.read(reinterpret_cast<char*>(&value), sizeof(T));
  return value;
}

// Any nonzero word reads as true.
bool getBool(stl_wraps::WrapIStream& in) { return get<std::uint32_t>(in) != 0; }

// Version 0 streams store no points source, so it is inferred from the number of key points. Any
// count not listed gives PS_UNDEFINED.
std::int32_t pointsSourceOfCount(std::uint32_t count) {
  switch (count) {
    case 47: return NyxKeyPoints::PS_ESR;
    case 31: return NyxKeyPoints::PS_LBF29;
    case 70: return NyxKeyPoints::PS_LBF68;
    case 101: return NyxKeyPoints::PS_LBF68_29;
    case 21: return NyxKeyPoints::PS_FDA;
    case 470: return NyxKeyPoints::PS_MESH;
    default: return NyxKeyPoints::PS_UNDEFINED;
  }
}

// Where a stored sample's geometry may lie, in pixels of its image: the
// image widened on every side by its larger side (a face may reach past the
// edge of the frame, never far past it).
struct GeometryBounds {
  double left, top, right, bottom;

  explicit GeometryBounds(const imaget::ImagePtr& image) {
    // Example: a 640 x 480 image gives x from -640 to 1280 and y from -640 to 1120.
    const double larger = std::max(image->cols, image->rows);
    left = -larger;
    top = -larger;
    right = image->cols + larger;
    bottom = image->rows + larger;
  }
  // The bounds are inclusive on every side.
  bool holds(double x, double y) const { return x >= left && x <= right && y >= top && y <= bottom; }
  std::string text() const { return NYX_STR(left << ".." << right << " x " << top << ".." << bottom); }
};

// The frame coordinates of a sample stay within this magnitude, so that
// rectangles and cut sizes in frame pixels fit an int32.
constexpr double kLargestFrameCoordinate = 1 << 30;

bool finite(double v) { return std::isfinite(v); }

// Requires x, y and z of each point to be finite, but bounds only x and y; z has no range.
void checkPoints(const std::vector<NyxKeyPoints::Point>& points, const GeometryBounds& bounds) {
  for (const NyxKeyPoints::Point& p : points) {
    NYX_ASSERT_ANON_D(finite(p.x) && finite(p.y) && finite(p.z), 0xc3e5120b,
                      "LumivexService::loadRawSample: key point " << p.x << ", " << p.y << ", " << p.z
                                                                  << " is not finite");
    NYX_ASSERT_ANON_D(bounds.holds(p.x, p.y), 0x5e07b3c4,
                      "LumivexService::loadRawSample: key point " << p.x << ", " << p.y << " lies outside "
                                                                  << bounds.text());
  }
}

}  // namespace

void RawSample::encodeImage(const cv::Mat& image, std::int32_t format, std::vector<unsigned char>& bytes) {
  // The unsigned cast makes negative formats fail too: -1 becomes 4294967295.
  NYX_ASSERT_TD(static_cast<std::uint32_t>(format) < 4u, "format >= 0 && format < 4", 0xe76f4117,
                "RawSample::encodeImage error: wrong save format. The following formats are currently "
                "supported: 0 - `.jpg`, 1 - `.png`, 2 - `.tif`, 3 - `.bmp`"
                    << " ");
  NYX_ASSERT_TD(!image.empty() && (image.type() == CV_8UC1 || image.type() == CV_8UC3),
                "!image.empty() && (image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)) || image.type() "
                "== (((0) & ((1 << 3) - 1)) + (((3)-1) << 3)))",
                0x92e5cd87,
                "RawSample::encodeImage error: the image must be non-empty and in CV_8UC1 or CV_8UC3 format"
                    << " ");
  // The extension alone selects the codec; the index matches the format numbers in the message
  // above.
  static const char* const extensions[4] = {".jpg", ".png", ".tif", ".bmp"};
  // Each codec reads only its own setting: JPEG quality 100, PNG compression 9, binary PXM.
  const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 100, cv::IMWRITE_PNG_COMPRESSION, 9,
                                   cv::IMWRITE_PXM_BINARY, 1};
  bytes.clear();
  bool ok = false;
  // OpenCV exceptions are turned into the same failure as a false result, so every encoding error
  // reaches the single assert below.
  try {
    ok = cv::imencode(extensions[format], image, bytes, params);
  } catch (const cv::Exception&) {
    ok = false;
  }
  NYX_ASSERT_ANON_D(ok && !bytes.empty(), 0x85b9bf49, "encode error");
}

// Always writes the version 3 layout. With save_without_image, no image is stored and all geometry
// is converted to frame coordinates, then shifted and scaled by the space arguments. With an
// image, the space arguments must leave coordinates unchanged.
void RawSample::save(stl_wraps::WrapOStream& output, std::int32_t format, bool save_without_image,
                     apiException** out_exception, double space_translation_x, double space_translation_y,
                     double space_scale) const {
  wrapApiCall<void>(out_exception, kWrapSave, [&] {
    NYX_ASSERT(_image, 0xbc453917);
    NYX_ASSERT(save_without_image || space_translation_x == 0, 0x033c491a);
    NYX_ASSERT(save_without_image || space_translation_y == 0, 0xe09b4f76);
    NYX_ASSERT(save_without_image || space_scale == 1.0, 0xb8e70100);
    // The unsigned cast rejects negative types as well as values above 2.
    NYX_ASSERT_T(static_cast<std::uint32_t>(_type) <= 2u,
                 "_type == SAMPLE_TYPE_FRONTAL || _type == SAMPLE_TYPE_LEFT_PROFILE || _type == "
                 "SAMPLE_TYPE_RIGHT_PROFILE",
                 0xc2534cba);
    // A frontal sample must have key points including both eyes; profile samples must have none.
    if (_type == SAMPLE_TYPE_FRONTAL) {
      NYX_ASSERT_D(!_keypoints.empty(), 0x9f8b9fca, "RawSample::save error: no keypoints" << " ");
      NYX_ASSERT(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE), 0xf335fab3);
      NYX_ASSERT(_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE), 0x7d785718);
    } else {
      NYX_ASSERT_D(_keypoints.empty(), 0x0e764b69, "RawSample::save error: no keypoints" << " ");
    }

    // The pixel type is recorded even when no image is stored, and the reader checks it in both
    // cases.
    const cv::Mat form = _image->colored ? _image->getBgr() : _image->getGray();
    const std::uint32_t image_type = static_cast<std::uint32_t>(form.type());
    std::vector<unsigned char> file_bytes;
    // Without an image file_bytes stays empty, so the stored length is 0; the reader uses that
    // length to decide which load path applies.
    if (!save_without_image) encodeImage(form, format, file_bytes);

    // Coordinates as they go out.
    cv::RotatedRect rrect = _rrect;
    cv::Point offset = _image_offset;
    double scale = _image_scale;
    std::vector<NyxKeyPoints::Point> points = _keypoints.getPoints();
    std::vector<NyxKeyPoints::Point> iris_points = _iris_keypoints.getPoints();
    // Frame coordinate = value / _image_scale + _image_offset; then (frame + translation) *
    // space_scale. Example: x 100, scale 0.5, offset 300 gives 500; translation -100 and space
    // scale 2 give 800.
    if (save_without_image) {
      const float fcx = static_cast<float>(rrect.center.x / _image_scale + _image_offset.x);
      const float fcy = static_cast<float>(rrect.center.y / _image_scale + _image_offset.y);
      rrect.center.x = static_cast<float>((fcx + space_translation_x) * space_scale);
      rrect.center.y = static_cast<float>((fcy + space_translation_y) * space_scale);
      const float fw = static_cast<float>(rrect.size.width / _image_scale);
      const float fh = static_cast<float>(rrect.size.height / _image_scale);
      rrect.size.width = static_cast<float>(fw * space_scale);
      rrect.size.height = static_cast<float>(fh * space_scale);
      // Key points and iris points get the same mapping; z is not changed.
      for (auto* set : {&points, &iris_points}) {
        for (NyxKeyPoints::Point& p : *set) {
          const double fx = p.x / _image_scale + _image_offset.x;
          const double fy = p.y / _image_scale + _image_offset.y;
          p.x = (fx + space_translation_x) * space_scale;
          p.y = (fy + space_translation_y) * space_scale;
        }
      }
      // The geometry is now in frame space, so the stored offset and scale become the identity.
      offset = cv::Point(0, 0);
      scale = 1.0;
    }

    // Header: the start label, image type, byte length, then the encoded file if any.
    put<std::uint32_t>(output, start_save_labels[3]);
    put<std::uint32_t>(output, image_type);
    put<std::uint32_t>(output, static_cast<std::uint32_t>(file_bytes.size()));
    if (!file_bytes.empty())
      output.write(reinterpret_cast<const char*>(file_bytes.data()), file_bytes.size());

    // The layout detection calls sit just before the first float field and the first double field;
    // the fields themselves are written raw.
    nyx::utils::binaryio::HostLayout layout;
    put<std::int32_t>(output, _id);
    put<std::int32_t>(output, _frame_id);
    put<std::int32_t>(output, _type);
    nyx::utils::binaryio::detectHostFloatEndianness(layout);
    put<float>(output, rrect.center.x);
    put<float>(output, rrect.center.y);
    put<float>(output, rrect.size.width);
    put<float>(output, rrect.size.height);
    put<float>(output, rrect.angle);
    nyx::utils::binaryio::detectHostDoubleEndianness(layout);
    put<double>(output, _yaw);
    put<double>(output, _pitch);
    put<double>(output, _roll);
    put<std::int32_t>(output, offset.x);
    put<std::int32_t>(output, offset.y);
    put<double>(output, scale);
    // Each point record is feature, x, y, z, then the visibility score.
    put<std::uint32_t>(output, static_cast<std::uint32_t>(points.size()));
    for (const NyxKeyPoints::Point& p : points) {
      put<std::int32_t>(output, p.feature);
      put<double>(output, p.x);
      put<double>(output, p.y);
      put<double>(output, p.z);
      put<float>(output, p.visibility_score);
    }
    // The key point set's metadata follows its points: source, directions flag, top and front
    // directions, face visibility flag and score, then the points visibility flag.
    put<std::int32_t>(output, _keypoints.points_source);
    putBool(output, _keypoints.with_directions);
    for (int i = 0; i < 3; ++i) put<float>(output, _keypoints.top_direction[i]);
    for (int i = 0; i < 3; ++i) put<float>(output, _keypoints.front_direction[i]);
    putBool(output, _keypoints.with_face_visibility);
    put<float>(output, _keypoints.face_visibility_score);
    putBool(output, _keypoints.with_points_visibility);
    put<std::int32_t>(output, _iris_keypoints.points_source);
    put<std::uint32_t>(output, static_cast<std::uint32_t>(iris_points.size()));
    // Iris records omit the visibility score.
    for (const NyxKeyPoints::Point& p : iris_points) {
      put<std::int32_t>(output, p.feature);
      put<double>(output, p.x);
      put<double>(output, p.y);
      put<double>(output, p.z);
    }
    put<std::uint32_t>(output, end_save_labels[3]);
  });
}

// Reads one sample written by save. With image_in null the stream must contain the image; with
// image_in given the stream must contain none, and only then may translation and scale be applied.
// Each field is validated as it is read, and any failure asserts.
RawSample readRawSample(stl_wraps::WrapIStream& input, const imaget::ImagePtr& image_in,
                        double space_translation_x, double space_translation_y, double space_scale) {
  NYX_ASSERT(image_in || space_translation_x == 0, 0x9344505b);
  NYX_ASSERT(image_in || space_translation_y == 0, 0x5d1742f3);
  NYX_ASSERT(image_in || space_scale == 1, 0x85602eb0);

  RawSample sample;
  // The version is the index of the matching start label; if several match, the highest index
  // wins.
  const std::uint32_t start_label = get<std::uint32_t>(input);
  int serialization_version = -1;
  for (int v = 0; v < 4; ++v)
    if (start_label == RawSample::start_save_labels[v]) serialization_version = v;
  NYX_ASSERT_ANON_D(serialization_version >= 0, 0xa72af9a0, "LumivexService::loadRawSample: wrong start label");

  const std::uint32_t image_type = get<std::uint32_t>(input);
  NYX_ASSERT_T(image_type == CV_8UC1 || image_type == CV_8UC3, "image_type == CV_8UC1 || image_type == CV_8UC3",
               0x49835b14);
  const std::uint32_t image_length = get<std::uint32_t>(input);
  // A nonzero length means the image is stored in the stream, which is only allowed when no image
  // is passed in.
  if (image_length > 0) {
    NYX_ASSERT_TD(!image_in, "!image_in", 0x38a1f41f,
                  "LumivexService::loadRawSampleWithoutImage error: you are trying to load a sample with saved "
                  "image through loadRawSampleWithoutImage. Use LumivexService::loadRawSample for this."
                      << " ");
    // The length is capped before the buffer is allocated.
    NYX_ASSERT_D(image_length <= RawSample::max_encoded_image_size, 0x5ab1e1e7,
                 "LumivexService::loadRawSample: image length " << image_length << " exceeds the limit of "
                                                                 << RawSample::max_encoded_image_size << " bytes ");
    std::vector<unsigned char> buffer(image_length, 0);
    input.read(reinterpret_cast<char*>(buffer.data()), buffer.size());
    sample._image = imaget::decodeImage(buffer.data(), static_cast<int>(buffer.size()), true, "RawSample::load");
    NYX_ASSERT_T(static_cast<std::uint32_t>(sample._image->getOriginal().type()) == image_type,
                 "sample._image->getOriginal().type() == image_type", 0x9da997a0);
  } else {
    // Without stored bytes the passed image is cloned; the same clone also serves as the original
    // image.
    NYX_ASSERT_ANON_D(image_in, 0x2d9f12a5,
                      "LumivexService::loadRawSample error: you are trying to load a sample without saved image. "
                      "Use LumivexService::loadRawSampleWithoutImage for this.");
    sample._image = imaget::cloneImage(image_in);
    sample._original_image = sample._image;
  }

  nyx::utils::binaryio::HostLayout layout;
  sample._id = get<std::int32_t>(input);
  // Version 0 has no frame id, so it reads as 0.
  sample._frame_id = serialization_version >= 1 ? get<std::int32_t>(input) : 0;
  sample._type = get<std::int32_t>(input);
  NYX_ASSERT_T(static_cast<std::uint32_t>(sample._type) <= 2u,
               "sample._type == SAMPLE_TYPE_FRONTAL || sample._type == SAMPLE_TYPE_LEFT_PROFILE || sample._type "
               "== SAMPLE_TYPE_RIGHT_PROFILE",
               0xf986cee7);

  nyx::utils::binaryio::detectHostFloatEndianness(layout);
  float rect[5];
  for (float& v : rect) v = get<float>(input);
  // The rectangle is read as floats and shifted and scaled like the points; the angle is kept as
  // stored.
  sample._rrect.center.x = static_cast<float>((rect[0] + space_translation_x) * space_scale);
  sample._rrect.center.y = static_cast<float>((rect[1] + space_translation_y) * space_scale);
  sample._rrect.size.width = static_cast<float>(rect[2] * space_scale);
  sample._rrect.size.height = static_cast<float>(rect[3] * space_scale);
  sample._rrect.angle = rect[4];
  // A NaN size also fails here, because NaN > 0 is false.
  NYX_ASSERT(sample._rrect.size.width > 0, 0xcf9f1423);
  NYX_ASSERT(sample._rrect.size.height > 0, 0x0eed489e);
  const cv::RotatedRect& r = sample._rrect;
  NYX_ASSERT_ANON_D(finite(r.center.x) && finite(r.center.y) && finite(r.size.width) &&
                        finite(r.size.height) && finite(r.angle),
                    0x4f2b8e61,
                    "LumivexService::loadRawSample: rectangle " << r.center.x << ", " << r.center.y << ", "
                                                                << r.size.width << " x " << r.size.height << ", "
                                                                << r.angle << " is not finite");
  // The bounds are in pixels of the sample's image, whether decoded or passed in. All four rotated
  // corners must lie inside them.
  const GeometryBounds bounds(sample._image);
  cv::Point2f corners[4];
  r.points(corners);
  for (const cv::Point2f& c : corners)
    NYX_ASSERT_ANON_D(bounds.holds(c.x, c.y), 0x92f4d6a8,
                      "LumivexService::loadRawSample: rectangle corner " << c.x << ", " << c.y << " lies outside "
                                                                         << bounds.text());

  nyx::utils::binaryio::detectHostDoubleEndianness(layout);
  sample._yaw = get<double>(input);
  sample._pitch = get<double>(input);
  sample._roll = get<double>(input);
  sample._image_offset.x = get<std::int32_t>(input);
  sample._image_offset.y = get<std::int32_t>(input);
  // A sample loaded against a passed image must have an identity offset and scale, which save
  // writes when it omits the image.
  NYX_ASSERT(sample._image_offset.x == 0 || !image_in, 0xed5e45c0);
  NYX_ASSERT(sample._image_offset.y == 0 || !image_in, 0xafa24d33);
  sample._image_scale = get<double>(input);
  NYX_ASSERT(sample._image_scale > 0, 0x8287a3d6);
  NYX_ASSERT(sample._image_scale == 1 || !image_in, 0xc805c834);
  // The widened image in frame coordinates, in double precision.
  const double scale = sample._image_scale, ox = sample._image_offset.x, oy = sample._image_offset.y;
  // Maps the widened image back to the frame. Example: a 640 x 480 image at scale 0.5 with zero
  // offset reaches x = 1280 / 0.5 = 2560.
  const double frame[4] = {bounds.left / scale + ox, bounds.right / scale + ox, bounds.top / scale + oy,
                           bounds.bottom / scale + oy};
  NYX_ASSERT_ANON_D(finite(scale) && std::all_of(std::begin(frame), std::end(frame), [](double v) {
                      return std::abs(v) <= kLargestFrameCoordinate;
                    }),
                    0x38d1f5e2,
                    "LumivexService::loadRawSample: image offset " << sample._image_offset.x << ", "
                                                                   << sample._image_offset.y << " and scale "
                                                                   << scale
                                                                   << " place the sample beyond the frame "
                                                                      "coordinate range");

  const std::uint32_t keypoints_count = get<std::uint32_t>(input);
  // Frontal samples need at least one key point; every type is capped below 1000.
  if (sample._type == RawSample::SAMPLE_TYPE_FRONTAL) NYX_ASSERT(keypoints_count > 0, 0xffb3435f);
  NYX_ASSERT(keypoints_count < 1000, 0xb35abeab);
  std::vector<NyxKeyPoints::Point> points(keypoints_count);
  // Fields by version: z exists from version 2 (otherwise 0), the visibility score from version 1
  // (otherwise -1).
  for (NyxKeyPoints::Point& p : points) {
    p.feature = get<std::int32_t>(input);
    p.x = (get<double>(input) + space_translation_x) * space_scale;
    p.y = (get<double>(input) + space_translation_y) * space_scale;
    p.z = serialization_version >= 2 ? get<double>(input) : 0.0;
    p.visibility_score = serialization_version >= 1 ? get<float>(input) : -1.f;
  }
  // The points are checked after the space shift and scale have been applied.
  checkPoints(points, bounds);
  NyxKeyPoints& kp = sample._keypoints;
  if (serialization_version >= 1) {
    kp.points_source = get<std::int32_t>(input);
    kp.with_directions = getBool(input);
    for (int i = 0; i < 3; ++i) kp.top_direction[i] = get<float>(input);
    for (int i = 0; i < 3; ++i) kp.front_direction[i] = get<float>(input);
    kp.with_face_visibility = getBool(input);
    kp.face_visibility_score = get<float>(input);
    kp.with_points_visibility = getBool(input);
  } else {
    // Version 0 has no metadata fields; all other metadata keeps its default values.
    kp.points_source = pointsSourceOfCount(keypoints_count);
  }
  kp.setPoints(points);
  kp.check();
  // The same eye and empty-set rules as save apply.
  if (sample._type == RawSample::SAMPLE_TYPE_FRONTAL) {
    NYX_ASSERT(sample._keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE), 0x10397d69);
    NYX_ASSERT(sample._keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE), 0x24314bd0);
  } else {
    NYX_ASSERT(sample._keypoints.empty(), 0xbe7e7c28);
  }

  // Only version 3 stores iris points; older versions leave the iris set at its default. A stored
  // count must be 0 or 40.
  if (serialization_version == 3) {
    sample._iris_keypoints.points_source = get<std::int32_t>(input);
    const std::uint32_t iris_keypoints_count = get<std::uint32_t>(input);
    NYX_ASSERT(iris_keypoints_count == 0 || iris_keypoints_count == 40, 0xbd1a4f8f);
    std::vector<NyxKeyPoints::Point> iris(iris_keypoints_count);
    for (NyxKeyPoints::Point& p : iris) {
      p.feature = get<std::int32_t>(input);
      p.x = (get<double>(input) + space_translation_x) * space_scale;
      p.y = (get<double>(input) + space_translation_y) * space_scale;
      p.z = get<double>(input);
    }
    checkPoints(iris, bounds);
    sample._iris_keypoints.setPoints(iris);
    sample._iris_keypoints.check();
  }

  // The end label must be the one belonging to the start label's version.
  NYX_ASSERT_TD(get<std::uint32_t>(input) == RawSample::end_save_labels[serialization_version],
                "loadUInt(binary_stream) == RawSample::end_save_labels[serialization_version]", 0x616dad03,
                "LumivexService::loadRawSample: wrong final label" << " ");
  return sample;
}

}  // namespace lumivex
}  // namespace zorb
