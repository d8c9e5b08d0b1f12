// A GoogleTest program whose one test starts a thread: the check of the
// "threads" label (support/thread_label_check.cpp) must fail it when CTest
// says the test is not labelled, and leave it alone when it is.
#include <thread>

#include <gtest/gtest.h>

TEST(ThreadLabelProbe, StartsOneThread) {
  int value = 0;
  std::thread worker([&value] { value = 1; });
  worker.join();
  EXPECT_EQ(value, 1);
}
