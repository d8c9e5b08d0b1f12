#pragma once
// Allocations that fail on demand, for tests of what an operation leaves
// when memory runs out. A thread arms its own count: its Nth allocation from
// then on fails once (std::bad_alloc from operator new); other threads are
// not counted.
//
// The count only works in a program whose operators new and delete call
// lumivex_test::allocateCounted and free (one test file of the program
// defines them: in test_modules, async_resizable_template_index_model_test.cpp).
// AllocationFailure::end() tells whether an allocation failed, so a test can
// check that its failures really happened.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace lumivex_test {

namespace allocation_failures_detail {
inline thread_local std::size_t allocations_until_failure = 0;  // 0: not armed
inline thread_local bool allocation_failed = false;
}  // namespace allocation_failures_detail

// Whether this allocation of the calling thread is the one to fail.
inline bool failThisAllocation() noexcept {
  using namespace allocation_failures_detail;
  if (allocations_until_failure == 0 || --allocations_until_failure != 0) return false;
  allocation_failed = true;
  return true;
}

// malloc, or null for the allocation armed to fail.
inline void* allocateCounted(std::size_t size) noexcept {
  if (failThisAllocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

inline void* allocateCountedAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (failThisAllocation()) return nullptr;
  void* p = nullptr;
  const std::size_t align =
      static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(alignment);
  return posix_memalign(&p, align, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

// Arms the count of this thread while it lives: the nth allocation fails.
class AllocationFailure {
 public:
  explicit AllocationFailure(std::size_t nth) {
    allocation_failures_detail::allocation_failed = false;
    allocation_failures_detail::allocations_until_failure = nth;
  }
  ~AllocationFailure() { end(); }
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;
  // Disarms; whether an allocation failed.
  bool end() {
    allocation_failures_detail::allocations_until_failure = 0;
    return allocation_failures_detail::allocation_failed;
  }
};

}  // namespace lumivex_test
