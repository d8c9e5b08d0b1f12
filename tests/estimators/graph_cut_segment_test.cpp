/*
 * Checks graphCutSegment against a slow reference labelling that is built from the same directed
 * neighbour weights. reference runs one breadth-first maximum flow per label on a dense capacity
 * matrix. The tests check input validation and a few seeded cases on flat images, then compare
 * against reference on seeded random images. capacity and reference must apply the same weights,
 * seed rules and run order as the code under test, or the random comparison fails.
 */
#include "estimators/graph_cut_segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::faceattributes::graphCutSegment;

namespace {

// Weight of the edge from p to q, counting only channels where p is brighter than q, so the edge
// is directed. For p = 200 and q = 100 the sum is 3 × 10000 and 1024 / 30001 truncates to 0. With
// the pixels swapped the sum is 0 and the weight is 1024.
int capacity(const cv::Vec3b& p, const cv::Vec3b& q) {
  float sum = 0;
  for (int k = 0; k < 3; ++k) {
    const float d = static_cast<float>(std::max(0, int(p[k]) - int(q[k])));
    sum += d * d;
  }
  return static_cast<int>(1024.0f / (sum + 1.0f));
}

// The same labelling by a plain maximum flow (breadth-first augmenting
// paths) on an explicit graph: node n = pixel, S = source, T = sink.
cv::Mat reference(const cv::Mat& image, const cv::Mat& cue, const cv::Mat& fprob, std::uint8_t fill) {
  const int rows = image.rows, cols = image.cols, n = rows * cols, S = n, T = n + 1;
  cv::Mat result(rows, cols, CV_8UC1, cv::Scalar(fill));
  // Run j sends seeds of value j + 1 to the sink and every other nonzero seed to the source, then
  // writes j on pixels still joined to the sink. Later runs overwrite earlier ones, and pixels
  // that no run reaches keep fill.
  for (int j = 0; j < 9; ++j) {
    // Rebuilt on every run because augmentation uses up the residual capacities.
    std::vector<std::vector<int>> cap(n + 2, std::vector<int>(n + 2, 0));
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const int i = r * cols + c, v = cue.at<std::uint8_t>(r, c);
        if (v == j + 1)
          cap[i][T] = 1024;
        else if (v != 0)
          cap[S][i] = 1024;
        else if (j == 1 && !fprob.empty() && fprob.at<std::uint8_t>(r, c) != 0)
          cap[i][T] = fprob.at<std::uint8_t>(r, c);
        const int dr[4] = {0, 1, -1, 0}, dc[4] = {1, 0, 0, -1};
        for (int d = 0; d < 4; ++d) {
          const int rr = r + dr[d], cc = c + dc[d];
          if (rr < 0 || cc < 0 || rr >= rows || cc >= cols) continue;
          cap[i][rr * cols + cc] = capacity(image.at<cv::Vec3b>(r, c), image.at<cv::Vec3b>(rr, cc));
        }
      }
    // Each pass finds a shortest path with spare capacity, pushes its bottleneck along it and adds
    // the same amount to the reverse edges, until the sink is cut off.
    while (true) {
      std::vector<int> from(n + 2, -1);
      std::deque<int> queue{S};
      from[S] = S;
      while (!queue.empty() && from[T] < 0) {
        const int u = queue.front();
        queue.pop_front();
        for (int v = 0; v < n + 2; ++v)
          if (from[v] < 0 && cap[u][v] > 0) {
            from[v] = u;
            queue.push_back(v);
          }
      }
      if (from[T] < 0) break;
      // Starts above any possible bottleneck, since seed edges are at most 1024.
      int f = 1 << 30;
      for (int v = T; v != S; v = from[v]) f = std::min(f, cap[from[v]][v]);
      for (int v = T; v != S; v = from[v]) {
        cap[from[v]][v] -= f;
        cap[v][from[v]] += f;
      }
    }
    // Nodes that can still reach the sink.
    std::vector<bool> reach(n + 2, false);
    reach[T] = true;
    std::deque<int> queue{T};
    while (!queue.empty()) {
      const int v = queue.front();
      queue.pop_front();
      // Walks residual edges backwards into pixels only, so the source is never marked.
      for (int u = 0; u < n; ++u)
        if (!reach[u] && cap[u][v] > 0) {
          reach[u] = true;
          queue.push_back(u);
        }
    }
    for (int i = 0; i < n; ++i)
      if (reach[i]) result.at<std::uint8_t>(i / cols, i % cols) = static_cast<std::uint8_t>(j);
  }
  return result;
}

}  // namespace

TEST(GraphCutSegmentTest, LinksAndSeeds) {
  EXPECT_EQ(capacity({200, 200, 200}, {100, 100, 100}), 0);
  EXPECT_EQ(capacity({100, 100, 100}, {200, 200, 200}), 1024);
  // A difference of 19 per channel gives a sum of 1083, and 1024 / 1084 truncates to 0. A
  // difference of 18 gives 972, and 1024 / 973 gives 1.
  EXPECT_EQ(capacity({119, 119, 119}, {100, 100, 100}), 0);
  EXPECT_EQ(capacity({118, 118, 118}, {100, 100, 100}), 1);

  const cv::Mat image(6, 7, CV_8UC3, cv::Scalar::all(100));
  cv::Mat resmap(6, 7, CV_8UC1, cv::Scalar(7));
  // Without seeds no run writes anything, so the 7s remain.
  graphCutSegment(image, cv::Mat(6, 7, CV_8UC1, cv::Scalar(0)), resmap, cv::Mat());
  EXPECT_EQ(cv::countNonZero(resmap != 7), 0);
  cv::Mat tens(6, 7, CV_8UC1, cv::Scalar(0));
  tens.at<std::uint8_t>(2, 2) = 10;
  // A seed of 10 matches no run's sink label, so again nothing changes.
  graphCutSegment(image, tens, resmap, cv::Mat());
  EXPECT_EQ(cv::countNonZero(resmap != 7), 0);
  // Label-2 seeds alone: run 1 reaches every pixel of a flat image.
  cv::Mat twos(6, 7, CV_8UC1, cv::Scalar(0));
  twos.at<std::uint8_t>(3, 4) = 2;
  graphCutSegment(image, twos, resmap, cv::Mat());
  EXPECT_EQ(cv::countNonZero(resmap != 1), 0);
}

TEST(GraphCutSegmentTest, Checks) {
  const cv::Mat image(4, 5, CV_8UC3, cv::Scalar::all(1));
  const cv::Mat cue(4, 5, CV_8UC1, cv::Scalar(0));
  cv::Mat res(4, 5, CV_8UC1, cv::Scalar(3));
  EXPECT_EQ(messageOf([&] { graphCutSegment(image, cue, res, cv::Mat(4, 5, CV_16UC1)); }),
            "Assertion 'fprob.type() == CV_8UC1' failed, error code: 0x13de711d.");
  cv::Mat short_res(3, 5, CV_8UC1, cv::Scalar(3));
  cv::Mat seeded = cue.clone();
  seeded.at<std::uint8_t>(0, 0) = 1;
  // The rows of the output differ, and the failing call leaves it untouched.
  EXPECT_EQ(codeOf([&] { graphCutSegment(image, seeded, short_res, cv::Mat()); }), 0x13de711fu);
  EXPECT_EQ(cv::countNonZero(short_res != 3), 0);
  EXPECT_EQ(codeOf([&] { graphCutSegment(cv::Mat(4, 5, CV_8UC1), cue, res, cv::Mat()); }), 0x13de711au);
  EXPECT_EQ(codeOf([&] { graphCutSegment(image, cv::Mat(4, 4, CV_8UC1), res, cv::Mat()); }), 0x13de711eu);
}

TEST(GraphCutSegmentTest, EqualsAPlainMaximumFlow) {
  std::mt19937 rng(20261213);
  const cv::Size sizes[] = {{1, 1}, {3, 2}, {8, 8}, {9, 7}, {12, 17}, {23, 11}};
  for (int round = 0; round < 4; ++round)
    for (const cv::Size size : sizes) {
      cv::Mat image(size, CV_8UC3);
      for (auto it = image.begin<cv::Vec3b>(); it != image.end<cv::Vec3b>(); ++it)
        for (int k = 0; k < 3; ++k) (*it)[k] = static_cast<std::uint8_t>(round == 3 ? rng() % 256 : 100 + rng() % (8 + 8 * round));
      cv::Mat cue(size, CV_8UC1, cv::Scalar(0)), fprob(size, CV_8UC1, cv::Scalar(0));
      for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
          // About one pixel in five gets a seed of 1 to 3, and about one in four gets a nonzero
          // fprob.
          if (rng() % 5 == 0) cue.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(1 + rng() % 3);
          if (rng() % 4 == 0) fprob.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(rng() % 256);
        }
      // Round 1 runs without fprob.
      const cv::Mat fp = round == 1 ? cv::Mat() : fprob;
      // Labels written here are at most 2, so 9 marks pixels that no run reached.
      cv::Mat resmap(size, CV_8UC1, cv::Scalar(9));
      graphCutSegment(image, cue, resmap, fp);
      const cv::Mat expected = reference(image, cue, fp, 9);
      EXPECT_EQ(cv::countNonZero(resmap != expected), 0) << size << " round " << round;
    }
}
