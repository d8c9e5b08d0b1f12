// OpenCV in the test programs built with ThreadSanitizer. OpenCV and oneTBB
// are not built with the sanitizer, so their own synchronisation is invisible
// to it and two kinds of false reports would bury the project's own:
// - its parallel loops (cvtColor, Canny, resizing, copies) run on oneTBB's
//   worker threads, whose hand-over to the calling thread is not seen: OpenCV
//   runs its loops on the calling thread here instead;
// - the operators of matrix expressions (Mat::eye, zeros, transposes,
//   products, sums) are objects made once, on first use, behind a guard whose
//   fast path the sanitizer does not see; the first thread to use one makes
//   it and every other thread reading it looks unordered with that. They are
//   made here, before any test starts a thread.
#if defined(__SANITIZE_THREAD__)
#define LUMIVEX_OPENCV_TEST_DEFAULTS 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMIVEX_OPENCV_TEST_DEFAULTS 1
#endif
#endif

#if defined(LUMIVEX_OPENCV_TEST_DEFAULTS)
#include <opencv2/core.hpp>

namespace {

const bool opencv_test_defaults = [] {
  cv::setNumThreads(0);
  cv::Mat a = cv::Mat::eye(3, 3, CV_32F);
  const cv::Mat b = cv::Mat::ones(3, 3, CV_32F) + cv::Mat::zeros(3, 3, CV_32F);
  cv::Mat c = a * b.t();
  c = a - b;
  c = 2.0 * a + b;
  c = a.mul(b);
  c = a / 2.0;
  c = a.inv();
  c = cv::abs(a);
  c = a > b;
  c = cv::min(a, b);
  c = -a;
  return !c.empty();
}();

}  // namespace
#endif
