/*
 * Keeps a fixed set of boost threads, each parked until `run` sets its own ready flag, so that
 * every call runs one item per worker and then blocks in `waitAll`. `waitAll` waits until every
 * worker has reported idle again, then rethrows any collected failures as one aggregate error. The
 * ready flags, `_idle_count` and `_work` are shared under `_work_mutex`, and `_errors` under
 * `_error_mutex`. The constructor waits for every worker to reach idle once before returning. The
 * destructor sets `_stop` and joins the workers.
 */
#include "utils/boost_parallel_worker.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "utils/worker_errors.hpp"

namespace zorb {
namespace lumivex {
namespace util {

namespace worker_errors = nyx::utils::worker_errors;

ParallelWorker::ParallelWorker(std::int32_t _threads_count) : _threads_count(_threads_count) {
  NYX_ASSERT(_threads_count > 0, 0x9127a5c4);
  _ready.reset(new bool[static_cast<std::size_t>(_threads_count)]());
  // With one thread, `run` calls the item on the caller's thread, so no workers, idle counting or
  // `waitAll` are needed.
  if (_threads_count == 1) return;
  _stop.store(false);
  _idle_count = 0;
  _threads.reset(new boost::thread[static_cast<std::size_t>(_threads_count)]);
  try {
    for (std::int32_t i = 0; i < _threads_count; ++i) {
      thread(i) = boost::thread(&ParallelWorker::threadFunc, this, i);
      // Counts only the threads actually created, so that `stopThreads` joins just those if a
      // later creation throws.
      _started = i + 1;
    }
    // Waits for each worker's first idle report. Without it, a late first `++_idle_count` could be
    // taken by the first `run` as a finished item.
    waitAll();
  } catch (...) {
    stopThreads();
    throw;
  }
}

ParallelWorker::~ParallelWorker() { stopThreads(); }

boost::thread& ParallelWorker::thread(std::int32_t i) {
  const std::int32_t n = _threads_count;
  NYX_ASSERT(i >= 0 && i < n, 0x9b61637f);
  return _threads[static_cast<std::size_t>(i)];
}

bool& ParallelWorker::ready(std::int32_t i) {
  const std::int32_t n = _threads_count;
  NYX_ASSERT(i >= 0 && i < n, 0x9b61637f);
  return _ready[static_cast<std::size_t>(i)];
}

void ParallelWorker::wakeUp() {
  boost::lock_guard<boost::mutex> lock(_work_mutex);
  _idle_count = 0;
  _work_cond.notify_all();
}

void ParallelWorker::stopThreads() {
  _stop.store(true);
  // Every 10 ms that a join does not complete, `wakeUp` notifies waiting workers again so that
  // they recheck `_stop`.
  for (std::int32_t i = 0; i < _started; ++i) {
    boost::thread& t = thread(i);
    if (!t.joinable()) continue;
    while (!t.timed_join(boost::posix_time::milliseconds(10))) wakeUp();
  }
  // Reset so that a later call finds no threads to join.
  _started = 0;
}

void ParallelWorker::threadFunc(std::int32_t i) {
  for (;;) {
    if (_stop.load()) return;
    {
      boost::unique_lock<boost::mutex> lock(_work_mutex);
      ++_idle_count;
      // The worker clears its own flag, so it waits until the next `run` sets the flag again.
      ready(i) = false;
      _idle_cond.notify_all();
      while (!ready(i)) {
        // Tested before each wait as well, so a stop made between the check
        // above and this lock is not missed.
        if (_stop.load()) return;
        _work_cond.wait(lock);
      }
    }
    try {
      NYX_ASSERT_T(_work.size() == (size_t)_threads_count, "_work.size() == (size_t) _threads_count", 0xa9e6eff8);
      // Runs outside the lock so that items run in parallel; `waitAll` cannot swap out `_work`
      // until this worker counts itself idle again.
      _work[static_cast<std::size_t>(i)]();
    } catch (...) {
      // The failure is recorded and the loop goes on, so this worker still reports idle and
      // `waitAll` is not blocked.
      nyx::utils::rassert::Error error = worker_errors::currentItemError();
      boost::lock_guard<boost::mutex> lock(_error_mutex);
      _errors.push_back(std::move(error));
    }
  }
}

void ParallelWorker::run(const std::vector<Work>& work) {
  NYX_ASSERT_T(work.size() == static_cast<std::size_t>(_threads_count), "work.size() == _threads_count", 0x999a41c8);
  if (_threads_count == 1) {
    work[0]();
    return;
  }
  {
    boost::lock_guard<boost::mutex> lock(_work_mutex);
    // Reset before raising the flags, so the count reaches `_threads_count` only after each
    // worker's increment that follows its item.
    _idle_count = 0;
    for (std::int32_t i = 0; i < _threads_count; ++i) ready(i) = true;
    _work = work;
    _work_cond.notify_all();
  }
  waitAll();
}

void ParallelWorker::waitAll() {
  std::vector<Work> finished;
  {
    boost::unique_lock<boost::mutex> lock(_work_mutex);
    while (_idle_count != _threads_count) _idle_cond.wait(lock);
    finished.swap(_work);
  }
  finished.clear();  // destroys the items and what they captured
  boost::lock_guard<boost::mutex> lock(_error_mutex);
  if (_errors.empty()) return;
  std::vector<nyx::utils::rassert::Error> errors;
  // Swapping empties `_errors`, so the next `run` starts with no failures.
  errors.swap(_errors);
  throw worker_errors::aggregate(errors, _threads_count);
}

}  // namespace util
}  // namespace lumivex
}  // namespace zorb
