/*
 * Extends the object tracker for people. Before tracking, it derives approximate body boxes from
 * head boxes and, when use_reid is set, attaches re-identification embeddings to detected bodies.
 * After tracking, it turns the tracker's matched head/body pairs into head_to_body entries.
 * Detection boxes are scaled into pixels by pixelBox, and truncToInt clamps them to the int range.
 * The re-identification block is created in the constructor only when use_reid is true, and
 * addEmbeddings is called only in that case.
 */
#include "modules/tracking/human_tracking_module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "data/image_blob.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

// NaN becomes 0 and values beyond the int range clamp to its ends instead of reaching an
// out-of-range cast. Everything else truncates toward zero, so -3.7 gives -3.
int truncToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

struct PixelBox {
  std::int64_t x1, y1, x2, y2;
};

// Each bbox coordinate is multiplied by the image width or height: with a width of 640, an x1 of
// 0.25 becomes pixel 160.
PixelBox pixelBox(Context& object, std::int32_t width, std::int32_t height) {
  Context& bbox = object["bbox"];
  return {truncToInt(width * bbox[0].get<double>()), truncToInt(height * bbox[1].get<double>()),
          truncToInt(width * bbox[2].get<double>()), truncToInt(height * bbox[3].get<double>())};
}

}  // namespace

HumanTrackingModule::HumanTrackingModule(const Context& config) : ObjectTrackingModule(config) {
  // use_reid stays false unless the configuration is a map that holds the key.
  if (config.isMap() && config.contains("use_reid")) use_reid = config.at("use_reid").get<bool>();
  if (use_reid) {
    // Without "reid_settings" the re-identification block is built from an empty Context.
    const Context settings =
        config.contains("reid_settings") ? Context(config.at("reid_settings")) : Context();
    reid = std::make_shared<BodyReidentificationModule>(settings);
  }
}

HumanTrackingModule::~HumanTrackingModule() { reid.reset(); }

void HumanTrackingModule::preprocessHook(Context& data) {
  Context& input = data["objects@input"];
  if (data.contains("heads") && !data["heads"].isEmpty() && data["heads"].size() != 0) {
    // The factors are float literals widened to double, so they carry float rounding; 3.2f is not
    // exactly 3.2.
    const double k_width = static_cast<double>(3.2f);
    const double k_down = static_cast<double>(2.8f);
    const double k_height = static_cast<double>(6.9f);
    Context& heads = data["heads"];
    for (std::size_t i = 0; i < heads.size(); ++i) {
      Context& head = heads[static_cast<std::int64_t>(i)];
      Context& box = head["bbox"];
      const double x1 = box[0].get<double>(), y1 = box[1].get<double>();
      const double x2 = box[2].get<double>(), y2 = box[3].get<double>();
      const double w = x2 - x1, h = y2 - y1;
      const double bw = k_width * w, bh = k_height * h;
      // For a head box of (100, 50, 120, 80): w is 20 and h is 30, so bw is about 64 and bh about
      // 207. The centre is cx 110 and cy 50 + 15 + 84 = 149. The body box is then (78, 45.5, 164,
      // 257).
      const double cx = x1 + 0.5 * w, cy = y1 + 0.5 * h + k_down * h;
      Context body;
      for (const double v : {cx - 0.5 * bw, cy - 0.5 * bh, x1 + bw, y1 + bh}) body["bbox"].push_back(v);
      body["score"] = 0.7;
      body["class"] = static_cast<std::int64_t>(0);
      // The isMap test comes before contains, so a head that is not a map falls back to its index.
      body["id"] = head.isMap() && head.contains("id") ? head.at("id").get<std::int64_t>()
                                                        : static_cast<std::int64_t>(i);
      input["approximate_heads"].push_back(std::move(body));
    }
  }
  if (use_reid) addEmbeddings(data);
  // The flag is written to the tracker input on every call, whether or not embeddings were added.
  input["use_reid"] = use_reid;
}

void HumanTrackingModule::addEmbeddings(Context& data) {
  const cv::Mat image = nyx::data::bsmToCvMat(data.at("image"), true);
  // The image shape is read as [height, width, ...].
  const std::int32_t width = static_cast<std::int32_t>(data["image"]["shape"][1].get<std::int64_t>());
  const std::int32_t height = static_cast<std::int32_t>(data["image"]["shape"][0].get<std::int64_t>());
  if (data["objects"].isEmpty() || data["objects"].size() == 0) return;
  Context& objects = data["objects@input"]["objects"];
  const std::size_t count = objects.size();
  for (std::size_t j = 0; j < count; ++j) {
    Context& object = objects[static_cast<std::int64_t>(j)];
    const double s = object["score"].retype_as<double>();
    // Bodies scoring below 0.44 get no embedding and are skipped without any overlap test.
    if (s < 0.44) continue;
    const PixelBox b = pixelBox(object, width, height);
    std::int64_t w = b.x2 - b.x1, h = b.y2 - b.y1;
    const std::int64_t area = w * h;
    float max_overlap = 0.f;
    for (std::size_t i = 0; i < count; ++i) {
      if (i == j) continue;
      Context& other = objects[static_cast<std::int64_t>(i)];
      // Only other bodies scoring at least s - 0.1 count toward overlap. For s = 0.5, a body at
      // 0.39 is skipped and one at 0.41 counts.
      if (other["score"].retype_as<double>() + 0.1 < s) continue;
      const PixelBox o = pixelBox(other, width, height);
      const float iw = static_cast<float>(std::min(b.x2, o.x2) - std::max(b.x1, o.x1));
      const float ih = static_cast<float>(std::min(b.y2, o.y2) - std::max(b.y1, o.y1));
      const float overlap = (iw > 0.f && ih > 0.f) ? std::trunc(iw * ih) : 0.f;
      max_overlap = std::max(max_overlap, overlap);
    }
    // The ratio is the largest overlap over the body's own area: 750 / 1000 = 0.75 skips the body.
    // A zero area gives NaN or infinity, and the test below skips both.
    const float ratio = max_overlap / static_cast<float>(area);
    if (static_cast<double>(ratio) > 0.7 || std::isnan(ratio)) continue;

    std::int64_t x = b.x1, y = b.y1;
    if (b.x1 < 0) {
      x = 0;
      w = std::min<std::int64_t>(w, image.cols);
    } else if (b.x2 >= image.cols) {
      w = image.cols - b.x1;
    }
    if (b.y1 < 0) {
      y = 0;
      h = std::min<std::int64_t>(h, image.rows);
    } else if (b.y2 >= image.rows) {
      h = image.rows - b.y1;
    }
    // A box that is empty after fitting or still outside the image gets no
    // embedding.
    if (w <= 0 || h <= 0 || x + w > image.cols || y + h > image.rows) continue;
    // The cv::Rect makes the crop a view into the converted image, not a separate copy of its
    // pixels.
    const cv::Mat crop = image(cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                                        static_cast<int>(h)));
    Context request;
    nyx::data::cvMatToBsm(request["image"], crop, false);
    reid->process(request);
    const Context& values = request["output_data"]["template"];
    std::vector<float> embedding;
    // The output values of the re-identification block are read as doubles and narrowed to float.
    for (std::size_t k = 0; k < values.size(); ++k)
      embedding.push_back(static_cast<float>(values[static_cast<std::int64_t>(k)].get<double>()));
    // The embedding is written onto the object in the tracker input, so the tracker sees it
    // alongside that object's box.
    object["embeding"] = std::move(embedding);
  }
}

void HumanTrackingModule::postprocessHook(Context& data) {
  // Each pair is [head index, track id]. at() throws if any pair has fewer than two entries.
  const std::vector<std::vector<int>> pairs =
      data["objects@input"]["matched_hb"].get<std::vector<std::vector<int>>>();
  for (const auto& pair : pairs) {
    Context entry;
    entry["index_head"] = static_cast<std::int64_t>(pair.at(0));
    entry["track_id"] = static_cast<std::int64_t>(pair.at(1));
    data["head_to_body"].push_back(std::move(entry));
  }
}

}  // namespace modules
}  // namespace nyx
