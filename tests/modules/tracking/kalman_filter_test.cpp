/*
 * Tests the tracking KalmanFilter and the track id counters. The state row holds four measured
 * values followed by their four velocities, and the fourth measured value is the height h.
 * initiate, predict, project and update are chained in that order on the same mean and covariance
 * mats. Variances scale with h, and update returns false and leaves the state as it was when the
 * projected covariance cannot be solved.
 */
#include "modules/tracking/kalman_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "modules/tracking/track_ids.hpp"

namespace ot = nyx::modules::object_tracking;

namespace {

// Builds a 1xN CV_32F row from the listed values.
cv::Mat row(std::initializer_list<float> values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_32F);
  int i = 0;
  for (float v : values) m.at<float>(0, i++) = v;
  return m;
}

}  // namespace

TEST(KalmanFilter, InitiateSetsMeanAndDiagonalCovariance) {
  ot::KalmanFilter kf;
  cv::Mat mean;
  cv::Mat cov;
  const cv::Mat z = row({50.f, 60.f, 0.5f, 100.f});
  kf.initiate(z, mean, cov);
  ASSERT_EQ(mean.size(), cv::Size(8, 1));
  ASSERT_EQ(cov.size(), cv::Size(8, 8));
  const float expected_mean[8] = {50.f, 60.f, 0.5f, 100.f, 0.f, 0.f, 0.f, 0.f};
  // At h = 100 the diagonal matches (0.1 h)^2 = 100 for positions 0, 1 and 3 and (0.0625 h)^2 =
  // 39.0625 for their velocities. Indices 2 and 6 get the fixed values 1e-4 and 1e-10.
  const double expected_diag[8] = {100.0, 100.0, 1e-4, 100.0, 39.0625, 39.0625, 1e-10, 39.0625};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(mean.at<float>(0, i), expected_mean[i]) << i;
    for (int j = 0; j < 8; ++j) {
      const double want = i == j ? expected_diag[i] : 0.0;
      EXPECT_NEAR(cov.at<float>(i, j), want, want * 1e-6) << i << "," << j;
    }
  }
  // initiate leaves the measurement it reads unchanged.
  EXPECT_EQ(z.at<float>(0, 3), 100.f);
}

TEST(KalmanFilter, PredictAddsVelocityAndProcessNoise) {
  ot::KalmanFilter kf;
  cv::Mat mean;
  cv::Mat cov;
  kf.initiate(row({50.f, 60.f, 0.5f, 100.f}), mean, cov);
  const cv::Mat cov0 = cov.clone();
  // An x velocity of 3 makes one predict step move x from 50 to 53.
  mean.at<float>(0, 4) = 3.f;
  kf.predict(mean, cov);
  EXPECT_EQ(mean.at<float>(0, 0), 53.f);
  EXPECT_EQ(mean.at<float>(0, 4), 3.f);
  EXPECT_EQ(mean.at<float>(0, 1), 60.f);
  EXPECT_EQ(mean.at<float>(0, 3), 100.f);
  // Position variance gains the velocity variance and (0.05 h)^2.
  EXPECT_NEAR(cov.at<float>(0, 0), 100.0 + 39.0625 + 25.0, 1e-3);
  // After one step, the cross term between x and its velocity equals the velocity variance.
  EXPECT_NEAR(cov.at<float>(0, 4), 39.0625, 1e-4);
  // The velocity variance gains 0.390625, that is (0.00625 h)^2 at h = 100.
  EXPECT_NEAR(cov.at<float>(4, 4), 39.0625 + 0.390625, 1e-4);
  EXPECT_GT(cv::norm(cov - cov0), 0.0);
}

TEST(KalmanFilter, UpdateAtTheProjectedMeanKeepsTheMeanAndShrinksTheCovariance) {
  ot::KalmanFilter kf;
  cv::Mat mean;
  cv::Mat cov;
  kf.initiate(row({50.f, 60.f, 0.5f, 100.f}), mean, cov);
  kf.predict(mean, cov);
  cv::Mat pm;
  cv::Mat pc;
  kf.project(mean, cov, pm, pc);
  ASSERT_EQ(pm.size(), cv::Size(4, 1));
  // Projection adds 0.01 of measurement noise to the variance at index 2.
  EXPECT_NEAR(pc.at<float>(2, 2), cov.at<float>(2, 2) + 0.01f, 1e-6);
  cv::Mat nm;
  cv::Mat nc;
  // Measuring exactly the projected mean leaves a zero innovation, so the mean is unchanged while
  // every variance can only fall.
  ASSERT_TRUE(kf.update(mean, cov, pm, nm, nc));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(nm.at<float>(0, i), mean.at<float>(0, i)) << i;
  for (int i = 0; i < 8; ++i) {
    EXPECT_LE(nc.at<float>(i, i), cov.at<float>(i, i)) << i;
    // Index 6 is only required not to grow.
    if (i != 6) {
      EXPECT_LT(nc.at<float>(i, i), cov.at<float>(i, i)) << i;
    }
  }
}

TEST(KalmanFilter, UpdateMovesTowardsTheMeasurement) {
  ot::KalmanFilter kf;
  cv::Mat mean;
  cv::Mat cov;
  kf.initiate(row({50.f, 60.f, 0.5f, 100.f}), mean, cov);
  kf.predict(mean, cov);
  cv::Mat nm;
  cv::Mat nc;
  // x is measured at 60 against a predicted 50, so the estimate lands between them and the x
  // velocity turns positive.
  ASSERT_TRUE(kf.update(mean, cov, row({60.f, 60.f, 0.5f, 100.f}), nm, nc));
  EXPECT_GT(nm.at<float>(0, 0), 50.f);
  EXPECT_LT(nm.at<float>(0, 0), 60.f);
  EXPECT_GT(nm.at<float>(0, 4), 0.f);
}

TEST(KalmanFilter, UnsolvableUpdateKeepsTheState) {
  // Height 0: no measurement noise on the positions and a zero covariance,
  // so the projected covariance is singular.
  ot::KalmanFilter kf;
  const cv::Mat mean = row({1.f, 2.f, 0.5f, 0.f, 0.f, 0.f, 0.f, 0.f});
  const cv::Mat cov = cv::Mat::zeros(8, 8, CV_32F);
  cv::Mat nm;
  cv::Mat nc;
  // The call returns false, and both outputs equal the inputs.
  EXPECT_FALSE(kf.update(mean, cov, row({5.f, 5.f, 0.5f, 10.f}), nm, nc));
  EXPECT_EQ(cv::norm(nm - mean), 0.0);
  EXPECT_EQ(cv::norm(nc - cov), 0.0);
}

TEST(TrackIds, ConcurrentCallersGetDistinctIncreasingIds) {
  const std::int32_t first = ot::nextTrackId();
  EXPECT_GE(first, 1);
  EXPECT_EQ(ot::nextTrackId(), first + 1);
  const std::int32_t confirmed = ot::nextConfirmedTrackId();
  EXPECT_GE(confirmed, 1);
  EXPECT_EQ(ot::nextConfirmedTrackId(), confirmed + 1);

  std::vector<std::int32_t> a;
  std::vector<std::int32_t> b;
  std::thread ta([&a] {
    for (int i = 0; i < 1000; ++i) a.push_back(ot::nextTrackId());
  });
  std::thread tb([&b] {
    for (int i = 0; i < 1000; ++i) b.push_back(ot::nextTrackId());
  });
  ta.join();
  tb.join();
  std::vector<std::int32_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  // No duplicates among 2000 ids, together with a minimum of first + 2 and a maximum of first +
  // 2001, means the two threads took every id in that range exactly once.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), first + 2);
  EXPECT_EQ(all.back(), first + 2001);
}
