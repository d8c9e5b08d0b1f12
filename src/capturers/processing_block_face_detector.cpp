/*
 * Runs a FACE_DETECTOR processing block as a face detector. The constructor turns the capturer
 * configuration into a block configuration Context and builds the block once. Each list detection
 * packs the RGB image into a request Context, runs the block and turns each returned object's
 * fractional box corners into a pixel rectangle. The rotated-image overload passes this detector
 * to nyx::detectOnRotatedImage.
 */
#include "capturers/processing_block_face_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/image_blob.hpp"
#include "detectors/detector_rotation.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::data::context::v2::Context;

// The nearest int32, halves away from zero; NaN gives 0 and values beyond
// the int32 range the nearest end of it.
std::int32_t nearestInt32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// Example: min_size 80 gives lround(1.6) = 2, so level 2; 200 gives 4, capped to 3, so level 1; 0
// gives level 4; -100 gives -2, so level 3. Levels therefore stay in 1..4.
std::int64_t precisionLevelOfMinSize(int min_size) {
  const long n = std::lround(min_size / 50.0);
  return n < 0 ? 3 : 4 - std::min<long>(n, 3);
}

Context makeDetectorBlockConfig(const std::string& data_root, const nyx::utils::OverridableConfig& config) {
  const int version = config.getInt("version");
  Context c;
  c["unit_type"] = std::string("FACE_DETECTOR");
  c["@sdk_path"] = data_root;
  c["modification"] = config.getString("modification");
  c["confidence_threshold"] = config.getDouble("confidence_threshold");
  c["iou_threshold"] = config.getDouble("iou_threshold");
  c["use_cuda"] = config.getInt("use_cuda") != 0;
  c["use_legacy"] = config.getInt("use_legacy") != 0;
  // Any version other than 0, negative ones included, passes through unchanged.
  c["version"] = static_cast<std::int64_t>(version == 0 ? 1 : version);
  c["precision_level"] = precisionLevelOfMinSize(config.getInt("min_size"));
  c["coarse_confidence_threshold"] = config.getDouble("coarse_confidence_threshold");
  return c;
}

ProcessingBlockFaceDetector::ProcessingBlockFaceDetector(const std::string& data_root,
                                                         const nyx::utils::OverridableConfig& config)
    : block(makeDetectorBlockConfig(data_root, config), data_root) {}

ProcessingBlockFaceDetector::~ProcessingBlockFaceDetector() = default;

bool ProcessingBlockFaceDetector::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  const cv::Mat m = image->getRgb();  // R, G, B, or the grey form of a grey image
  const double width = m.cols, height = m.rows;
  Context request;
  nyx::data::cvMatToBsm(request["image"], m, false);
  block.process(request);

  // Faces are gathered here and appended only after every object has been read, so a Context error
  // part-way leaves the caller's list untouched.
  std::vector<Face> found;
  // Reading through a const reference makes each lookup use the const operator[].
  const Context& read = request;
  if (read.contains("objects")) {
    const Context& objects = read["objects"];
    // A missing or scalar "objects" entry yields no faces, and the call still returns true.
    if (objects.isArray() || objects.isMap()) {
      for (const Context& object : objects) {
        Face face;
        const Context& bbox = object["bbox"];
        const double b0 = bbox[0].get<double>();
        const double b1 = bbox[1].get<double>();
        const double b2 = bbox[2].get<double>();
        const double b3 = bbox[3].get<double>();
        // The 64-bit block id is narrowed to int32 by a plain cast.
        face.id = static_cast<std::int32_t>(object["id"].get<std::int64_t>());
        // Example: bbox (0.25, 0.1, 0.75, 0.6) on a 640x480 image gives corners (160, 48) and
        // (480, 288), so the rect is x 160, y 48, width 320, height 240.
        const std::int32_t x1 = nearestInt32(b0 * width), y1 = nearestInt32(b1 * height);
        const std::int32_t x2 = nearestInt32(b2 * width), y2 = nearestInt32(b3 * height);
        // Taking min and max keeps width and height non-negative even when the block gives the
        // corners in swapped order.
        face.rect.x = std::min(x1, x2);
        face.rect.y = std::min(y1, y2);
        face.rect.width = std::max(x1, x2) - face.rect.x;
        face.rect.height = std::max(y1, y2) - face.rect.y;
        face.score = static_cast<float>(object["confidence"].get<double>());
        found.push_back(face);
      }
    }
  }
  faces.insert(faces.end(), found.begin(), found.end());
  // Failures reach the caller only as exceptions; this return value never signals them.
  return true;
}

std::vector<nyx::detector::DetectedFace> ProcessingBlockFaceDetector::detect(const imaget::ImagePtr& image,
                                                                             const nyx::LbfDetectorParams& params,
                                                                             const cv::Mat&) {
  // The mask argument is ignored.
  return nyx::detectOnRotatedImage(*this, image, params, 0x5f84a542);
}

}  // namespace lumivex
}  // namespace zorb
