/*
 * Collects named measurements from any thread and turns them into per-name summaries and a text
 * report. add appends each value under a mutex and records the position at which each name first
 * appeared. summaries copies both maps under the lock, then sorts and interpolates outside it,
 * returning names in first-seen order. ScopedTimer reports the lifetime of its scope, in
 * milliseconds, to a shared collector when it is destroyed.
 */
#include "inference/timing_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nyx {
namespace inference {

namespace {
// Reads the steady clock, so differences between two readings are not affected by changes to the
// wall-clock time.
std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TimingStatistics::add(const std::string& name, double value) {
  // Values with an empty name are dropped before the lock is taken.
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(mutex);
  durations[name].push_back(value);
  // emplace succeeds only for a new name, so indices stay dense (0, 1, 2, …); summaries relies on
  // this to place each name in its own slot.
  if (order.emplace(name, next_index).second) ++next_index;
}

double TimingStatistics::percentile(const std::list<double>& values, double p) {
  // An empty list has the neutral value of its summary: 0.
  if (values.empty()) return 0.0;
  std::vector<double> sorted(values.begin(), values.end());
  // NaN values sort last, so that the order stays a strict weak order.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const std::int32_t n = static_cast<std::int32_t>(sorted.size());
  // This is linear interpolation between closest ranks. For example, with n = 4 and p = 50, x =
  // 1.5, which gives the midpoint of sorted[1] and sorted[2]. With p = 0, x = -0.5, which gives
  // front(). With p = 95, x = 3.3 ≥ 3, which gives back().
  const double x = static_cast<double>(n) * p / 100.0 - 0.5;
  if (x <= 0) return sorted.front();
  if (x >= n - 1) return sorted.back();
  const double i = std::floor(x);
  const std::size_t k = static_cast<std::size_t>(i);
  // Both k and k + 1 lie in range here, because 0 < x < n - 1.
  return sorted[k] + (x - i) * (sorted[k + 1] - sorted[k]);
}

TimingStatistics::Summary TimingStatistics::summarize(const std::list<double>& values) {
  Summary s;
  if (values.empty()) return s;
  s.count = values.size();
  // Because NaN sorts last, min is the smallest number unless every value is NaN. A single NaN
  // still makes the mean NaN.
  s.min = percentile(values, 0);
  s.max = percentile(values, 100);
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / static_cast<double>(values.size());
  s.median = percentile(values, 50);
  s.p95 = percentile(values, 95);
  s.p99 = percentile(values, 99);
  return s;
}

std::vector<TimingStatistics::Summary> TimingStatistics::summaries() const {
  std::map<std::string, std::list<double>> durationsCopy;
  std::map<std::string, std::size_t> orderCopy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The maps are copied under the lock so that sorting runs unlocked and does not block
    // concurrent add calls.
    durationsCopy = durations;
    orderCopy = order;
  }
  std::vector<std::string> names(orderCopy.size());
  for (const auto& [name, index] : orderCopy) names[index] = name;
  std::vector<Summary> out;
  for (const auto& name : names) {
    std::list<double> values = durationsCopy[name];
    // The first value is dropped only when at least one other value remains, so a name with a
    // single value is still reported.
    if (skip_first && values.size() > 1) values.pop_front();
    Summary s = summarize(values);
    s.name = name;
    out.push_back(s);
  }
  return out;
}

std::string TimingStatistics::report() const {
  const auto all = summaries();
  std::size_t width = 0;
  // The width covers every name, so names are right-aligned in the report.
  for (const auto& s : all) width = std::max(width, s.name.size());
  std::string text;
  for (const auto& s : all) {
    if (s.count == 0) continue;
    char mean[64];
    std::snprintf(mean, sizeof mean, "%f", s.mean);
    text += "[ " + std::string(width - s.name.size(), ' ') + s.name + " ] loops: " + std::to_string(s.count) +
            "; avg: " + mean + " ms\n";
  }
  return text;
}

ScopedTimer::ScopedTimer(std::shared_ptr<TimingStatistics> collector_, std::string name_)
    : collector(std::move(collector_)), start(nowNanoseconds()), name(std::move(name_)) {}

ScopedTimer::~ScopedTimer() {
  if (!collector) return;
  // Truncates to whole microseconds before converting to milliseconds. For example, 1,234,567 ns
  // becomes 1234 µs, which is added as 1.234.
  const std::int64_t micros = (nowNanoseconds() - start) / 1000;
  collector->add(name, static_cast<double>(micros) * 0.001);
}

}  // namespace inference
}  // namespace nyx
