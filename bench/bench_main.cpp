// The benchmark program's entry: Google Benchmark's console output, then the
// ratio table that the benchmark files registered (bench_ratios.hpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_ratios.hpp"

namespace lumivex_bench {

namespace {

// One line of the ratio table. subject and reference are row names, each possibly a "|"-separated
// list. An empty counter compares times. rate flips the ratio to reference over subject. single
// prints the subject's value alone and never looks up reference.
struct Ratio {
  std::string title, subject, reference, counter;
  bool rate = false, single = false;
};

// A function-local static, built on first call. This lets other files' namespace-scope
// initializers (such as kRatios in convolution_bench.cpp) register lines before main, whatever
// order the translation units are initialised in.
std::vector<Ratio>& ratios() {
  static std::vector<Ratio> list;
  return list;
}

// Takes a copy so the caller's order is kept. For an even count it averages the middle pair, e.g.
// {3, 1, 4, 2} sorts to 1 2 3 4 and gives 0.5 * (2 + 3) = 2.5. Callers pass it only non-empty
// vectors.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The console reporter, keeping every repetition's time and counters by row
// name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base reporter prints first, then each run is recorded. Runs with errors are dropped, so a
  // skipped benchmark never gets a row and every ratio naming it is left out of the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // The time the benchmark itself is timed by: real time for the rows
      // marked so (several threads), the process's CPU time otherwise, which
      // a busy machine disturbs less.
      const double time =
          run.run_name.time_type.empty() ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      // Keyed by the full printed name, so all repetitions of one benchmark argument add to the
      // same Row.
      Row& row = _rows[run.run_name.str()];
      // Iteration runs are single repetitions. Among aggregates (mean, median, the "min" statistic
      // that convolution_bench adds) only the median is kept.
      if (run.run_type == Run::RT_Iteration) {
        row.times.push_back(time);
        for (const auto& c : run.counters) row.counters[c.first].push_back(c.second.value);
      } else if (run.aggregate_name == "median") {
        // Only the aggregates are reported (--benchmark_report_aggregates_only).
        row.median_time = time;
        for (const auto& c : run.counters) row.median_counters[c.first] = c.second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ratios().empty()) return;
    std::printf("\n%-72s %10s %10s %8s\n", "comparison (medians of the repetitions)", "subject", "reference",
                "ratio");
    for (const Ratio& r : ratios()) {
      double a = 0, b = 0;
      // A line whose rows are missing is skipped silently. Single lines need only the subject.
      if (!value(r.subject, r.counter, a) || (!r.single && !value(r.reference, r.counter, b))) continue;
      if (r.single)
        std::printf("%-72s %10.4g %10s %8s\n", r.title.c_str(), a, "", "");
      else if (r.rate)
        std::printf("%-72s %10.4g %10.4g %8.2f\n", r.title.c_str(), a, b, a > 0 ? b / a : 0.0);
      else
        std::printf("%-72s %10.4g %10.4g %8.2f\n", r.title.c_str(), a, b, b > 0 ? a / b : 0.0);
    }
    std::fflush(stdout);
  }

 private:
  // median_time stays -1 until a median aggregate is seen, which one() uses as "no aggregate".
  struct Row {
    std::vector<double> times;
    std::map<std::string, std::vector<double>> counters;
    double median_time = -1;
    std::map<std::string, double> median_counters;
  };

  // name may list several rows separated by "|": the best of them (the
  // shortest time, or the highest counter).
  bool value(const std::string& names, const std::string& counter, double& out) const {
    // Tries each "|"-separated name and keeps the best: the smallest time, or the largest counter.
    // For "A|B" with times 5 and 3 it returns 3. Names that match no row are ignored; the result
    // is false only if none matches.
    bool found = false;
    std::size_t begin = 0;
    while (begin <= names.size()) {
      std::size_t end = names.find('|', begin);
      if (end == std::string::npos) end = names.size();
      double v = 0;
      if (one(names.substr(begin, end - begin), counter, v)) {
        // The first match is taken unconditionally, so out's incoming value never takes part in
        // the comparison.
        if (!found || (counter.empty() ? v < out : v > out)) out = v;
        found = true;
      }
      begin = end + 1;
    }
    return found;
  }

  // Prefers the median of the per-repetition values. It falls back to the reported median
  // aggregate when only aggregates reached the reporter.
  bool one(const std::string& name, const std::string& counter, double& out) const {
    const auto it = _rows.find(name);
    if (it == _rows.end()) return false;
    const Row& row = it->second;
    if (counter.empty()) {
      if (row.times.empty() && row.median_time < 0) return false;
      out = row.times.empty() ? row.median_time : median(row.times);
      return true;
    }
    const auto c = row.counters.find(counter);
    if (c != row.counters.end() && !c->second.empty()) {
      out = median(c->second);
      return true;
    }
    const auto m = row.median_counters.find(counter);
    if (m == row.median_counters.end()) return false;
    out = m->second;
    return true;
  }

  std::map<std::string, Row> _rows;
};

}  // namespace

// Each registration only appends, so table lines print in registration order.
void addRatio(const std::string& title, const std::string& subject, const std::string& reference) {
  ratios().push_back({title, subject, reference, "", false, false});
}

void addRateRatio(const std::string& title, const std::string& subject, const std::string& reference,
                  const std::string& counter) {
  ratios().push_back({title, subject, reference, counter, true, false});
}

void addCounterRow(const std::string& title, const std::string& row, const std::string& counter) {
  ratios().push_back({title, row, "", counter, false, true});
}

}  // namespace lumivex_bench

// The reporter is passed as the display reporter, so it sees every run and prints the table in
// Finalize after the last one.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with 1 when an argument is left that Google Benchmark did not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lumivex_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
