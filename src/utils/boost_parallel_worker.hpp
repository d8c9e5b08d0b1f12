#pragma once
// Worker pool on boost.thread, used by the templates index search: runs
// exactly one work item per thread per call and returns when all of them are
// done, turning the items' failures into one error. Driven by one caller at
// a time (run is not re-entrant); the destructor must not run on one of the
// pool's own workers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace util {

class ParallelWorker {
 public:
  using Work = boost::function<void()>;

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
  // Bounds-checked access to the plain arrays (0x9b61637f).
  boost::thread& thread(std::int32_t i);
  bool& ready(std::int32_t i);

  void threadFunc(std::int32_t i);
  void waitAll();
  void wakeUp();
  void stopThreads();

  const std::int32_t _threads_count;
  std::atomic<bool> _stop{false};
  std::unique_ptr<boost::thread[]> _threads;
  std::int32_t _started = 0;
  std::unique_ptr<bool[]> _ready;
  std::vector<Work> _work;
  boost::mutex _work_mutex;
  std::int32_t _idle_count = 0;
  boost::condition_variable _work_cond;
  boost::condition_variable _idle_cond;
  boost::mutex _error_mutex;
  std::vector<nyx::utils::rassert::Error> _errors;
};

}  // namespace util
}  // namespace lumivex
}  // namespace zorb
