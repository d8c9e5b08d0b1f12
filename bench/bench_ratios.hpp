#pragma once
// Ratios printed after a benchmark run: the time of one row over the time of
// another (the time per iteration the row is timed by: real time for rows
// marked real_time, CPU time otherwise; with --benchmark_repetitions the
// median of the repetitions). Rows are named as the run prints them, for
// example "BM_Engine/0" or "BM_MemoryRead/threads:1/form:0/min_time:0.500/real_time";
// a reference may list several rows separated by "|", the best of which counts.
#include <string>

namespace lumivex_bench {

void addRatio(const std::string& title, const std::string& subject, const std::string& reference);

// A row name's counter instead of its time (for rates such as GB/s the ratio
// is reference rate over subject rate, so that it reads as "times slower").
void addRateRatio(const std::string& title, const std::string& subject, const std::string& reference,
                  const std::string& counter);

// A counter of a row printed as it is (a recall, a share).
void addCounterRow(const std::string& title, const std::string& row, const std::string& counter);

}  // namespace lumivex_bench
