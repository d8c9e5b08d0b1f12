#pragma once
// Worker pool on std::thread: runs exactly one work item per thread per call
// and returns when all of them are done, turning the items' failures into one
// error. Driven by one caller at a time (run is not re-entrant); the
// destructor must not run on one of the pool's own workers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/error.hpp"

namespace nyx {
namespace utils {
namespace parallel_worker {

class ParallelWorker {
 public:
  using Work = std::function<void()>;

  // _threads_count > 0 (0x9127a5c4). A pool of 1 starts no thread.
  explicit ParallelWorker(std::int32_t _threads_count);
  ~ParallelWorker();

  ParallelWorker(const ParallelWorker&) = delete;
  ParallelWorker& operator=(const ParallelWorker&) = delete;

  // Runs work[i] on worker i; work must hold exactly threadsCount() items
  // (0x999a41c8). Failures of items are collected and thrown as one error
  // 0x8c558697 once every worker is idle again; with one thread the item runs
  // on the caller's thread and its exception passes through unchanged.
  void run(const std::vector<Work>& work);

  std::int32_t threadsCount() const { return _threads_count; }

 private:
  void threadFunc(std::int32_t i);
  void waitAll();
  void wakeUp();
  void stopThreads();

  const std::int32_t _threads_count;
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
  std::vector<bool> _ready;
  std::vector<Work> _work;
  std::mutex _work_mutex;
  std::int32_t _idle_count = 0;
  std::condition_variable _work_cond;
  std::condition_variable _idle_cond;
  std::mutex _error_mutex;
  std::vector<rassert::Error> _errors;
};

}  // namespace parallel_worker
}  // namespace utils
}  // namespace nyx
