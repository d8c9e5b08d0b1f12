// Every test that starts a thread carries the CTest label "threads", by which
// CI picks the tests it runs under ThreadSanitizer. This object, linked into
// each GoogleTest program, counts the threads started while the tests run
// and fails the program when a test that is not labelled started one.
//
// Counted: threads started through std::thread, boost::thread or by the
// project's own code. Not counted: the worker pools of OpenCV and oneTBB (and
// other libraries' own pools), which exist whatever the test does; ONNX
// Runtime, opened with its own symbol lookup, does not pass through here.
//
// CTest tells the program through LUMIVEX_TEST_THREADS_LABEL (1 labelled,
// 0 not; tests/CMakeLists.txt sets it with the label); a program run by hand,
// or a suite run in shards, has no such variable and is not checked.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

// Clang links its sanitizer runtimes into the program, where they define
// pthread_create themselves: no count and no check there.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define LUMIVEX_NO_THREAD_LABEL_CHECK 1
#endif
#endif

#if !defined(LUMIVEX_NO_THREAD_LABEL_CHECK)

namespace {

std::atomic<long> g_started{0};

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate realPthreadCreate() {
  static const PthreadCreate real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

// Whether a thread started from code at `caller` is one the test asked for.
bool countedCaller(const void* caller) {
  Dl_info info{};
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return true;
  static const char* const kOwnPools[] = {"libtbb", "libopencv", "libgomp", "libgdal"};
  for (const char* pool : kOwnPools)
    if (std::strstr(info.dli_fname, pool) != nullptr) return false;
  return true;
}

class ThreadLabelCheck : public ::testing::Environment {
 public:
  void SetUp() override { started_at_setup_ = g_started.load(); }
  void TearDown() override {
    const char* labelled = std::getenv("LUMIVEX_TEST_THREADS_LABEL");
    if (labelled == nullptr || std::strcmp(labelled, "0") != 0) return;
    const long started = g_started.load() - started_at_setup_;
    if (started > 0)
      ADD_FAILURE() << "the test started " << started
                    << " thread(s) but does not carry the CTest label \"threads\": add its suite to "
                       "LUMIVEX_THREADED_TEST_SUITES in tests/CMakeLists.txt, so that CI runs it under "
                       "ThreadSanitizer";
  }

 private:
  long started_at_setup_ = 0;
};

const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new ThreadLabelCheck);
  return true;
}();

}  // namespace

// Interposes the C library's thread start for the whole program (the
// executable's definition comes first in the lookup order) and hands every
// call on unchanged.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
  if (countedCaller(__builtin_return_address(0))) g_started.fetch_add(1);
  return realPthreadCreate()(thread, attr, start, arg);
}

#endif  // !LUMIVEX_NO_THREAD_LABEL_CHECK
