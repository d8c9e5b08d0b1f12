#pragma once
// Named measurements (milliseconds, or counts) from any thread, with
// order-preserving summaries and a one-line-per-step report; and a scoped
// timer that adds the lifetime of a scope to a collector (none when empty).
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nyx {
namespace inference {

class TimingStatistics {
 public:
  struct Summary {
    std::string name;
    std::uint64_t count = 0;
    double min = 0, max = 0, mean = 0, median = 0, p95 = 0, p99 = 0;
  };

  explicit TimingStatistics(bool skip_first = false) : skip_first(skip_first) {}

  void add(const std::string& name, double value);
  std::vector<Summary> summaries() const;
  std::string report() const;

  static Summary summarize(const std::list<double>& values);
  static double percentile(const std::list<double>& values, double p);

 private:
  std::map<std::string, std::list<double>> durations;
  std::map<std::string, std::size_t> order;
  std::size_t next_index = 0;
  bool skip_first;
  mutable std::mutex mutex;
};

class ScopedTimer {
 public:
  ScopedTimer(std::shared_ptr<TimingStatistics> collector, std::string name);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::shared_ptr<TimingStatistics> collector;
  std::int64_t start;
  std::string name;
};

}  // namespace inference
}  // namespace nyx
