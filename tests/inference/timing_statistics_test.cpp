/*
 * Tests TimingStatistics: names keep their first-add order, summary statistics including
 * percentiles, the mode that skips a name's first sample, report formatting, and ScopedTimer
 * recording into one shared object from several threads.
 */
#include "inference/timing_statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <thread>

using namespace nyx::inference;

TEST(TimingStatisticsTest, OrderAndSummaries) {
  TimingStatistics t;
  // A value under the empty name produces no summary, hence three summaries below.
  t.add("", 5);
  for (auto [name, v] : {std::pair<const char*, double>{"pre", 1}, {"infer", 2}, {"pre", 2}, {"post", 3}})
    t.add(name, v);
  const auto s = t.summaries();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "pre");
  EXPECT_EQ(s[1].name, "infer");
  EXPECT_EQ(s[2].name, "post");

  TimingStatistics four;
  // Sorted 1,2,3,4: mean 10/4 = 2.5, and the median averages the middle pair 2 and 3.
  for (double v : {3.0, 1.0, 4.0, 2.0}) four.add("x", v);
  const auto x = four.summaries()[0];
  EXPECT_EQ(x.min, 1);
  EXPECT_EQ(x.max, 4);
  EXPECT_EQ(x.mean, 2.5);
  EXPECT_EQ(x.median, 2.5);
  EXPECT_EQ(x.p95, 4);
  EXPECT_EQ(x.p99, 4);

  // The first sample of "many" (1000) is skipped, leaving 10 and 12 with mean 11. "once", with one
  // sample, keeps it.
  TimingStatistics skip(true);
  skip.add("once", 7);
  for (double v : {1000.0, 10.0, 12.0}) skip.add("many", v);
  const auto k = skip.summaries();
  EXPECT_EQ(k[0].count, 1u);
  EXPECT_EQ(k[0].median, 7);
  EXPECT_EQ(k[1].count, 2u);
  EXPECT_EQ(k[1].mean, 11);
}

TEST(TimingStatisticsTest, PercentileOfAnEmptyListIsZeroAndNaNSortsLast) {
  EXPECT_EQ(TimingStatistics::percentile({}, 50), 0.0);
  EXPECT_EQ(TimingStatistics::percentile({}, 0), 0.0);
  const auto empty = TimingStatistics::summarize({});
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.p99, 0.0);
  // NaN sorts last, giving 1,2,3,NaN: the 50th percentile falls between 2 and 3, and the 100th is
  // the NaN.
  const std::list<double> with_nan = {3.0, std::nan(""), 1.0, 2.0};
  EXPECT_EQ(TimingStatistics::percentile(with_nan, 0), 1.0);
  EXPECT_EQ(TimingStatistics::percentile(with_nan, 50), 2.5);
  EXPECT_TRUE(std::isnan(TimingStatistics::percentile(with_nan, 100)));
}

TEST(TimingStatisticsTest, Report) {
  TimingStatistics t;
  for (double v : {1.0, 1.5, 2.0}) t.add("pre", v);
  for (double v : {3.0, 5.0}) t.add("packet_size", v);
  // The name is right-aligned in 12 columns, followed by the count and the mean to six decimals.
  EXPECT_EQ(t.report(),
            "[         pre ] loops: 3; avg: 1.500000 ms\n"
            "[ packet_size ] loops: 2; avg: 4.000000 ms\n");
  EXPECT_EQ(TimingStatistics().report(), "");
}

TEST(TimingStatisticsTest, ScopedTimerAndThreads) {
  { ScopedTimer nothing(nullptr, "x"); }
  auto t = std::make_shared<TimingStatistics>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([t] {
      // Each loop builds and destroys a timer, adding one sample: 4 threads * 100 = 400.
      for (int j = 0; j < 100; ++j) ScopedTimer timer(t, "step");
    });
  for (auto& th : threads) th.join();
  const auto s = t->summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].count, 400u);
  EXPECT_GE(s[0].min, 0.0);
  // Resolution: whole microseconds.
  const double micros = s[0].max * 1000.0;
  EXPECT_NEAR(micros, std::round(micros), 1e-6);
}
