/*
 * Reads the RetinaFace header and network from a keyed model stream, checks the network's nine
 * outputs against that header, and detects faces over a scale pyramid. detect picks scales from
 * the face-size limits and the memory budget, then resizes an RGB float copy of the image for each
 * scale and runs the network. The outputs are reordered by the stored order into score, box and
 * landmark triples for each of three levels. Every cell and anchor is decoded into candidates
 * collected across all scales, which finally become integer boxes with five points.
 */
#include "detectors/retinaface_cnn_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "inference/model_keys.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace detector {

namespace {

constexpr std::int32_t kStartLabel = 0x6ce70cfa;
constexpr std::int32_t kEndLabel = static_cast<std::int32_t>(0xe5bb47c3u);

// Grows with the area of the image at scale x plus a fixed 200; scales compares it with
// memory_limit.
double memoryEstimate(int width, int height, float x) {
  const float w = static_cast<float>(width) * x;
  const float h = static_cast<float>(height) * x;
  return static_cast<double>(w * h) * 8.1122e-5 + 200.0;
}

// Float to int32, truncating toward zero and saturating at the int32 range; NaN gives 0.
std::int32_t truncToInt32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

void readRetinafaceParams(RetinafaceCNNDetector& detector, utils::binaryio::bifstream& stream) {
  using utils::binaryio::loadFloatBin;
  using utils::binaryio::loadIntBin;
  RetinafaceParams& p = detector.params;
  // Fields are read strictly in stream order: start label, three fixed values, per-level data,
  // face sizes and step, output order, end label. Any mismatch throws.
  NYX_ASSERT_ANON(loadIntBin(stream) == kStartLabel, 0x74c1453a);
  NYX_ASSERT_ANON(loadIntBin(stream) == 3, 0xb2282ff5);
  NYX_ASSERT_ANON(loadIntBin(stream) == 5, 0xb8dd4f59);
  NYX_ASSERT_ANON(loadIntBin(stream) == 3, 0x879130b3);
  for (int level = 0; level < 3; ++level) {
    // Per level: a positive step, an anchor count that must be 2, then two anchors of four corners
    // each.
    p.steps[level] = loadIntBin(stream);
    NYX_ASSERT_ANON(p.steps[level] > 0, 0x64b2ad3f);
    NYX_ASSERT_ANON(loadIntBin(stream) == 2, 0x1a5227a8);
    for (RetinafaceAnchor& a : p.anchors[level]) {
      a.x1 = loadIntBin(stream);
      a.y1 = loadIntBin(stream);
      a.x2 = loadIntBin(stream);
      a.y2 = loadIntBin(stream);
      // Inverted or huge anchors would decode nonsense boxes.
      NYX_ASSERT_ANON_D(a.x1 <= a.x2 && a.y1 <= a.y2 && std::abs(static_cast<std::int64_t>(a.x1)) < (1 << 20) &&
                            std::abs(static_cast<std::int64_t>(a.x2)) < (1 << 20) &&
                            std::abs(static_cast<std::int64_t>(a.y1)) < (1 << 20) &&
                            std::abs(static_cast<std::int64_t>(a.y2)) < (1 << 20),
                        0x2c85e7a3, "retinaface anchor corners out of order or range");
    }
  }
  p.min_face = loadIntBin(stream);
  p.max_face = loadIntBin(stream);
  p.base_face = loadIntBin(stream);
  p.scale_step = loadFloatBin(stream);
  NYX_ASSERT_ANON(p.min_face < p.max_face, 0xbed1f4c2);
  NYX_ASSERT_ANON(p.min_face <= p.base_face, 0xfd613c8f);
  NYX_ASSERT_ANON(p.base_face <= p.max_face, 0x209e4fd5);
  // The pyramid divides by the step until it reaches min_face: both must let
  // it end.
  NYX_ASSERT_ANON_D(p.min_face > 0, 0x3e0a57c1, "retinaface min_face must be positive");
  NYX_ASSERT_ANON_D(std::isfinite(p.scale_step) && p.scale_step > 1.f, 0x6f1d3b58,
                    "retinaface scale_step must be finite and above 1");
  const std::int32_t count = loadIntBin(stream);
  NYX_ASSERT_ANON(count > 0, 0x9a25adf7);
  std::vector<std::int32_t> order;
  for (std::int32_t i = 0; i < count && i < 1024; ++i) order.push_back(loadIntBin(stream));
  NYX_ASSERT_ANON(count == 9, 0x9a25adf7);
  std::vector<bool> seen(9, false);
  for (std::int32_t slot : order) {
    NYX_ASSERT_ANON_D(slot >= 0 && slot < 9 && !seen[static_cast<std::size_t>(slot)], 0x4a7c2e91,
                      "retinaface output order is not a permutation of 0 to 8");
    seen[static_cast<std::size_t>(slot)] = true;
  }
  detector.output_order = order;
  NYX_ASSERT_ANON(loadIntBin(stream) == kEndLabel, 0x878555aa);
}

RetinafaceCNNDetector::RetinafaceCNNDetector(utils::binaryio::bifstream& stream,
                                             const utils::InferenceSettings& settings)
    : buffer_pool(new cnn::BufferPool()) {
  // The header precedes the network in the stream, so it must be read first.
  readRetinafaceParams(*this, stream);
  network = cnn::loadNetwork(stream, settings);
  NYX_ASSERT_ANON_D(network && network->input_size().channels == 3, 0x0b7d9e24,
                    "the retinaface network must take a three-channel input");
  // Nine four-dimensional outputs whose slots hold 4, 8 and 20 channels per
  // level, so that decoding never reads past an output.
  std::vector<std::vector<std::int32_t>> shapes;
  // Resizing to the network's own input size yields the output shapes without running the network.
  network->resize_input(network->input_size(), shapes, buffer_pool.get());
  NYX_ASSERT_ANON_D(shapes.size() == 9, 0x0b7d9e24, "the retinaface network must have nine outputs");
  applyOutputOrder(shapes, output_order);
  const std::int32_t channels[3] = {4, 8, 20};
  // After reordering, slot 3*level holds 4 channels (two anchors, two logits), 3*level+1 holds 8
  // (two anchors, four box deltas) and 3*level+2 holds 20 (two anchors, five points of two
  // coordinates), matching decodeLevel's strides.
  for (std::size_t k = 0; k < 9; ++k)
    NYX_ASSERT_ANON_D(shapes[k].size() == 4 && shapes[k][3] == channels[k % 3], 0x0b7d9e24,
                      "the retinaface network outputs do not hold 4, 8 and 20 channels per level");
}

std::vector<RetinafaceScale> RetinafaceCNNDetector::scales(int width, int height, float min_size, float max_size,
                                                           float memory_limit) const {
  std::vector<RetinafaceScale> result;
  // A min_size below 1 is a fraction of the image width: 0.1 on a 640-wide image means 64 pixels,
  // and max_size is scaled the same way.
  if (min_size < 1.f) {
    min_size *= static_cast<float>(width);
    max_size *= static_cast<float>(width);
  }
  const int side = std::min(std::min(height, width), truncToInt32(max_size));
  // Scales run from base_face/min_size down by scale_step while they are not below min_face/side.
  // Example: base_face 16, min_size 32, min_face 16, side 640 and step 2 give 0.5, 0.25, 0.125,
  // 0.0625 and 0.03125; then 0.015625 falls below 0.025 and the list ends.
  float s = static_cast<float>(params.base_face) / min_size;
  const float s_end = static_cast<float>(params.min_face) / static_cast<float>(side);
  // Returns nothing when even the first scale is too small, when either value is NaN, or when side
  // is not positive.
  if (!(s_end <= s) || side <= 0) return result;
  while (!(s_end > s)) {
    float t = s;
    // When over budget, a next pyramid scale that is also over budget sets the run scale to 0,
    // which detect skips. Otherwise the run scale shrinks in 5% steps until the estimate fits,
    // while the first field keeps the nominal scale.
    if (memory_limit > 0.f && static_cast<float>(memoryEstimate(width, height, s)) > memory_limit) {
      if (memoryEstimate(width, height, s / params.scale_step) > static_cast<double>(memory_limit)) {
        t = 0.f;
      } else {
        while (memoryEstimate(width, height, t) > static_cast<double>(memory_limit))
          t = static_cast<float>(static_cast<double>(t) * 0.95);
      }
    }
    result.push_back(RetinafaceScale{s, t});
    s = s / params.scale_step;
    if (result.size() > 10000) break;  // a guard; the checked step always ends sooner
  }
  return result;
}

void RetinafaceCNNDetector::runNetwork(const cv::Mat& image, std::vector<const float*>& outputs_data,
                                       std::vector<std::vector<std::int32_t>>& outputs_shapes) {
  // Both output lists must arrive empty; they are filled in network output order, before
  // applyOutputOrder.
  NYX_ASSERT(outputs_data.size() == 0, 0xc8254193);
  NYX_ASSERT(outputs_shapes.size() == 0, 0xa3627a18);
  const cnn::Size in(static_cast<std::uint64_t>(image.channels()), static_cast<std::uint64_t>(image.rows),
                     static_cast<std::uint64_t>(image.cols));
  // Resizing the input to the image's channels, rows and columns refreshes the output shapes for
  // this size.
  network->resize_input(in, outputs_shapes, buffer_pool.get());
  NYX_ASSERT_ANON_D(outputs_shapes.size() == 9, 0x0b7d9e24, "the retinaface network must have nine outputs");
  const cnn::Size size = network->input_size();
  NYX_ASSERT_T(size.rows > 0, "size.rows > 0", 0x00000000);
  NYX_ASSERT_T(size.cols > 0, "size.cols > 0", 0x00000000);
  NYX_ASSERT_T(size.channels > 0, "size.channels > 0", 0x00000000);
  // image.total() counts pixels, so this asks for three float channels per pixel; the memcpy below
  // then copies exactly the image's continuous data.
  NYX_ASSERT_ANON_D(size.total() == image.total() * 3, 0x0b7d9e24, "the retinaface network input size differs");
  cnn::Tensor input;
  input.setStorage(cnn::BufferPool::getBuffer(*buffer_pool, size.total()));
  input.setSize(size);
  std::memcpy(input.data(), image.ptr<float>(), size.total() * sizeof(float));
  network->forward(input, output_, buffer_pool.get());
  const float* o = output_.data();
  const std::uint64_t total = output_.size().total();
  NYX_ASSERT_ANON_D(total >= 9, 0x0b7d9e24, "the retinaface network output is too short");
  // The forward output starts with nine floats giving each output's element count, and the outputs
  // follow back to back from offset 9. Example: a count of 1200 at offset 9 makes the next output
  // start at 1209.
  std::uint64_t offset = 9;
  for (std::size_t k = 0; k < 9; ++k) {
    const std::vector<std::int32_t>& shape = outputs_shapes[k];
    NYX_ASSERT_ANON_D(shape.size() == 4, 0x0b7d9e24, "a retinaface output is not four-dimensional");
    std::uint64_t elements = 1;
    for (std::int32_t d : shape) {
      NYX_ASSERT_ANON_D(d > 0, 0x0b7d9e24, "a retinaface output has an empty dimension");
      elements *= static_cast<std::uint64_t>(d);
    }
    const float count = o[k];
    // Each count must match the product of its shape, and each output must end within the total,
    // so no stored pointer runs past the buffer.
    NYX_ASSERT_ANON_D(count >= 0.f && static_cast<std::uint64_t>(count) == elements && offset + elements <= total,
                      0x0b7d9e24, "a retinaface output count differs from its shape");
    outputs_data.push_back(o + offset);
    offset += elements;
  }
}

// Each cell carries two anchors; scores, boxes and landmarks are read at 4, 8 and 20 floats per
// cell and 2, 4 and 10 per anchor.
void decodeLevel(int H, int W, int step, const RetinafaceAnchor anchors[2], const float* scores, const float* boxes,
                 const float* landmarks, std::vector<RetinafaceCandidate>& list, int min_face, int max_face,
                 float score_threshold, float nms_iou_threshold, float back) {
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const std::size_t cell = static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x);
      const float* s = scores + cell * 4;
      const float* b = boxes + cell * 8;
      const float* l = landmarks + cell * 20;
      for (int a = 0; a < 2; ++a) {
        const RetinafaceAnchor& an = anchors[a];
        const float aw = static_cast<float>(an.x2 - an.x1 + 1);
        const float ah = static_cast<float>(an.y2 - an.y1 + 1);
        const float dx = b[4 * a], dy = b[4 * a + 1], dw = b[4 * a + 2], dh = b[4 * a + 3];
        const float w = aw * std::exp(dw);
        const float h = ah * std::exp(dh);
        // The width, still in resized-image pixels, must lie in the model's min_face to max_face
        // range; a NaN width fails this test and is skipped.
        if (!(w >= static_cast<float>(min_face) && w <= static_cast<float>(max_face))) continue;
        // The anchor centre is shifted by the cell offset x*step: an anchor from 0 to 15 at x 2
        // with step 8 centres at 23.5.
        const float cx0 = static_cast<float>(an.x1 + 2 * x * step + an.x2) * 0.5f;
        const float cy0 = static_cast<float>(an.y1 + 2 * y * step + an.y2) * 0.5f;
        const float cx = aw * dx + cx0;
        const float cy = ah * dy + cy0;
        RetinafaceCandidate c;
        // A two-way softmax of the anchor's logits, equal to the logistic of s[a+2] minus s[a].
        c.score = 1.f / (std::exp(s[a] - s[a + 2]) + 1.f);
        // back is 1/t, which maps the box from the resized image to the original.
        c.x1 = (cx - w / 2.f) * back;
        c.y1 = (cy - h / 2.f) * back;
        c.x2 = (cx + w / 2.f) * back;
        c.y2 = (cy + h / 2.f) * back;
        for (int i = 0; i < 5; ++i) {
          c.points[2 * i] = (aw * l[10 * a + 2 * i] + cx0) * back;
          c.points[2 * i + 1] = (ah * l[10 * a + 2 * i + 1] + cy0) * back;
        }
        // The score test follows decoding; a NaN score fails it.
        if (!(c.score > score_threshold)) continue;
        // A negative IoU threshold keeps every candidate; otherwise insertWithSuppression works
        // against the list, which spans all levels and scales.
        if (nms_iou_threshold < 0.f) {
          list.push_back(c);
        } else {
          insertWithSuppression(c, list, nms_iou_threshold);
        }
      }
    }
  }
}

RetinafaceFace faceFromCandidate(const RetinafaceCandidate& c) {
  RetinafaceFace face;
  face.score = c.score;
  face.x = truncToInt32(c.x1);
  face.y = truncToInt32(c.y1);
  // Corners are inclusive, so width and height add 1 before truncation: x1 10.4 and x2 49.9 give x
  // 10 and width 40.
  face.width = truncToInt32(c.x2 - c.x1 + 1.f);
  face.height = truncToInt32(c.y2 - c.y1 + 1.f);
  for (int i = 0; i < 5; ++i) face.points[i] = cv::Point2f(c.points[2 * i], c.points[2 * i + 1]);
  return face;
}

std::vector<RetinafaceFace> RetinafaceCNNDetector::detect(const imaget::ImagePtr& image, float min_size,
                                                          float max_size, float coarse_score_threshold,
                                                          float nms_iou_threshold, float memory_limit) {
  NYX_ASSERT_ANON(image, 0x94937d60);
  NYX_ASSERT_ANON(min_size > 0.f, 0xfb029664);
  std::vector<RetinafaceCandidate> list;
  for (const RetinafaceScale& scale : scales(image->cols, image->rows, min_size, max_size, memory_limit)) {
    cv::Mat copy;
    // A three-channel 8-bit copy is made for each scale, whether the image is colour or grey.
    if (image->colored) {
      image->getBgr().copyTo(copy);
    } else {
      cv::cvtColor(image->getGray(), copy, cv::COLOR_GRAY2BGR);
    }
    NYX_ASSERT_ANON(copy.type() == CV_8UC3, 0x5e3e9028);
    // A run scale of 0 marks a scale that no shrink could fit into the memory budget.
    if (scale.run_scale <= 0.f) continue;
    const float t = scale.run_scale;
    cv::Mat resized;
    cv::resize(copy, resized, cv::Size(), t, t, cv::INTER_AREA);
    // The network input is RGB float with unnormalised 0 to 255 values.
    cv::cvtColor(resized, resized, cv::COLOR_BGR2RGB);
    cv::Mat as_float;
    resized.convertTo(as_float, CV_32FC3);
    NYX_ASSERT_ANON(as_float.isContinuous(), 0x59384916);
    std::vector<const float*> outputs;
    std::vector<std::vector<std::int32_t>> shapes;
    runNetwork(as_float, outputs, shapes);
    // Pointers and shapes are reordered the same way, so slots 3*level, 3*level+1 and 3*level+2
    // hold the scores, boxes and landmarks of one level.
    applyOutputOrder(outputs, output_order);
    applyOutputOrder(shapes, output_order);
    for (int level = 0; level < 3; ++level) {
      const auto& sc = shapes[static_cast<std::size_t>(3 * level)];
      const auto& bx = shapes[static_cast<std::size_t>(3 * level + 1)];
      const auto& lm = shapes[static_cast<std::size_t>(3 * level + 2)];
      // Shapes are read as batch, rows, columns, channels; the three outputs of a level must share
      // their grid.
      NYX_ASSERT_ANON(bx[1] == sc[1] && lm[1] == sc[1], 0x1f9485a0);
      NYX_ASSERT_ANON(bx[2] == sc[2] && lm[2] == sc[2], 0x64bc45da);
      NYX_ASSERT_ANON(sc[3] == 4, 0x95be418e);
      NYX_ASSERT_ANON(bx[3] == 8, 0xf06612db);
      NYX_ASSERT_ANON(lm[3] == 20, 0xa068f4df);
      decodeLevel(sc[1], sc[2], params.steps[level], params.anchors[level],
                  outputs[static_cast<std::size_t>(3 * level)], outputs[static_cast<std::size_t>(3 * level + 1)],
                  outputs[static_cast<std::size_t>(3 * level + 2)], list, params.min_face, params.max_face,
                  coarse_score_threshold, nms_iou_threshold, 1.f / t);
    }
  }
  std::vector<RetinafaceFace> faces;
  faces.reserve(list.size());
  for (const RetinafaceCandidate& c : list) faces.push_back(faceFromCandidate(c));
  return faces;
}

cv::Ptr<RetinafaceCNNDetector> loadRetinafaceDetector(const RetinafaceModelKey& key) {
  const utils::InferenceSettings settings = key.settings;
  // The file name is the key path plus the settings suffix; a file that cannot be opened throws
  // with that name in the message.
  const std::string file_name = key.path + settings.model_path_suffix;
  std::ifstream file(file_name, std::ios::binary);
  if (!(file.is_open() && file.good()))
    throw utils::rassert::Error(0xf48969e0u, "Assertion failed (" + file_name + "), error code: 0xf48969e0.");
  NYX_ASSERT_ANON(key.key_id == "refa-a", 0x9e521b14);
  // The stream reads through the RetinaFace model key and lives only in this function, so the
  // detector reads everything it needs during construction.
  auto stream = std::make_shared<utils::binaryio::bifstream>(
      file, inference::kModelKeyLength, inference::modelKey(inference::ModelKeyId::RETINAFACE_DETECTOR));
  return cv::Ptr<RetinafaceCNNDetector>(new RetinafaceCNNDetector(*stream, settings));
}

}  // namespace detector
}  // namespace nyx
