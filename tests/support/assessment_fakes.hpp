#pragma once
// Stand-ins for the estimators the quality blocks ask, answering fixed values,
// and a face object as the quality blocks read it.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "assessment/quality_assessment_estimators.hpp"
#include "assessment/quality_icao_estimator.hpp"
#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "utils/api_object.hpp"

namespace lumivex_test {

class FakeAssessmentEstimators : public zorb::lumivex::xev::AssessmentEstimators {
 public:
  Quality quality(const zorb::lumivex::RawSample&) override {
    ++calls;
    if (failQualityCode != 0) throw zorb::lumivex::apiException(failQualityCode, failQualityMessage);
    return qualityAnswer;
  }
  Emotions emotions(const zorb::lumivex::RawSample&) override { return emotionsAnswer; }
  Verdict mask(const zorb::lumivex::RawSample&) override { return maskAnswer; }
  EyesOpenness eyesOpenness(const zorb::lumivex::RawSample&) override { return eyesAnswer; }
  Verdict background(const zorb::lumivex::RawSample&) override { return backgroundAnswer; }

  Quality qualityAnswer{{10, 80, 20, 1, 150, 10}};
  Emotions emotionsAnswer{{0, 0.8f}};
  Verdict maskAnswer{0, 0.1f};
  EyesOpenness eyesAnswer{1, 1, 0.9f, 0.9f};
  Verdict backgroundAnswer{1, 0.05f};
  std::uint32_t failQualityCode = 0;
  std::string failQualityMessage;
  int calls = 0;
};

class FakeIcaoQualityModel : public zorb::lumivex::xev::IcaoQualityModel {
 public:
  std::array<std::int32_t, 8> estimate(const cv::Mat&, const nyx::fitter::NyxKeyPoints&) override {
    ++calls;
    return answer;
  }
  // Dynamic range, flare code, lighting defect, noise, network noise,
  // algorithmic noise, blur, watermark.
  std::array<std::int32_t, 8> answer{{150, 1, 10, 80, 70, 60, 20, 10}};
  int calls = 0;
};

// Writes "glasses" into every object of the request.
class FakeGlassesBlock : public nyx::modules::ProcessingBlock {
 public:
  FakeGlassesBlock(bool value, double confidence) : value(value), confidence(confidence) {}
  void process(nyx::data::context::v2::Context& request) override {
    for (std::size_t i = 0; i < request["objects"].size(); ++i) {
      nyx::data::context::v2::Context& glasses = request["objects"][static_cast<std::int64_t>(i)]["glasses"];
      glasses["value"] = value;
      glasses["confidence"] = confidence;
    }
  }
  bool value;
  double confidence;
};

// The 21 named key points in set order.
inline const char* const* assessmentPointNames() {
  static const char* const names[21] = {
      "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left", "right_eye_brow_up",
      "right_eye_brow_right", "left_eye_left", "left_eye", "left_eye_right", "right_eye_left", "right_eye",
      "right_eye_right", "left_ear_bottom", "nose_left", "nose", "nose_right", "right_ear_bottom", "mouth_left",
      "mouth", "mouth_right", "chin"};
  return names;
}

// A face object on a width x height image: box and points relative to the
// image, the eyes at the given pixels, the other points around the box
// centre, pose angles in degrees.
inline nyx::data::context::v2::Context assessmentFace(int width, int height, cv::Point2d leftEye,
                                                      cv::Point2d rightEye, double yaw = 0, double pitch = 0,
                                                      double roll = 0, double confidence = 0.9) {
  using nyx::data::context::v2::Context;
  Context face;
  for (double v : {0.2, 0.2, 0.8, 0.8}) face["bbox"].push_back(v);
  face["confidence"] = confidence;
  const char* const* names = assessmentPointNames();
  for (int i = 0; i < 21; ++i) {
    cv::Point2d p(0.5 * width + (i % 7) - 3, 0.5 * height + (i / 7));
    if (std::string(names[i]) == "left_eye") p = leftEye;
    if (std::string(names[i]) == "right_eye") p = rightEye;
    Context& proj = face["keypoints"][names[i]]["proj"];
    proj.push_back(p.x / width);
    proj.push_back(p.y / height);
  }
  face["pose"]["yaw"] = yaw;
  face["pose"]["pitch"] = pitch;
  face["pose"]["roll"] = roll;
  return face;
}

}  // namespace lumivex_test
