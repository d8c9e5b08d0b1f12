#pragma once
// The iris fitter: five iris and fifteen eyelid points per eye (40 points,
// left block 0-19, right block 20-39) from a face's landmark set, and the
// process-wide cache of its networks.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/buffer_pool.hpp"
#include "cnn/module.hpp"
#include "data/context.hpp"
#include "fitters/i_fitter.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace fitter {

struct IrisParams {
  std::int32_t points_count = 0;
  std::int32_t cnn_input_size = 0;
  std::int32_t cnn_input_channels = 0;
  std::int32_t cnn_output_channels = 0;
  // iris_points, eye_contour_points, eye_points_count.
  data::context::v2::Context additional_params;
  float unused = -1.f;
};

// The parameters of fitter id 2 (any other id: 0x46389452).
IrisParams getIrisParams(std::int32_t fitter_id);

// The settings' cache equality: every field but use_legacy and the CUDA
// provider values; the settings ids only when both records have
// use_advanced_multithreading on.
bool inferenceSettingsCacheEqual(const utils::InferenceSettings& a, const utils::InferenceSettings& b);

struct IrisFitterModelKey {
  std::int32_t fitter_id = 2;
  std::string model_path;
  utils::InferenceSettings settings;
};

struct IrisFitterModelHandle {
  IrisFitterModelKey key;
  cv::Ptr<cnn::Module> network;
};

struct IrisFitterCacheEntry {
  IrisFitterModelKey key;
  std::int32_t use_count = 0;
  cv::Ptr<cnn::Module> network;
};

class IrisFitter : public IFitter {
 public:
  class Shape : public IShape {
   public:
    // Checks the point count against the fitter id's points_count (0x2f0a9669).
    Shape(const std::vector<cv::Point3f>& points3d, std::int32_t fitter_id);
    NyxKeyPoints getKeyPoints() const override;
    std::vector<cv::Point3f> getPoints3D() const override { return points3d; }
    std::vector<cv::Point2f> getPoints() const override { return points; }
    void getEyes(cv::Point2f& first, cv::Point2f& second) const override;
    Pose getPose() const override { return Pose{}; }
    cv::RotatedRect getRect() const override { return cv::RotatedRect(cv::Point2f(0, 0), cv::Size2f(0, 0), 0); }

   private:
    std::vector<cv::Point2f> points;
    std::vector<cv::Point3f> points3d;
    std::int32_t fitter_id;
  };

  IrisFitter(std::int32_t fitter_id, const std::string& model_path, const utils::InferenceSettings& settings,
             bool smooth_crop);
  ~IrisFitter() override;
  IrisFitter(const IrisFitter&) = delete;
  IrisFitter& operator=(const IrisFitter&) = delete;

  // With an empty landmark set: the 40 zero points (no crop is attempted).
  cv::Ptr<IShape> fit(imaget::ImagePtr image, cv::RotatedRect rect, float focal) override;
  // The callers' entry: fits on the face's landmark set.
  cv::Ptr<IShape> fitWithParams(imaget::ImagePtr image, cv::RotatedRect rect, NyxKeyPoints key_points,
                                float focal) override;
  cv::Ptr<IShape> fitByEyes(imaget::ImagePtr image, cv::Point2f first_eye, cv::Point2f second_eye,
                            float focal) override;
  cv::Ptr<IShape> meanShape() const override { return {}; }
  std::int32_t fitterId() const override { return fitter_id; }

  // The eye region around c (face-crop pixels) of the 300 x 300 face crop,
  // resized to the network input, and the transform from eye-crop to
  // face-crop coordinates. An empty crop when the region is narrower than 1
  // pixel.
  void cropEye(const cv::Point2d& c, const cv::Mat& face_crop, cv::Mat& eye_crop, cv::Matx33f& inverse) const;
  // matrix x (x, y, 1) in single precision (inverted first when asked).
  static NyxKeyPoints::Point transformPoint(const cv::Mat& matrix_transform, bool invert, double x, double y);

  static void acquireModel(IrisFitterModelHandle& handle, const IrisFitterModelKey& key);
  static void releaseModel(IrisFitterModelHandle& handle);
  // The caller holds the list mutex.
  static IrisFitterCacheEntry& findOrAddModel(const IrisFitterModelKey& key);
  static cv::Ptr<cnn::Module> loadModel(const IrisFitterModelKey& key);
  static void releaseUnusedModels();
  // For tests: the state of the entry equal to key; false when there is none.
  static bool inspectModelEntry(const IrisFitterModelKey& key, std::int32_t& use_count, bool& has_network);

 private:
  cv::Ptr<IShape> fitOnKeyPoints(const imaget::ImagePtr& image, const NyxKeyPoints& key_points);

  cnn::BufferPool buffer_pool;
  std::int32_t fitter_id;
  IrisFitterModelHandle model_handle;
  cv::Ptr<cnn::Module> the_cnn;
  IrisParams fitter_params;
  bool smooth_crop;
  std::array<std::int32_t, 15> contour_order{{0, 1, 2, 3, 4, 5, 6, 7, 8, 14, 13, 12, 11, 10, 9}};
};

}  // namespace fitter
}  // namespace nyx
