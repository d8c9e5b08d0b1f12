/*
 * Implements the object detector block on top of the inference provider base. For each image,
 * prepareInput pads to a centred square, resizes it to the network side and fills a planar float
 * tensor, recording the offset needed to map results back. decode reads that item's rows from the
 * first output, filters them and suppresses overlaps, then writes boxes in image fractions.
 * preprocessSingle and postprocessSingle call these two functions, inputBlob hands the tensor to
 * the server, and start and collect work one request per input. Settings are read once at
 * construction and used by every decode.
 */
#include "modules/detection/object_detection_yoloxl_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/detection/base_detection_module.hpp"
#include "modules/multi_input_adapter.hpp"
#include "modules/unit_factory.hpp"
#include "modules/unit_registries.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace yoloxl {

namespace {

// Colour statistics of "normalization_type" 1 and 2 (source) and of the
// network (target), per channel.
constexpr double kTargetMean[3] = {103.67971527, 113.73006226, 119.69936721};
constexpr double kTargetDeviation[3] = {61.64344815, 60.78949902, 62.03317495};
// Row 0 serves normalization_type 1 and row 1 type 2; the inner index is the tensor plane.
constexpr double kSourceMean[2][3] = {{83.895, 87.21, 90.015}, {125.205, 127.755, 128.775}};
constexpr double kSourceDeviation[2][3] = {{29.835, 32.895, 35.955}, {51.765, 51.0, 51.51}};

constexpr std::size_t kRowSize = 6;

// Narrows to single precision; values beyond its range become infinities.
float narrow(double v) {
  // A threshold such as 1e40 becomes +infinity instead of an out-of-range conversion, so no score
  // passes it.
  if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Truncates toward zero to a 64-bit integer; not-a-number gives 0 and values
// beyond the range saturate.
std::int64_t truncate64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720e18f) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Truncates toward zero to an int; not-a-number gives 0, values beyond int
// saturate.
int truncateToInt(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.f) return 2147483647;
  if (v <= -2147483648.f) return -2147483647 - 1;
  return static_cast<int>(v);
}

struct Candidate {
  float x1, y1, x2, y2;
  float score;
  const std::string* name;
};

// Areas are whole pixels: a 2.9 x 2 overlap counts as 5, and a negative product counts as 0.
std::int64_t wholeArea(float w, float h) {
  const std::int64_t a = truncate64(w * h);
  return a < 0 ? 0 : a;
}

float iouOf(const Candidate& a, const Candidate& b) {
  std::int64_t inter = 0;
  // The intersection counts only when both boxes have positive width and height; the areas still
  // enter the union either way.
  if (a.x1 < a.x2 && a.y1 < a.y2 && b.x1 < b.x2 && b.y1 < b.y2) {
    const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (w > 0.f && h > 0.f) inter = wholeArea(w, h);
  }
  const std::int64_t areaA = wholeArea(a.x2 - a.x1, a.y2 - a.y1);
  const std::int64_t areaB = wholeArea(b.x2 - b.x1, b.y2 - b.y1);
  // Example: (0,0,10,10) and (5,0,15,10) share 50 of a 150 union, giving about 0.33.
  return static_cast<float>(inter) / static_cast<float>(areaA + areaB - inter);
}

nyx::utils::rassert::Error shapeError() { return NYX_FAIL_D(0x7b64809c, "unsupported output shape"); }

}  // namespace

void prepareInput(const Context& request, Context& prepared, const std::vector<std::int64_t>& shape) {
  // The shape is the network input [1, C, K, K]: C planes of a K x K square.
  const int C = static_cast<int>(shape[1]);
  const int K = static_cast<int>(shape[2]);
  cv::Mat image = nyx::data::bsmToCvMat(request.at("image"), true);
  double padding = 0;
  if (image.depth() == CV_8U)
    padding = 127;
  else if (image.depth() == CV_32F)
    padding = 0.5;
  else
    throw NYX_FAIL_D(0x11113333, "only 8U and 32F image types are suported");
  // The tensor has three planes: a one-channel image is expanded below, others
  // cannot be laid out.
  NYX_ASSERT_ANON_D(image.channels() == 1 || image.channels() == 3, 0x2c7e55a1,
                    "only 1 and 3 channel images are supported");

  const int m = std::max(image.rows, image.cols);
  // The square side is the longer image side, and an odd remainder goes below or to the right: 481
  // rows and 640 columns give 79 rows above and 80 below.
  const int top = (m - image.rows) / 2;
  const int left = (m - image.cols) / 2;
  cv::Mat square;
  cv::copyMakeBorder(image, square, top, m - image.rows - top, left, m - image.cols - left, cv::BORDER_CONSTANT,
                     cv::Scalar(padding, 0, 0, 0));
  cv::Mat resized;
  cv::resize(square, resized, cv::Size(K, K), 0, 0, cv::INTER_LINEAR);

  const long normalization = getContextValue<long>(request, "normalization_type", 0L);
  // Example: a 640-pixel square and K = 416 store scale 640/416 ≈ 1.538, which decode uses to map
  // network pixels back.
  prepared["result_offset"] = ResultOffset(left, top, static_cast<double>(m) / static_cast<double>(K));

  // Because conversion follows the border, a grey image's padding value reaches all three planes.
  if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
  if (resized.depth() == CV_8U) resized.convertTo(resized, CV_32F);

  const int sizes[4] = {1, C, K, K};
  cv::Mat tensor(4, sizes, CV_32F);
  std::vector<cv::Mat> planes;
  // Each plane wraps the tensor's memory for channel j, so split and the copyTo below fill the
  // tensor in place.
  for (int j = 0; j < C; ++j) planes.emplace_back(K, K, CV_32F, tensor.ptr<float>(0, j));
  cv::split(resized, planes);
  if (normalization == 1 || normalization == 2) {
    const std::size_t type = static_cast<std::size_t>(normalization - 1);
    for (std::size_t c = 0; c < 3; ++c) {
      cv::Mat plane = planes[c];
      // Per channel: (x - source mean) * target deviation / source deviation + target mean, moving
      // the source statistics onto the target ones.
      const cv::Mat moved = (plane - kSourceMean[type][c]) * kTargetDeviation[c] / kSourceDeviation[type][c] +
                            kTargetMean[c];
      moved.copyTo(plane);
    }
  }
  prepared["img_blob"] = tensor;
}

void decode(const unsigned char* output, Context& request, const Context& prepared, std::int64_t index,
            const Settings& settings) {
  const auto& shapes = prepared.at("output_shapes").get<std::vector<std::vector<std::int64_t>>>();
  if (shapes.empty() || shapes[0].size() != 3) throw shapeError();
  const std::int64_t batch = shapes[0][0], R = shapes[0][1], D = shapes[0][2];
  if (D != 6) throw shapeError();
  const auto& types = prepared.at("output_types").get<std::vector<int>>();
  if (types.empty() || types[0] != 1) throw nyx::utils::rassert::Error(0xed26ca12, "unsupported output type");
  // Only the item's own rows are read.
  if (R < 0 || index < 0 || index >= batch) throw shapeError();

  std::vector<std::vector<float>> rows(static_cast<std::size_t>(R), std::vector<float>(kRowSize));
  // Items follow one another, each R rows of six floats: with R = 100, item 2 starts 1200 floats
  // in.
  const unsigned char* item = output + static_cast<std::size_t>(R) * kRowSize * static_cast<std::size_t>(index) * sizeof(float);
  for (std::size_t r = 0; r < rows.size(); ++r)
    std::memcpy(rows[r].data(), item + r * kRowSize * sizeof(float), kRowSize * sizeof(float));
  // Raw rows are unfiltered and stay in network pixels; "objects" is not written.
  if (settings.rawOutput) {
    request["body_boxes"] = std::move(rows);
    return;
  }

  const ResultOffset& offset = prepared.at("result_offset").get<ResultOffset>();
  const Context& imageShape = request.at("image").at("shape");
  const std::int64_t height = imageShape[0].get<std::int64_t>();
  const std::int64_t width = imageShape[1].get<std::int64_t>();

  const float confidence = narrow(settings.confidenceThreshold);
  std::vector<Candidate> candidates;
  for (const std::vector<float>& row : rows) {
    // A class that is not a number or lies outside the table is skipped.
    const float classValue = row[5];
    // NaN fails both tests; values between -1 and the table size truncate toward zero, so 2.7
    // picks class 2 and -0.5 class 0.
    if (!(classValue > -1.f && classValue < static_cast<float>(objectDetectorClasses.size()))) continue;
    const std::string& name = objectDetectorClasses[static_cast<std::size_t>(static_cast<int>(classValue))];
    // A NaN score fails the comparison and is dropped here.
    if (name.empty() || !(row[4] >= confidence)) continue;
    candidates.push_back({row[0], row[1], row[2], row[3], row[4], &name});
  }
  // Scores of 0 or less are removed even when the confidence threshold is 0 or negative.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const Candidate& c) { return !(c.score > 0.f); }),
                   candidates.end());
  // Stable sorting keeps row order among equal scores, which decides which of two tied overlapping
  // boxes survives.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  const float iouThreshold = narrow(settings.iouThreshold);
  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    bool keep = true;
    for (const Candidate& k : kept) {
      // A candidate survives only if its IoU with every kept box, whatever its class, is at most
      // the threshold; a NaN IoU counts as overlap.
      if (!(iouOf(k, c) <= iouThreshold)) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(c);
  }

  const double scale = std::get<2>(offset);
  const double left = std::get<0>(offset), top = std::get<1>(offset);
  // Coordinates are truncated to whole network pixels, scaled to the square, shifted by the
  // padding and divided by the image size: x = 208, scale 640/416, left 0 and width 640 give
  // 320/640 = 0.5.
  const auto mapX = [&](float x) {
    return (static_cast<double>(truncateToInt(x)) * scale - left) / static_cast<double>(width);
  };
  const auto mapY = [&](float y) {
    return (static_cast<double>(truncateToInt(y)) * scale - top) / static_cast<double>(height);
  };
  Context objects;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Candidate& c = kept[k];
    Context entry;
    // Ids follow kept order, so id 0 has the highest score.
    entry["id"] = static_cast<std::int64_t>(k);
    entry["class"] = *c.name;
    entry["score"] = static_cast<double>(c.score);
    entry["confidence"] = static_cast<double>(c.score);
    Context& bbox = entry["bbox"];
    for (double v : {mapX(c.x1), mapY(c.y1), mapX(c.x2), mapY(c.y2)}) bbox.push_back(v);
    objects.push_back(std::move(entry));
  }
  request["objects"] = std::move(objects);
}

}  // namespace yoloxl

namespace {

const ScopedBlockMaker registration("nyx::modules::ObjectDetectionYOLOXLModule", [](Context& config) {
  // The factory builds the block without handing in a server or statistics.
  return std::unique_ptr<ProcessingBlock>(new ObjectDetectionYOLOXLModule(config, nullptr, nullptr));
});

}  // namespace

ObjectDetectionYOLOXLModule::ObjectDetectionYOLOXLModule(
    const Context& config, const std::shared_ptr<nyx::inference::ProcessingServer>& server_,
    const std::shared_ptr<nyx::inference::TimingStatistics>& statistics_)
    : InferenceProviderModule<ObjectDetectionYOLOXLModule>(config, server_, statistics_,
                                                           std::make_shared<MultiInputAdapter>()) {
  settings.iouThreshold = getContextValue<double>(config, "iou_threshold", 0.5);
  settings.confidenceThreshold = getContextValue<double>(config, "confidence_threshold", 0.5);
  settings.rawOutput = getContextValue<bool>(config, "raw_output", false);
  // The network input must be a square of three planes of floats.
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  BaseDetection::checkDetectionInput(shape, server->legacyAccessToInferSession()->inputElementSize(), false);
  NYX_ASSERT_ANON_D(shape[2] == shape[3], 0x4d1c93e7, "the network input must be square");
}

// waitUntilIdle runs before settings are destroyed, and postprocessSingle reads those settings.
ObjectDetectionYOLOXLModule::~ObjectDetectionYOLOXLModule() { waitUntilIdle(); }

void ObjectDetectionYOLOXLModule::start(Context& working) { startRequestPerInput(working); }

void ObjectDetectionYOLOXLModule::collect(Context& working) { collectRequestPerInput(working); }

void ObjectDetectionYOLOXLModule::preprocessSingle(Context& request, Context& prepared) {
  yoloxl::prepareInput(request, prepared, server->inputShapes().at(0));
}

// The pointer is into the tensor held by prepared, so it stays valid only while prepared keeps
// "img_blob".
void* ObjectDetectionYOLOXLModule::inputBlob(Context& prepared) { return prepared.at("img_blob").get<cv::Mat>().data; }

void ObjectDetectionYOLOXLModule::postprocessSingle(std::shared_ptr<unsigned char> output, Context& request,
                                                    Context& prepared, std::int64_t index) {
  yoloxl::decode(output.get(), request, prepared, index, settings);
}

}  // namespace modules
}  // namespace nyx
