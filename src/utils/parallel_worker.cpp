/*
 * Implements the pool. Each worker loops: it clears its _ready flag, counts itself into
 * _idle_count, and waits on _work_cond until run sets the flag. run publishes the work and every
 * flag under _work_mutex. waitAll then blocks until all workers are idle again, destroys the items
 * and throws the errors they collected. stopThreads sets _stop and keeps waking each thread until
 * it has joined.
 */
#include "utils/parallel_worker.hpp"

#include <iostream>

#include "utils/worker_errors.hpp"

namespace nyx {
namespace utils {
namespace parallel_worker {

ParallelWorker::ParallelWorker(std::int32_t _threads_count) : _threads_count(_threads_count) {
  NYX_ASSERT(_threads_count > 0, 0x9127a5c4);
  _ready.assign(static_cast<std::size_t>(_threads_count), false);
  // With one thread no worker is started, and run calls the item directly.
  if (_threads_count == 1) return;
  _stop.store(false);
  _idle_count = 0;
  _threads.reserve(static_cast<std::size_t>(_threads_count));
  try {
    for (std::int32_t i = 0; i < _threads_count; ++i) _threads.emplace_back(&ParallelWorker::threadFunc, this, i);
    // Waiting here means every worker is parked and counted idle before the first run resets the
    // count.
    waitAll();
  } catch (...) {
    // Started threads must be joined before rethrowing, because destroying a joinable std::thread
    // terminates the program.
    stopThreads();
    throw;
  }
}

ParallelWorker::~ParallelWorker() { stopThreads(); }

void ParallelWorker::wakeUp() {
  std::lock_guard<std::mutex> lock(_work_mutex);
  _idle_count = 0;
  _work_cond.notify_all();
}

void ParallelWorker::stopThreads() {
  _stop.store(true);
  for (auto& t : _threads) {
    while (t.joinable()) {
      // The wake-up before each join lets a worker blocked in its wait see _stop and return.
      wakeUp();
      t.join();
    }
  }
  _threads.clear();
}

void ParallelWorker::threadFunc(std::int32_t i) {
  for (;;) {
    if (_stop.load()) {
      std::cout << "END\n";
      return;
    }
    {
      std::unique_lock<std::mutex> lock(_work_mutex);
      ++_idle_count;
      // Clearing its own flag before it reports idle makes the worker block until the next run
      // sets the flag again.
      _ready[static_cast<std::size_t>(i)] = false;
      _idle_cond.notify_all();
      while (!_ready[static_cast<std::size_t>(i)]) {
        // Tested before each wait as well, so a stop made between the check
        // above and this lock is not missed.
        if (_stop.load()) return;
        _work_cond.wait(lock);
      }
    }
    try {
      NYX_ASSERT_T(_work.size() == (size_t)_threads_count, "_work.size() == (size_t) _threads_count", 0xa9e6eff8);
      _work[static_cast<std::size_t>(i)]();
    } catch (...) {
      // The error is stored rather than rethrown, so the worker stays alive and waitAll reports it
      // after the batch.
      rassert::Error error = worker_errors::currentItemError();
      std::lock_guard<std::mutex> lock(_error_mutex);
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
    std::lock_guard<std::mutex> lock(_work_mutex);
    // Resetting the idle count makes waitAll wait until all workers have finished this batch.
    _idle_count = 0;
    _ready.assign(static_cast<std::size_t>(_threads_count), true);
    _work = work;
    _work_cond.notify_all();
  }
  waitAll();
}

void ParallelWorker::waitAll() {
  std::vector<Work> finished;
  {
    std::unique_lock<std::mutex> lock(_work_mutex);
    _idle_cond.wait(lock, [this] { return _idle_count == _threads_count; });
    // The items are taken out under the lock and destroyed after it is released.
    finished.swap(_work);
  }
  finished.clear();  // destroys the items and what they captured
  std::lock_guard<std::mutex> lock(_error_mutex);
  if (_errors.empty()) return;
  std::vector<rassert::Error> errors;
  errors.swap(_errors);
  // _errors has already been emptied, so the next run starts with no errors.
  throw worker_errors::aggregate(errors, _threads_count);
}

}  // namespace parallel_worker
}  // namespace utils
}  // namespace nyx
