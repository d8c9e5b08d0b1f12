/*
 * Finds faces in a grey image with a cascade of depth-limited regression trees read from one
 * binary model file, then confirms each candidate with FaceCheckNet. load reads, in this order, a
 * start label, the search parameters, the trees and the check network from a single stream. detect
 * runs scan over every scale, position and search angle, groups the accepted windows of each angle
 * and adds fallback candidates in one-face mode. It scores every candidate with the check network
 * and keeps the most probable ones whose eye points do not repeat a kept face, grown by
 * grownFaceBox.
 */
#include "detectors/lbf_detector.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "detectors/group_rectangles.hpp"
#include "detectors/nyx_face_detector.hpp"
#include "fitters/lbf_shape_fitting.hpp"
#include "fitters/lbf_shape_geometry.hpp"
#include "utils/binary_io.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace detector {

namespace {

// The first integer of a model file must equal this label, or load fails before reading further.
constexpr std::int32_t detector_start_label = static_cast<std::int32_t>(0xf7878b0eu);
constexpr int base_angles_size = 4;

// Indexed by params.base_angle: 0, a quarter turn, three quarter turns and a half turn, in
// radians.
const float kBaseAngles[base_angles_size] = {0.f, static_cast<float>(M_PI / 2.0), static_cast<float>(3.0 * M_PI / 2.0),
                                             static_cast<float>(M_PI)};

// Truncated toward zero, clamped into 1 ... n, minus one; NaN gives 0.
int pixelIndex(float v, int n) {
  // For n = 640, v = 10.7 gives 9 and v = 0.5 gives 0; coordinates beyond the image land on index
  // 0 or n - 1.
  if (!(v >= 1.f)) return 0;
  if (v >= static_cast<float>(n)) return n - 1;
  return static_cast<int>(v) - 1;
}

int truncToInt(double v) { return nyx::truncateToInt(v); }

float distance(const cv::Point2f& a, const cv::Point2f& b) {
  const double dx = static_cast<double>(a.x) - b.x;
  const double dy = static_cast<double>(a.y) - b.y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// One candidate that passed the check: its box already grown, its probability, its angle in
// radians and the check network's points.
struct Kept {
  cv::Rect box;
  float p;
  float angle;
  std::vector<cv::Point2f> points;
};

}  // namespace

// Angles run from first to last degrees in step increments, each shifted by the base angle. -60 to
// 60 by 20 gives seven angles, and 0 to 0 gives only the base angle, since the next value, 20,
// fails deg < 0.5. Sines and cosines are cached in parallel for the scan.
SearchAngles::SearchAngles(float base_, float first, float last, float step) : base(base_) {
  for (float deg = first; deg < last + 0.5f; deg += step) {
    const float a = static_cast<float>(static_cast<double>(deg) * M_PI / 180.0 + base);
    angles.push_back(a);
    sines.push_back(std::sin(a));
    cosines.push_back(std::cos(a));
  }
}

// Fills a 256 x 256 table with (i - j) / (i + j) for pixel values i and j, with 0 where they are
// equal so 0 / 0 never arises; 200 and 100 give 1/3, and every entry lies in -1 to 1.
LBFDetector::LBFDetector() : npd(new float[256 * 256]) {
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j)
      npd[i * 256 + j] =
          i == j ? 0.f : (static_cast<float>(i) - static_cast<float>(j)) / (static_cast<float>(i) + static_cast<float>(j));
}

void LBFDetector::load(std::string path) {
  std::ifstream input_detector(path, std::ios::binary);
  if (!(input_detector.is_open() && input_detector.good())) {
    // errno is saved at once so that later calls cannot overwrite it before the message is built.
    const int error_number = errno;
    throw utils::rassert::Error(
        0x8a5a6372u,
        "Assertion 'input_detector.is_open() && input_detector.good()' failed (An error occurred while opening the "
        "file: " +
            path + ". System error description: " + nyx::utils::systemErrorText(error_number) + ". \"\") Error code: 0x8a5a6372.");
  }
  const std::int32_t start_label = utils::binaryio::loadIntBin(input_detector);
  NYX_ASSERT(start_label == detector_start_label, 0x00000000);
  params.load(input_detector);
  // The mean shape is copied first because it is both the source and the destination of the
  // selection by landmark_ids.
  if (!params.meanshape.empty()) {
    const std::vector<cv::Point2f> all = params.meanshape;
    selectPointsByIndices(all, params.meanshape, params.landmark_ids);
  }
  // The trees follow the parameters in the stream and use the mean shape just loaded; the check
  // network follows the trees.
  loadRtrees(input_detector);
  NYX_ASSERT(rtrees.empty() == false, 0x00000000);
  checker.load(input_detector);
  loaded = true;
}

void LBFDetector::loadRtrees(std::istream& in_rtree) {
  const std::vector<cv::Point2f> M = fitter::normalizeShapeToBoundingBox(params.meanshape);
  NYX_ASSERT_T(in_rtree.good(), "in_rtree.is_open() && in_rtree.good()", 0x00000000);
  const std::int32_t T = utils::binaryio::loadIntBin(in_rtree);
  const std::int32_t D = utils::binaryio::loadIntBin(in_rtree);
  NYX_ASSERT_ANON_D(T >= 0 && T <= kMaxLbfTrees, 0x6c1e4b27, "tree count " << T << " outside 0 to " << kMaxLbfTrees);
  NYX_ASSERT_ANON_D(D >= 1 && D <= kMaxLbfDepth, 0x4f0a9d31, "tree depth " << D << " outside 1 to " << kMaxLbfDepth);
  RTree tmpl;
  tmpl.depth = D;
  // Nodes form a 1-based heap with slot 0 left empty. Depth 4 gives 15 node records in slots 1 to
  // 15 and 8 leaves; the scan splits only at slots below 8, and their children 8 to 15 index
  // leaves 0 to 7.
  tmpl.node_count = (1 << D) - 1;
  tmpl.leaf_count = 1 << (D - 1);
  tmpl.nodes.assign(static_cast<std::size_t>(1) << D, RTreeNode());
  tmpl.leaves.assign(static_cast<std::size_t>(tmpl.leaf_count), 0.f);
  std::vector<RTree> trees;
  // Trees are added as they are read, so a short file fails before a large
  // count is allocated.
  for (std::int32_t t = 0; t < T; ++t) {
    RTree tree = tmpl;
    // Each node record is four floats, three integers and one float; leaf_count leaf values and
    // one stage threshold then end the tree.
    for (std::int32_t k = 1; k <= tree.node_count; ++k) {
      RTreeNode& n = tree.nodes[static_cast<std::size_t>(k)];
      n.x1 = utils::binaryio::loadFloatBin(in_rtree);
      n.y1 = utils::binaryio::loadFloatBin(in_rtree);
      n.x2 = utils::binaryio::loadFloatBin(in_rtree);
      n.y2 = utils::binaryio::loadFloatBin(in_rtree);
      n.landmark1 = utils::binaryio::loadIntBin(in_rtree);
      n.landmark2 = utils::binaryio::loadIntBin(in_rtree);
      n.unused = utils::binaryio::loadIntBin(in_rtree);
      n.threshold = utils::binaryio::loadFloatBin(in_rtree);
    }
    for (float& leaf : tree.leaves) leaf = utils::binaryio::loadFloatBin(in_rtree);
    tree.stage_threshold = utils::binaryio::loadFloatBin(in_rtree);
    for (std::int32_t k = 1; k <= tree.node_count; ++k) {
      RTreeNode& n = tree.nodes[static_cast<std::size_t>(k)];
      // Landmark indices come from the file, so they are checked before they index the mean shape.
      NYX_ASSERT_ANON_D(n.landmark1 >= 0 && static_cast<std::size_t>(n.landmark1) < M.size() && n.landmark2 >= 0 &&
                            static_cast<std::size_t>(n.landmark2) < M.size(),
                        0x27c3e8b5,
                        "tree node landmark " << n.landmark1 << " or " << n.landmark2 << " outside the mean shape of "
                                              << M.size() << " points");
      // Each stored node offset becomes the chosen mean-shape point plus that offset.
      n.x1 += M[static_cast<std::size_t>(n.landmark1)].x;
      n.y1 += M[static_cast<std::size_t>(n.landmark1)].y;
      n.x2 += M[static_cast<std::size_t>(n.landmark2)].x;
      n.y2 += M[static_cast<std::size_t>(n.landmark2)].y;
    }
    trees.push_back(std::move(tree));
  }
  rtrees = std::move(trees);
}

WindowScan LBFDetector::scan(const cv::Mat& G, const LbfDetectorParams& p, const SearchAngles& sa,
                             const cv::Mat& mask) const {
  const int ow = p.lbf_original_size.width;
  const int oh = p.lbf_original_size.height;
  // Smaller windows or factors would never end the scan.
  NYX_ASSERT_ANON_D(ow >= 1 && oh >= 1 && p.scale_factor > 1.f && std::isfinite(p.scale_factor), 0x5a2f61c8,
                    "the window size must be positive and the scale factor above 1");
  const int W = G.cols;
  const int H = G.rows;
  const unsigned char* pixels = G.ptr<unsigned char>();
  const std::size_t angle_count = sa.angles.size();
  WindowScan result;
  result.windows.resize(angle_count);

  cv::Mat integral;
  float rho_r = 0.f, rho_c = 0.f;
  // An empty mask turns masking off. A given mask may differ in size from the image, so rho_r and
  // rho_c scale image rows and cols to mask rows and cols.
  const bool with_mask = !mask.empty() && mask.total() != 0;
  if (with_mask) {
    NYX_ASSERT_ANON_D(mask.type() == CV_8UC1, 0x7e3d0a56, "the mask must be 8-bit single-channel");
    cv::integral(mask, integral, CV_32S);
    rho_r = static_cast<float>(static_cast<double>(mask.rows) / H);
    rho_c = static_cast<float>(static_cast<double>(mask.cols) / W);
  }
  const std::int32_t tree_count = static_cast<std::int32_t>(rtrees.size());

  // Windows grow by scale_factor each pass. xi and yi step over a grid of the image shrunk by s,
  // and x0 = s * xi is the window corner in image pixels; with W = 640 and ow = 24, s = 1 gives
  // 617 columns and s = 2 gives 297.
  for (float s = 1.f;; s *= p.scale_factor) {
    const int winW = static_cast<int>(std::lrintf(s * static_cast<float>(ow)));
    const int winH = static_cast<int>(std::lrintf(s * static_cast<float>(oh)));
    const int nx = static_cast<int>(std::lrintf(static_cast<float>(W) / s)) - ow + 1;
    const int ny = static_cast<int>(std::lrintf(static_cast<float>(H) / s)) - oh + 1;
    // The scan ends when no window fits or the window exceeds max_size.width; windows still below
    // min_size.width are skipped while s grows.
    if (nx <= 0 || ny <= 0 || p.max_size.width < std::max(winW, winH)) break;
    if (p.min_size.width > std::min(winW, winH)) continue;
    // Small scales step by 2 positions and larger ones by 1. After a window fails at every angle,
    // the step grows the fewer trees it passed: at s <= 2, 5 trees give 2 + 16 = 18, 30 trees give
    // 6, and 60 or more give 2.
    const int base = s <= 2.f ? 2 : 1;
    const int extra[3] = {s <= 2.f ? 16 : 8, s <= 2.f ? 8 : 4, s <= 2.f ? 4 : 2};
    const float sr = s * rho_r;
    const float sc = s * rho_c;
    for (int yi = 0; yi < ny; yi += base) {
      for (int xi = 0; xi < nx;) {
        if (with_mask) {
          const auto clampR = [&](int v) { return std::min(std::max(v, 0), integral.rows - 1); };
          const auto clampC = [&](int v) { return std::min(std::max(v, 0), integral.cols - 1); };
          const int r0 = clampR(static_cast<int>(std::floor(static_cast<float>(yi) * sr)));
          const int r1 = clampR(static_cast<int>(std::floor(static_cast<float>(yi + oh - 1) * sr)) + 1);
          const int c0 = clampC(static_cast<int>(std::floor(static_cast<float>(xi) * sc)));
          const int c1 = clampC(static_cast<int>(std::floor(static_cast<float>(xi + ow - 1) * sc)) + 1);
          const int sum = integral.at<int>(r1, c1) - integral.at<int>(r1, c0) - integral.at<int>(r0, c1) +
                          integral.at<int>(r0, c0);
          // The window's mask area must hold a value sum of at least 2 * (ow + oh); with ow = oh =
          // 24 that is 96, so a single pixel of 255 is enough.
          if (sum < 2 * (ow + oh)) {
            xi += base;
            continue;
          }
        }
        const float x0 = s * static_cast<float>(xi);
        const float y0 = s * static_cast<float>(yi);
        const float fw = static_cast<float>(winW);
        const float fh = static_cast<float>(winH);
        int K = 0;
        bool accepted = false;
        // Every search angle is tried at every window, and K keeps the most trees any angle
        // passed.
        for (std::size_t j = 0; j < angle_count; ++j) {
          const float sn = sa.sines[j];
          const float cs = sa.cosines[j];
          float sum = 0.f;
          std::int32_t passed = 0;
          for (; passed < tree_count; ++passed) {
            const RTree& tree = rtrees[static_cast<std::size_t>(passed)];
            std::int32_t node = 1;
            while (node < tree.leaf_count) {
              const RTreeNode& n = tree.nodes[static_cast<std::size_t>(node)];
              // Node points are rotated about the window centre (0.5, 0.5) of the unit square,
              // then scaled to the window and shifted to its corner; pixelIndex clamps points that
              // fall outside the image.
              const float px1 = fw * (cs * (n.x1 - 0.5f) + sn * (n.y1 - 0.5f) + 0.5f) + x0;
              const float py1 = fh * (cs * (n.y1 - 0.5f) - sn * (n.x1 - 0.5f) + 0.5f) + y0;
              const float px2 = fw * (cs * (n.x2 - 0.5f) + sn * (n.y2 - 0.5f) + 0.5f) + x0;
              const float py2 = fh * (cs * (n.y2 - 0.5f) - sn * (n.x2 - 0.5f) + 0.5f) + y0;
              const unsigned char a =
                  pixels[static_cast<std::size_t>(pixelIndex(py1, H)) * static_cast<std::size_t>(W) +
                         static_cast<std::size_t>(pixelIndex(px1, W))];
              const unsigned char b =
                  pixels[static_cast<std::size_t>(pixelIndex(py2, H)) * static_cast<std::size_t>(W) +
                         static_cast<std::size_t>(pixelIndex(px2, W))];
              const float v = npd[a * 256 + b];
              // The value compared is the table entry for the two pixels, and a value at or above
              // the threshold goes to the right child 2n + 1.
              node = v >= n.threshold ? 2 * node + 1 : 2 * node;
            }
            sum += tree.leaves[static_cast<std::size_t>(node - tree.leaf_count)];
            // Each tree adds its leaf to a running sum, and testing stops once the sum falls below
            // that tree's stage threshold; passed then counts the trees before the failing one.
            if (sum < tree.stage_threshold) break;
          }
          if (passed < tree_count) {
            K = std::max(K, passed);
            // For the one-face fallback this keeps the rejected window that passed the most trees,
            // with ties going to the larger sum; on equal sums the first one seen stays.
            if (!result.rejected || passed > result.best_rejected_trees ||
                (passed == result.best_rejected_trees && sum > result.best_rejected_sum)) {
              result.rejected = true;
              result.best_rejected = cv::Rect(truncToInt(x0), truncToInt(y0), winW, winH);
              result.best_rejected_angle = sa.angles[j];
              result.best_rejected_trees = passed;
              result.best_rejected_sum = sum;
            }
          } else {
            accepted = true;
            // A window that passes every tree is kept in its angle's list, to be grouped later.
            result.windows[j].push_back(cv::Rect(truncToInt(x0), truncToInt(y0), winW, winH));
            K = std::max(K, tree_count);
          }
        }
        if (accepted) {
          xi += base;
        } else {
          xi += base + (K <= 9 ? extra[0] : K <= 19 ? extra[1] : K <= 59 ? extra[2] : 0);
        }
      }
    }
  }
  return result;
}

// Widens a box by 0.225 of its size on each side, 1.45 times overall; (100, 100, 40, 40) gives a
// left and top just below 91 and a side of 58 before conversion.
cv::Rect grownFaceBox(const cv::Rect& box) {
  const float c = 0.22500002f;
  const float x = static_cast<float>(box.x), y = static_cast<float>(box.y);
  const float w = static_cast<float>(box.width), h = static_cast<float>(box.height);
  const float left = x - c * w;
  const float top = y - c * h;
  const float width = 1.45f * w;
  const float height = 1.45f * h;
  return cv::Rect(truncToInt(left), truncToInt(top), truncToInt(width), truncToInt(height));
}

std::vector<DetectedFace> LBFDetector::detect(const imaget::ImagePtr& image, const LbfDetectorParams& p,
                                              const cv::Mat& mask) {
  NYX_ASSERT(image, 0x00000000);
  cv::Mat G = image->getGray();
  // scan indexes pixels as one block with a row stride of cols, which needs a continuous image.
  if (!G.isContinuous()) G = G.clone();
  NYX_ASSERT_ANON_D(G.type() == CV_8UC1, 0x7e3d0a56, "the grey form must be 8-bit single-channel");
  if (!mask.empty() && mask.total() != 0)
    NYX_ASSERT_ANON_D(mask.type() == CV_8UC1, 0x7e3d0a56, "the mask must be 8-bit single-channel");
  const std::int32_t baseAngle = p.base_angle;
  NYX_ASSERT_T(int(baseAngle) >= 0 && int(baseAngle) < base_angles_size,
               "int(baseAngle) >= 0 && int(baseAngle) < base_angles_size", 0x00000000);
  const float base = kBaseAngles[baseAngle];
  // Seven angles from -60 to 60 degrees when with_angles is set, otherwise the base angle alone.
  const SearchAngles angles = p.with_angles ? SearchAngles(base, -60.f, 60.f, 20.f) : SearchAngles(base, 0.f, 0.f, 20.f);

  cv::Rect fallback(0, 0, 0, 0);
  // In one-face mode a box built from assumed eyes is always offered as a candidate. The eyes sit
  // at 0.375 and 0.625 of the width, both at 0.6 times the width down, so 400 columns give (150,
  // 240) and (250, 240).
  if (p.one_face) {
    const cv::Point2f e1(static_cast<float>(0.375 * G.cols), static_cast<float>(0.6 * G.cols));
    const cv::Point2f e2(static_cast<float>(0.625 * G.cols), static_cast<float>(0.6 * G.cols));
    const cv::RotatedRect rr = fitter::rotatedRectByEyes(params, e1, e2, G.cols, G.rows);
    fallback = cv::Rect(truncToInt(static_cast<double>(rr.center.x) - 0.5 * static_cast<double>(rr.size.width)),
                        truncToInt(static_cast<double>(rr.center.y) - 0.5 * static_cast<double>(rr.size.height)),
                        truncToInt(rr.size.width), truncToInt(rr.size.height));
  }

  WindowScan found = scan(G, p, angles, mask);
  std::vector<cv::Rect> face_rects;
  std::vector<float> face_angles;
  for (std::size_t j = 0; j < angles.angles.size(); ++j) {
    std::vector<cv::Rect>& windows = found.windows[j];
    // Windows are grouped per angle, so boxes from different angles never merge, and a group needs
    // at least min_neighbors members.
    groupRectangles(windows, p.min_neighbors, nullptr, nullptr, nullptr, static_cast<double>(0.35f));
    for (const cv::Rect& r : windows) {
      face_rects.push_back(r);
      face_angles.push_back(angles.angles[j]);
    }
  }
  if (p.one_face) {
    face_rects.push_back(fallback);
    face_angles.push_back(base);
    if (found.rejected) {
      face_rects.push_back(found.best_rejected);
      face_angles.push_back(found.best_rejected_angle);
    }
  }
  NYX_ASSERT_T(face_rects.size() == face_angles.size(), "face_rects.size() == angles.size()", 0x00000000);

  std::vector<std::pair<float, std::size_t>> order;
  std::vector<std::vector<cv::Point2f>> points(face_rects.size());
  for (std::size_t i = 0; i < face_rects.size(); ++i)
    order.emplace_back(checker.checkRect(G, face_rects[i], points[i], face_angles[i]), i);
  // Highest probability comes first. Among equal probabilities the later candidate wins, so in
  // one-face mode the best rejected window, then the fallback, lead ties.
  std::sort(order.begin(), order.end(), [](const std::pair<float, std::size_t>& a, const std::pair<float, std::size_t>& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });

  std::vector<Kept> kept;
  for (const auto& candidate : order) {
    const float prob = candidate.first;
    const std::size_t i = candidate.second;
    // The threshold is strict, and a NaN probability is never kept.
    if (!(prob > p.lbf_threshold)) continue;
    const std::vector<cv::Point2f>& e = points[i];
    NYX_ASSERT_T(e.size() >= 2, "faceDetectionInfo[i].l_points.size() >= 2", 0x00000000);
    const float dc = distance(e[0], e[1]);
    bool duplicate = false;
    for (const Kept& k : kept) {
      const float df = distance(k.points[0], k.points[1]);
      // A candidate repeats a kept face when both its eye points lie within half the smaller eye
      // spacing of that face's eyes; with spacings of 40 and 30, both eyes must be closer than 15
      // pixels.
      if (std::max(distance(e[0], k.points[0]), distance(k.points[1], e[1])) < 0.5f * std::min(dc, df)) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    kept.push_back(Kept{grownFaceBox(face_rects[i]), prob, face_angles[i], e});
  }
  // kept is in falling probability, so one-face mode keeps the most probable face.
  if (p.one_face && kept.size() > 1) kept.resize(1);

  std::vector<DetectedFace> faces;
  for (const Kept& k : kept) {
    NYX_ASSERT_T(k.points.size() >= 2, "faceDetectionInfo[i].l_points.size() >= 2", 0x00000000);
    DetectedFace face;
    face.rect = k.box;
    face.eyes_flag = true;
    face.eyes[0] = k.points[0];
    face.eyes[1] = k.points[1];
    face.score_flag = true;
    face.score = k.p;
    face.top_direction_flag = true;
    // The unit vector toward the top of the head in image coordinates, with y pointing down: angle
    // 0 gives (0, -1) and a quarter turn gives (-1, 0).
    face.top_direction = cv::Point2f(-std::sin(k.angle), -std::cos(k.angle));
    faces.push_back(face);
  }
  return faces;
}

float LBFDetector::checkByEyes(const imaget::ImagePtr& image, const cv::Point2f& first_eye,
                               const cv::Point2f& second_eye) const {
  // The box comes from the eye positions and the loaded parameters, and the check network's points
  // are discarded.
  const cv::RotatedRect box = fitter::rotatedRectByEyes(params, first_eye, second_eye, image->cols, image->rows);
  std::vector<cv::Point2f> points;
  return checker.checkRotatedRect(image, box, points);
}

bool LBFDetector::checkFace(const imaget::ImagePtr& image, const cv::Point2f& first_eye,
                            const cv::Point2f& second_eye, const LbfDetectorParams& p) {
  NYX_ASSERT_T(image, "img", 0x00000000);
  // The comparison is strict, and lbf_threshold is the only field taken from p.
  return p.lbf_threshold < checkByEyes(image, first_eye, second_eye);
}

}  // namespace detector

namespace lbf_detector_loader {

// Throws if the file cannot be opened or its content fails any load check; otherwise returns the
// loaded detector through the FaceDetector interface.
cv::Ptr<detector::FaceDetector> load_lbf_detector(const std::string& path) {
  cv::Ptr<detector::LBFDetector> detector(new detector::LBFDetector());
  detector->load(path);
  return detector;
}

}  // namespace lbf_detector_loader
}  // namespace nyx
