/*
 * Grows colour segments breadth-first over 4-neighbours, starting from each still-masked pixel in
 * row-major order. Each seed starts a new label. The mask is cleared for every labelled pixel, so
 * in connected mode it also serves as the visited set. The colour test is either a per-channel
 * range that widens as pixels join, or the seed's quantised colour. One ClusterColor is appended
 * per segment, in label order.
 */
#include "trackers/color_segmentation.hpp"

#include <deque>

#include "utils/error.hpp"

namespace facetrackerscommon {

void color_segmentation(const cv::Mat& image, cv::Mat& mask, cv::Mat& labels,
                        std::vector<ClusterColor>& boxes, int tolerance, int maxSegmentSize,
                        bool connectedOnly, bool quantised, float maxDiameter) {
  NYX_ASSERT(!image.empty(), 0x109dccdf);
  NYX_ASSERT(mask.size() == image.size(), 0xfd48494a);
  // The pixels are read as three bytes and the mask as one byte per pixel.
  NYX_ASSERT_T(image.type() == CV_8UC3,
               "image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))", 0x00000000);
  NYX_ASSERT_T(mask.type() == CV_8UC1,
               "mask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0x00000000);

  const int rows = image.rows;
  const int cols = image.cols;
  // The diameter limit applies only when it is positive and below rows + cols. bound is the
  // squared radius.
  const bool limited =
      maxDiameter < static_cast<float>(rows + cols) && maxDiameter > 0.0f;
  const float bound = maxDiameter * maxDiameter * 0.25f;

  if (labels.rows != rows || labels.cols != cols || labels.type() != CV_32SC1)
    labels.create(rows, cols, CV_32SC1);
  labels.setTo(cv::Scalar(-1));

  cv::Mat visited;
  std::deque<cv::Point> queue;  // (column, row)
  static const int kDr[4] = {-1, 0, 0, 1};
  static const int kDc[4] = {0, -1, 1, 0};

  int s = 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      if (mask.at<std::uint8_t>(i, j) == 0) continue;
      // The visited matrix is rebuilt for each seed, with 255 meaning not yet visited by this
      // segment. A pixel that is only passed through stays masked and can still join a later
      // segment.
      if (!connectedOnly) visited = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
      queue.clear();
      queue.emplace_back(j, i);
      mask.at<std::uint8_t>(i, j) = 0;
      if (!connectedOnly) visited.at<std::uint8_t>(i, j) = 0;
      labels.at<int>(i, j) = s;

      const cv::Vec3b c = image.at<cv::Vec3b>(i, j);
      int lower[3], upper[3], ref[3];
      for (int ch = 0; ch < 3; ++ch) {
        lower[ch] = upper[ch] = c[ch];
        ref[ch] = c[ch] >> 5;
      }
      int k = 1;
      float centreX = static_cast<float>(j), centreY = static_cast<float>(i);

      bool done = k >= maxSegmentSize;
      while (!done && !queue.empty()) {
        const cv::Point p = queue.front();
        queue.pop_front();
        for (int n = 0; n < 4 && !done; ++n) {
          const int qr = p.y + kDr[n];
          const int qc = p.x + kDc[n];
          if (qr < 0 || qr >= rows || qc < 0 || qc >= cols) continue;
          bool test = true;
          if (connectedOnly) {
            if (mask.at<std::uint8_t>(qr, qc) == 0) continue;
          } else {
            if (visited.at<std::uint8_t>(qr, qc) == 0) continue;
            // Unmasked pixels, including those labelled earlier, are not tested and can only be
            // passed through.
            if (mask.at<std::uint8_t>(qr, qc) == 0) test = false;
          }
          bool matches = false;
          if (test) {
            const cv::Vec3b v = image.at<cv::Vec3b>(qr, qc);
            matches = true;
            for (int ch = 0; ch < 3; ++ch) {
              const int x = v[ch];
              const bool ok = quantised ? (x >> 5) == ref[ch]
                                        : (upper[ch] - tolerance <= x && x <= lower[ch] + tolerance);
              if (!ok) {
                matches = false;
                break;
              }
            }
            if (!matches && connectedOnly) continue;
          }
          if (limited) {
            const float dx = static_cast<float>(qc) - centreX;
            const float dy = static_cast<float>(qr) - centreY;
            // Distance is measured from the running centre of the labelled pixels. Pass-through
            // pixels are held to the limit too, but they do not move the centre.
            if (dx * dx + dy * dy > bound) continue;
          }
          if (!matches) {
            // Passed through without a label.
            visited.at<std::uint8_t>(qr, qc) = 0;
            queue.emplace_back(qc, qr);
          } else {
            if (!quantised) {
              const cv::Vec3b v = image.at<cv::Vec3b>(qr, qc);
              for (int ch = 0; ch < 3; ++ch) {
                if (lower[ch] > v[ch])
                  lower[ch] = v[ch];
                else if (upper[ch] < v[ch])
                  upper[ch] = v[ch];
              }
            }
            if (limited) {
              const float kf = static_cast<float>(k);
              // This is an incremental mean over the k labelled pixels, kept only when the limit
              // applies.
              centreX = (kf * centreX + static_cast<float>(qc)) / (kf + 1.0f);
              centreY = (kf * centreY + static_cast<float>(qr)) / (kf + 1.0f);
            }
            ++k;
            mask.at<std::uint8_t>(qr, qc) = 0;
            labels.at<int>(qr, qc) = s;
            if (!connectedOnly) visited.at<std::uint8_t>(qr, qc) = 0;
            queue.emplace_back(qc, qr);
          }
          // The size is checked after every neighbour, so growth stops as soon as the limit is
          // reached, even partway through a pixel's neighbours. A maxSegmentSize of 1 or less
          // stops at the seed.
          if (k >= maxSegmentSize) done = true;
        }
      }

      ClusterColor box{};
      for (int ch = 0; ch < 3; ++ch) {
        if (quantised) {
          box.v[ch] = static_cast<std::uint8_t>(ref[ch]);
          box.v[ch + 3] = 0;
        } else {
          box.v[ch] = static_cast<std::uint8_t>(lower[ch]);
          box.v[ch + 3] = static_cast<std::uint8_t>(upper[ch]);
        }
      }
      boxes.push_back(box);
      ++s;
    }
  }
}

}  // namespace facetrackerscommon
