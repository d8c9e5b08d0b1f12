/*
 * Tests runRestoringOnFailure, which runs a piece of work on a request Context. When the work
 * throws, the request is put back equal to its state before the call, still pointing at the same
 * pixel buffers, and the work's own exception reaches the caller unchanged. When the work
 * succeeds, its changes stay. isGuardedContext reports whether a Context is inside such a call,
 * and a nested call on the same Context leaves the restore to the outer one.
 */
#include "modules/context_restore.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "data/data_blobs.hpp"
#include "data/image_blob.hpp"

namespace {

using nyx::data::context::v2::Context;
using nyx::modules::runRestoringOnFailure;

// Exception the work throws; the id lets a test check that the caller gets this exact object back.
struct WorkFailed {
  int id;
};

// Builds a request with an image blob and one object whose bbox gives the restore a nested tree to
// bring back.
Context imageRequest(const cv::Mat& pixels) {
  Context r;
  nyx::data::cvMatToBsm(r["image"], pixels, true);
  r["objects"].push_back(Context());
  r["objects"][0]["bbox"] = std::vector<double>{0.1, 0.2, 0.3, 0.4};
  return r;
}

// Address of the image's pixel buffer, used to tell a shared buffer from a duplicated one.
const unsigned char* pixelsOf(const Context& r) {
  return r["image"]["blob"].get<std::shared_ptr<unsigned char>>().get();
}

TEST(ContextRestore, FailedWorkGivesBackTheSameTreeOverTheSamePixels) {
  Context r = imageRequest(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
  const Context original = r;
  const unsigned char* pixels = pixelsOf(r);
  try {
    runRestoringOnFailure(r, [&] {
      // Moving out of r leaves the caller's Context without its contents, so the restore must
      // rebuild the whole tree and not just undo single edits.
      Context moved(std::move(r));  // what an input adapter does
      moved["objects"][0]["score"] = 0.5;
      throw WorkFailed{7};
    });
    FAIL() << "no throw";
  } catch (const WorkFailed& e) {
    EXPECT_EQ(e.id, 7);  // the work's own exception, unchanged
  }
  // Equality covers the moved-out tree and the score the work added to its moved copy.
  EXPECT_EQ(r, original);
  // The saved copy shares the pixel buffer instead of duplicating it.
  EXPECT_EQ(pixelsOf(r), pixels);
}

TEST(ContextRestore, SuccessfulWorkKeepsItsChanges) {
  Context r = imageRequest(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
  runRestoringOnFailure(r, [&] { r["objects"][0]["score"] = 0.5; });
  EXPECT_EQ(r["objects"][0]["score"].get<double>(), 0.5);
}

TEST(ContextRestore, CopiesOfImageBlobsShareTheirPixels) {
  cv::Mat pixels(4, 4, CV_8UC3, cv::Scalar(9, 8, 7));
  Context r;
  r["ndarray"] = imageRequest(pixels)["image"];
  // A second kind of image entry; both kinds must share pixels when the Context is copied.
  r["blob"] = nyx::data::RawBlobData(pixels, false);
  const Context copy(r);
  EXPECT_EQ(copy["ndarray"]["blob"].get<std::shared_ptr<unsigned char>>().get(),
            r["ndarray"]["blob"].get<std::shared_ptr<unsigned char>>().get());
  // Pixel sharing is checked through the decoded cv::Mat, whose data pointer must be the caller's
  // own buffer.
  EXPECT_EQ(nyx::data::bsmToCvMat(copy["blob"], false).data, pixels.data);
}

// A nested call on the same Context saves no copy of its own: the outer one
// restores the whole request, including what the work did before and inside
// the nested call.
TEST(ContextRestore, NestedCallOnTheSameContextLeavesTheRestoreToTheOuterOne) {
  using nyx::modules::isGuardedContext;
  Context r = imageRequest(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
  const Context original = r;
  Context other;
  EXPECT_FALSE(isGuardedContext(r));
  try {
    runRestoringOnFailure(r, [&] {
      EXPECT_TRUE(isGuardedContext(r));
      r["objects"][0]["score"] = 0.5;
      // A call on a different Context guards only that one, and the outer guard on r stays in
      // place after it returns.
      runRestoringOnFailure(other, [&] { EXPECT_TRUE(isGuardedContext(other)); });
      EXPECT_TRUE(isGuardedContext(r));
      runRestoringOnFailure(r, [&] {
        r["objects"][0]["inner"] = 1L;
        throw WorkFailed{3};
      });
    });
    FAIL() << "no throw";
  } catch (const WorkFailed& e) {
    EXPECT_EQ(e.id, 3);
  }
  // The outer call also undoes the score written before the nested call, and r is no longer
  // guarded once it has returned.
  EXPECT_EQ(r, original);
  EXPECT_FALSE(isGuardedContext(r));
}

}  // namespace
