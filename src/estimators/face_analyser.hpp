#pragma once
// The small network runners under the first age-gender and emotions
// estimators. An analyser owns one network of the CNN engine and the geometry
// of its input (size and the two points where the face's eyes must land); it
// cuts a grey patch aligned by the sample's eye points, runs the network and
// decodes the output.
#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/module.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {
namespace analysis {

struct AnalysisData {
  struct GenderData {
    std::int32_t gender = -1;
    bool gender_determined = false;
  } gender_data;
  struct AgeData {
    float age = -1.0f;
    bool age_determined = false;
  } age_data;
  struct EmotionData {
    std::int32_t emotion = -1;
    bool emotion_determined = false;
  } emotion_data;
};

class IFaceAnalyser {
 public:
  virtual ~IFaceAnalyser();
  virtual AnalysisData analyse(imaget::ImagePtr image, nyx::fitter::NyxKeyPoints key_points) const = 0;
  // Analysis of a batch of faces: no analyser offers it ("not implemented").
  virtual std::vector<AnalysisData> analyseBatch(const std::vector<imaget::ImagePtr>& images,
                                                 const std::vector<nyx::fitter::NyxKeyPoints>& key_points) const;
  virtual void load(std::ifstream& file) = 0;
};

// Input geometry shared by both analysers.
struct AnalyserGeometry {
  cv::Size input_size{0, 0};
  cv::Point2f left_eye{0.f, 0.f};
  cv::Point2f right_eye{0.f, 0.f};
};

class FaceAnalyser_CNN : public IFaceAnalyser {
 public:
  enum CnnType : std::int32_t { GENDER_CNN = 0, AGE_CNN = 1 };

  static constexpr std::uint32_t kGenderLabel = 0x7ce4e3be;
  static constexpr std::uint32_t kAgeLabel = 0x61f35a86;

  FaceAnalyser_CNN() = default;
  AnalysisData analyse(imaget::ImagePtr image, nyx::fitter::NyxKeyPoints key_points) const override;
  void load(std::ifstream& file) override;

  std::int32_t cnnType() const { return _cnn_type; }
  float genderThreshold() const { return _gender_threshold; }

 private:
  std::int32_t _cnn_type = -1;
  float _gender_threshold = 0.f;
  AnalyserGeometry _geometry;
  cv::Ptr<nyx::cnn::Module> _cnn;
};

class FaceEmotionAnalyser_CNN : public IFaceAnalyser {
 public:
  FaceEmotionAnalyser_CNN() = default;
  AnalysisData analyse(imaget::ImagePtr image, nyx::fitter::NyxKeyPoints key_points) const override;
  void load(std::ifstream& file) override;

  // Four (probability, emotion code) pairs in network output order; the codes
  // are 0, 1, 3 and 5.
  std::vector<std::pair<float, std::int32_t>> probabilities(imaget::ImagePtr image,
                                                            nyx::fitter::NyxKeyPoints key_points) const;

 private:
  AnalyserGeometry _geometry;
  cv::Ptr<nyx::cnn::Module> _emotion_cnn;
};

// Softmax of the values with the largest subtracted first (finite for any
// finite input).
std::vector<float> stableSoftmax(const std::vector<float>& logits);

}  // namespace analysis
}  // namespace nyx
