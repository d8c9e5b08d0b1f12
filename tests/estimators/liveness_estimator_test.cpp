/*
 * Tests the tracked LivenessEstimator through addSample and estimateLiveness, which report
 * failures through an apiException out-parameter. The helpers in the anonymous namespace take
 * ownership of any exception each call stores, so tests can compare codes and full messages
 * without leaking. Each test builds synthetic tracked samples from a face texture and eye key
 * points. It then checks the verdict: 0 while undecided, 1 or 2 once decided, -1 when the fit
 * fails. It also checks the algorithm's frame counts and the size of the rotation history. Samples
 * must be frontal and tracked, and they must keep one track id per estimator.
 */
#include "estimators/liveness_estimator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error_capture.hpp"
#include "support/tracked_face.hpp"

using lumivex_test::eyeKeyPoints;
using lumivex_test::faceTexture;
using lumivex_test::trackedSample;
using zorb::lumivex::apiException;
using zorb::lumivex::LivenessEstimator;
using zorb::lumivex::RawSample;

namespace {

// Eye centres 45 pixels apart, used where the eye-motion part must see the eyes; historySamples
// places its eyes only 20 pixels apart instead.
const cv::Point2d kLeft(57.5, 60), kRight(102.5, 60);

// The result of one operation: its exception object, if any.
struct Outcome {
  std::unique_ptr<apiException> error;
  std::uint32_t code() const { return error ? error->code : 0; }
  std::string message() const { return error ? error->message : "<none>"; }
};

// Takes a raw apiObject pointer so a test can pass a handle that is not a sample, such as the
// estimator itself.
Outcome add(LivenessEstimator& e, const zorb::lumivex::apiObject* sample) {
  apiException* error = nullptr;
  e.addSample(sample, &error);
  // The unique_ptr becomes the owner of the exception the call allocated; a null pointer means the
  // call succeeded.
  return {std::unique_ptr<apiException>(error)};
}

// Converts to the base pointer so samples go through the same path as any other handle.
Outcome add(LivenessEstimator& e, const RawSample& s) { return add(e, static_cast<const zorb::lumivex::apiObject*>(&s)); }

// With no Outcome the exception is deleted at once, so repeated verdict queries leak nothing; the
// verdict is returned either way.
std::int32_t verdictOf(LivenessEstimator& e, Outcome* outcome = nullptr) {
  apiException* error = nullptr;
  const std::int32_t v = e.estimateLiveness(&error);
  if (outcome != nullptr)
    outcome->error.reset(error);
  else
    delete error;
  return v;
}

// Samples whose eyes are too close for the eye-motion part (their landmarks
// only feed the rotation history): the views of a point cloud, eye corners
// first.
std::vector<RawSample> historySamples(bool flat, unsigned seed, std::int32_t id) {
  const cv::Mat face = faceTexture(120, 160, seed);
  std::vector<RawSample> samples;
  for (const lumivex_test::TrackedView& v : lumivex_test::cloudViews(flat, seed)) {
    // Every view gets the same eye positions and differs only in its cloud points, so eye motion
    // never fires and only the rotation history can decide.
    const nyx::fitter::NyxKeyPoints kp = eyeKeyPoints({60, 60}, {80, 60}, v.points);
    // The view's yaw and pitch go with the sample; the history places each entry by these angles.
    samples.push_back(trackedSample(face, kp, id, v.yaw, v.pitch));
  }
  return samples;
}

}  // namespace

TEST(TrackedLivenessEstimatorTest, OnlyFrontalSamplesOfOneTrack) {
  const cv::Mat face = faceTexture(120, 160, 1);
  const nyx::fitter::NyxKeyPoints kp = eyeKeyPoints(kLeft, kRight);
  LivenessEstimator e;
  // No sample yet, so the verdict is undecided (0).
  EXPECT_EQ(verdictOf(e), 0);

  // The trailing 1 makes the sample non-frontal, and the frontal-type assertion rejects it before
  // any track id is taken.
  Outcome o = add(e, trackedSample(face, kp, 5, 0, 0, 1));
  EXPECT_EQ(o.message(),
            "Assertion 'sample.getType() == RawSampleImpl::SAMPLE_TYPE_FRONTAL' failed (error in liveness "
            "estimation: only frontal faces can be used. ), error code: 0x2ab8410b. wrap code: 0x9964e6fc. sdk "
            "version: 3.26.0.");
  EXPECT_EQ(o.code(), 0x2ab8410bu);
  // Still waiting for the first tracked sample.
  o = add(e, trackedSample(face, kp, -1));
  EXPECT_EQ(o.message(),
            "Assertion 'sample.getID() >= 0' failed (error in liveness estimation: only tracked faces can be used. "
            "), error code: 0xc6c05598. wrap code: 0x9964e6fc. sdk version: 3.26.0.");
  // The first accepted sample fixes track id 5 and becomes the previous frame.
  EXPECT_EQ(add(e, trackedSample(face, kp, 5)).error, nullptr);
  EXPECT_TRUE(e.algorithm().hasPrevious());

  // Id 6 differs from the stored 5; the next lines show this rejection leaves the frame counts and
  // the one-entry history untouched.
  o = add(e, trackedSample(face, kp, 6));
  EXPECT_EQ(o.code(), 0x97eeaf63u);
  EXPECT_EQ(o.message(),
            "Assertion '_track_id == sample.getID()' failed (error in liveness estimation: faces identifiers do not "
            "match.  one LivenessEstimator can handle only one face. ), error code: 0x97eeaf63. wrap code: "
            "0x9964e6fc. sdk version: 3.26.0.");
  EXPECT_EQ(e.algorithm().getFrameCounts(), std::make_pair(0, 0));
  EXPECT_EQ(e.history().entries().size(), 1u);
  EXPECT_EQ(add(e, trackedSample(face, kp, 5)).error, nullptr);
  // A second sample of track 5 is compared with the previous one, and the first frame count goes
  // from 0 to 1.
  EXPECT_EQ(e.algorithm().getFrameCounts(), std::make_pair(1, 0));
  EXPECT_EQ(verdictOf(e), 0);

  // Another kind of handle, and a sample without an image.
  EXPECT_EQ(add(e, &e).code(), 0x6001ae69u);
  RawSample no_image = trackedSample(face, kp, 5);
  // Removing the image makes addSample fail with its own code.
  no_image._image.reset();
  EXPECT_EQ(add(e, no_image).code(), 0xf0a62746u);
}

TEST(TrackedLivenessEstimatorTest, AnEyeMotionEventDecidesRealForGood) {
  const cv::Mat face = faceTexture(120, 160, 2);
  cv::Mat blink = face.clone();
  for (const cv::Point2d& c : {kLeft, kRight}) {
    // A 29 by 21 rectangle centred on each eye; for kLeft it spans x 43 to 71 and y 50 to 70.
    const cv::Rect area(int(c.x) - 14, int(c.y) - 10, 29, 21);
    // Copies the patch from 2 pixels higher into the eye area, so only the eye regions move
    // between the two frames.
    face(area - cv::Point(0, 2)).copyTo(blink(area));
  }
  const nyx::fitter::NyxKeyPoints kp = eyeKeyPoints(kLeft, kRight);
  LivenessEstimator e;
  EXPECT_EQ(add(e, trackedSample(face, kp, 3)).error, nullptr);
  EXPECT_EQ(add(e, trackedSample(blink, kp, 3)).error, nullptr);
  // The second frame produces the eye-motion event, and the verdict becomes real (1).
  EXPECT_EQ(verdictOf(e), 1);
  // The event frame does not enter the history; later samples change
  // nothing, but still pass the checks.
  EXPECT_EQ(e.history().entries().size(), 1u);
  EXPECT_EQ(add(e, trackedSample(face, kp, 3)).error, nullptr);
  // The later sample is counted in both frame counts without changing the decided verdict.
  EXPECT_EQ(e.algorithm().getFrameCounts(), std::make_pair(1, 1));
  // The track-id check still runs after a decision.
  EXPECT_EQ(add(e, trackedSample(face, kp, 4)).code(), 0x97eeaf63u);
  EXPECT_EQ(verdictOf(e), 1);
}

TEST(TrackedLivenessEstimatorTest, RotationHistoryDecidesRealOrFake) {
  for (bool flat : {false, true}) {
    LivenessEstimator e;
    const std::vector<RawSample> samples = historySamples(flat, 3, 9);
    // Everything except the last view is accepted without the history reaching a verdict.
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) ASSERT_EQ(add(e, samples[i]).error, nullptr);
    EXPECT_EQ(verdictOf(e), 0);
    ASSERT_EQ(add(e, samples.back()).error, nullptr);
    // A flat cloud is judged fake (2) and a rigid one real (1).
    const std::int32_t expected = flat ? 2 : 1;
    EXPECT_EQ(verdictOf(e), expected);
    // Decided: later samples have no effect and the verdict stays.
    ASSERT_EQ(add(e, samples.front()).error, nullptr);
    EXPECT_EQ(verdictOf(e), expected);
  }
}

TEST(TrackedLivenessEstimatorTest, AFailedVerdictReturnsMinusOne) {
  LivenessEstimator e;
  std::vector<RawSample> samples = historySamples(false, 4, 2);
  // Drops the last landmark of sample 5 so that one history entry has fewer points than the rest.
  std::vector<nyx::fitter::NyxKeyPoints::Point> points = samples[5]._keypoints.points;
  points.pop_back();
  samples[5]._keypoints.setPoints(points);
  for (const RawSample& s : samples) ASSERT_EQ(add(e, s).error, nullptr);
  Outcome o;
  // The fit asserts that all entries have equal sizes, and the verdict is -1 with that assertion
  // as the message.
  EXPECT_EQ(verdictOf(e, &o), -1);
  EXPECT_EQ(o.message(),
            "Assertion 'data[i].size() == data[0].size()' failed, error code: 0x00000000. wrap code: 0xf5294100. "
            "sdk version: 3.26.0.");
  // Asking again gives -1 again.
  EXPECT_EQ(verdictOf(e, &o), -1);
}

TEST(TrackedLivenessEstimatorTest, ANullExceptionArgumentIsRaisedToTheCaller) {
  const cv::Mat face = faceTexture(120, 160, 5);
  const RawSample s = trackedSample(face, eyeKeyPoints(kLeft, kRight), 1);
  LivenessEstimator e;
  EXPECT_EQ(lumivex_test::messageOf([&] { e.addSample(&s, nullptr); }),
            "Assertion 'out_exception' failed, error code: 0xf5c088db.");
  EXPECT_EQ(lumivex_test::codeOf([&] { e.estimateLiveness(nullptr); }), 0xf5c088dbu);
  // The refused calls stored nothing: there is no previous frame and no history entry.
  EXPECT_FALSE(e.algorithm().hasPrevious());
  EXPECT_TRUE(e.history().entries().empty());
}
