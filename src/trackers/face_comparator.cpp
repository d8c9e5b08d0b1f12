/*
 * Decides whether a tracked head still shows the face it showed when it was learned. cropFace
 * warps the head into a small upright crop, draws a filled ellipse mask over it and marks its two
 * upper quadrants. learn builds one colour pattern per quadrant, records the votes each gives at
 * its own centre, and keeps up to three of the largest colour segments of the masked crop with
 * their pixel counts. check crops a new frame the same way and passes only when some pattern's
 * votes still agree near its centre and at most one colour box has lost too many pixels. learn
 * must run first; check throws otherwise.
 */
#include "trackers/face_comparator.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "trackers/head_geometry.hpp"
#include "utils/error.hpp"

namespace facetrackerscommon {

namespace {

// learn and check both crop with these values, so the crops, votes and pixel counts they compare
// are made alike.
constexpr int kCropLongSide = 24;
constexpr int kCropMargin = 2;
constexpr int kTolerance = 60;
constexpr int kKeepLargest = 4;
constexpr int kMaxSegmentSize = 1000000;
constexpr float kMaxDiameter = 1000000.0f;
// learn keeps the pixel counts of at most this many colour segments.
constexpr int kColorBoxesKept = 3;

}  // namespace

FaceCrop cropFace(const cv::Mat& frame, const cv::Mat& headTransform, int longSide, int margin) {
  // The head transform is cloned, so the helpers below work on a copy rather than the caller's
  // matrix.
  cv::Mat head = headTransform.clone();
  const cv::RotatedRect r = headRotatedRect(head);
  // The longer side of the head is scaled to longSide: a 120 x 96 head gives scale 24 / 120 = 0.2
  // and a 24 x 19.2 crop before the margin is added.
  const float scale = static_cast<float>(longSide) / std::max(r.size.width, r.size.height);
  const cv::Size2f size(r.size.width * scale, r.size.height * scale);
  FaceCrop out;
  cv::Mat crop = cutNormalizedHead(head, frame, size, 1 /* bilinear */, cv::BORDER_REFLECT,
                                   cv::Scalar(0), cv::Size(0, 0), static_cast<float>(margin));
  // Whatever cutNormalizedHead returns is brought to 8-bit, three-channel form, because check
  // reads the crop as cv::Vec3b pixels.
  if (crop.type() == CV_8UC3) {
    out.crop = crop;
  } else if (crop.depth() != CV_8U) {
    crop.convertTo(out.crop, CV_MAKETYPE(CV_8U, crop.channels()), 1.0, 0.0);
    if (out.crop.channels() != 3) out.crop = out.crop.reshape(3);
  } else {
    out.crop = crop.reshape(3);
  }
  // This maps the head into crop coordinates, so the ellipse lands where the head sits inside the
  // crop.
  const cv::Matx33f n = headNormalizingTransform(head, size, static_cast<float>(margin));
  cv::Mat mapped = cv::Mat(n) * head;
  mapped.convertTo(mapped, CV_32F);
  out.mask = cv::Mat::zeros(out.crop.rows, out.crop.cols, CV_8UC1);
  // A thickness of -1 fills the ellipse. Mask pixels are 255 inside the head and 0 outside.
  drawHeadEllipse(mapped, out.mask, cv::Scalar(255), -1);
  const int rows = out.crop.rows, cols = out.crop.cols;
  // The upper-left and upper-right quadrants, each with its centre. For a 28 x 24 crop they are
  // (0,0,14,12) and (14,0,14,12), with centres (7,6) and (21,6). With an odd width, the last
  // column is in neither quadrant.
  out.regions[0] = cv::Rect(0, 0, cols / 2, rows / 2);
  out.regions[1] = cv::Rect(cols / 2, 0, cols / 2, rows / 2);
  out.centres[0] = cv::Point(cols / 4, rows / 4);
  out.centres[1] = cv::Point(cols / 2 + cols / 4, rows / 4);
  return out;
}

// A learned comparator has exactly patternsCnt patterns and as many vote lists. An unlearned one
// has none of either.
bool FaceComparator::isLearned() const {
  NYX_ASSERT(patterns.size() == patternsCnt || patterns.size() == 0, 0x00000000);
  NYX_ASSERT(originalVotes.size() == patternsCnt || originalVotes.size() == 0, 0x00000000);
  NYX_ASSERT(originalVotes.size() == patterns.size(), 0x00000000);
  return !patterns.empty();
}

void FaceComparator::learn(const cv::Mat& frame, const cv::Mat& headTransform) {
  patterns.clear();
  originalVotes.clear();
  FaceCrop fc = cropFace(frame, headTransform, kCropLongSide, kCropMargin);
  // The quadrant masks are views into this copy, not into fc.mask, which is reused whole for
  // segmentation below.
  cv::Mat wholeMaskCopy = fc.mask.clone();
  for (std::size_t i = 0; i < patternsCnt; ++i) {
    const cv::Rect& region = fc.regions[i];
    cv::Mat regionMask = wholeMaskCopy(region);
    // Each pattern sees only its quadrant, and its centre is made relative to the quadrant's
    // top-left corner.
    cv::Ptr<colorPattern> p(new colorPattern(
        fc.crop(region), regionMask, fc.centres[i] - region.tl(), kTolerance, kKeepLargest,
        kMaxSegmentSize, false, kMaxDiameter, false));
    std::vector<cv::Mat> votes;
    // A 1 x 1 window at the centre gives one vote per entry. An empty vote map is stored as 0, and
    // check relies on that.
    p->computeVotes(fc.crop, cv::Mat(), votes, cv::Size(1, 1), fc.centres[i]);
    std::vector<int> entry;
    for (const cv::Mat& v : votes) entry.push_back(v.empty() ? 0 : v.at<int>(0, 0));
    patterns.push_back(p);
    originalVotes.push_back(std::move(entry));
  }

  colorBoxes.clear();
  colorBoxCounts.clear();
  cv::Mat labels;
  std::vector<ClusterColor> boxes;
  color_segmentation(fc.crop, fc.mask, labels, boxes, kTolerance, kMaxSegmentSize, false, false,
                     kMaxDiameter);
  // This counts pixels per segment label. Negative labels, which belong to no segment, are
  // skipped.
  std::vector<int> counts(boxes.size(), 0);
  for (int y = 0; y < labels.rows; ++y) {
    const int* row = labels.ptr<int>(y);
    for (int x = 0; x < labels.cols; ++x)
      if (row[x] >= 0) ++counts[row[x]];
  }
  const std::size_t n = boxes.size();
  const std::size_t keep = std::min<std::size_t>(n, kColorBoxesKept);
  // With no segments, keep is 0, and keep - 1 would wrap around, so nth_element runs only when
  // there is at least one segment.
  if (n > 0) {
    std::vector<std::pair<int, ClusterColor>> records;
    for (std::size_t s = 0; s < n; ++s) records.emplace_back(counts[s], boxes[s]);
    // Afterwards the first keep records hold the largest counts, in no particular order. Counts
    // {50, 10, 80, 30, 5} with keep 3 leave 80, 50 and 30 in front.
    std::nth_element(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                     records.end(),
                     [](const std::pair<int, ClusterColor>& a,
                        const std::pair<int, ClusterColor>& b) { return a.first > b.first; });
    for (std::size_t s = 0; s < keep; ++s) {
      colorBoxCounts.push_back(records[s].first);
      colorBoxes.push_back(records[s].second);
    }
  }
}

bool FaceComparator::check(const cv::Mat& frame, const cv::Mat& headTransform) const {
  // check compares against stored patterns and votes, so it refuses to run until learn has filled
  // both.
  if (patterns.size() != patternsCnt || originalVotes.size() != patternsCnt)
    throw std::runtime_error("FaceComparator error: check before learn");
  const FaceCrop fc = cropFace(frame, headTransform, kCropLongSide, kCropMargin);

  bool patternResult = false;
  for (std::size_t i = 0; i < patternsCnt && !patternResult; ++i) {
    std::vector<cv::Mat> _votes;
    // The 11 x 11 window starts five pixels up and left of the quadrant centre, so the learned
    // centre sits at window position (5,5).
    patterns[i]->computeVotes(fc.crop, cv::Mat(), _votes, cv::Size(11, 11),
                              fc.centres[i] - cv::Point(5, 5));
    NYX_ASSERT(_votes.size() == originalVotes[i].size(), 0x00000000);
    std::vector<std::pair<const cv::Mat*, int>> kept;
    // A non-empty vote map must match a positive learned vote. An empty one must match a learned
    // vote of zero or less. Only the non-empty maps are compared.
    for (std::size_t k = 0; k < _votes.size(); ++k) {
      if (!_votes[k].empty()) {
        NYX_ASSERT(originalVotes[i][k] > 0, 0x00000000);
        kept.emplace_back(&_votes[k], originalVotes[i][k]);
      } else {
        NYX_ASSERT(originalVotes[i][k] <= 0, 0x00000000);
      }
    }
    cv::Mat counter = cv::Mat::zeros(11, 11, CV_8UC1);
    for (const auto& pair : kept) {
      const std::int64_t u = pair.second;
      for (int r = 0; r < 11; ++r)
        for (int c = 0; c < 11; ++c) {
          const std::int64_t v = pair.first->at<int>(r, c);
          // A vote v agrees with the learned vote u when it lies between u/2 and 3u/2. For u =
          // 100, votes from 50 to 150 agree, and 40 or 160 count as one miss at that position.
          if (2 * v < u || 2 * v > 3 * u) ++counter.at<std::uint8_t>(r, c);
        }
    }
    // A pattern matches when any window position has at most one miss. The outer loop stops at the
    // first pattern that matches.
    for (int r = 0; r < 11 && !patternResult; ++r)
      for (int c = 0; c < 11; ++c)
        if (counter.at<std::uint8_t>(r, c) <= 1) {
          patternResult = true;
          break;
        }
  }

  int lost = 0;
  // Each kept box counts the masked crop pixels whose three channels all fall within the box's
  // bounds: v[0..2] are the lower limits and v[3..5] the upper ones.
  for (std::size_t b = 0; b < colorBoxes.size(); ++b) {
    const ClusterColor& box = colorBoxes[b];
    std::int64_t count = 0;
    for (int y = 0; y < fc.crop.rows; ++y) {
      const cv::Vec3b* px = fc.crop.ptr<cv::Vec3b>(y);
      const std::uint8_t* m = fc.mask.ptr<std::uint8_t>(y);
      for (int x = 0; x < fc.crop.cols; ++x) {
        if (m[x] == 0) continue;
        bool inside = true;
        for (int ch = 0; ch < 3; ++ch)
          if (px[x][ch] < box.v[ch] || px[x][ch] > box.v[ch + 3]) inside = false;
        if (inside) ++count;
      }
    }
    // A box is lost when fewer than two thirds of its learned pixels remain. With 90 learned
    // pixels, 59 is lost (177 < 180) and 60 is not.
    if (3 * count < 2 * static_cast<std::int64_t>(colorBoxCounts[b])) ++lost;
  }
  // Both tests must pass: at least one matching pattern, and no more than one lost colour box.
  return patternResult && lost <= 1;
}

}  // namespace facetrackerscommon
