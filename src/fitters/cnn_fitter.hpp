#pragma once
// The CNN landmark fitter and the process-wide cache of its networks.
//
// Networks are loaded once per (fitter id, model path) and shared by every
// fitter of the process; use_mobile_gpu is not part of the comparison, so
// the first fitter of an (id, path) decides how the network is loaded. A
// network whose use count falls to 0 is dropped at once unless the
// algorithms cache is kept (utils/algorithms_cache.hpp); then it stays until
// releaseUnusedModels runs.
//
// Lock order: the algorithms-cache registry mutex before the cache mutex;
// the cache registers its cleanup before taking its own mutex.

#include <cstdint>
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/module.hpp"
#include "cnn/tensor.hpp"
#include "fitters/cnn_fitter_base.hpp"

namespace nyx {
namespace fitter {

struct CNNFitterModelKey {
  std::int32_t fitter_id = 0;
  std::string model_path;
  bool use_mobile_gpu = false;
};

struct CNNFitterModelEntry {
  std::int32_t fitter_id = 0;
  std::string model_path;
  bool use_mobile_gpu = false;
  std::int32_t use_count = 0;
  cv::Ptr<cnn::Module> network;  // empty when none is loaded
};

struct CNNFitterModelHandle {
  std::int32_t fitter_id = 0;
  std::string model_path;
  bool use_mobile_gpu = false;
  cv::Ptr<cnn::Module> network;  // empty before acquiring and after releasing
};

// The expected network identity of a fitter id (0 to 2): the built-in
// integrity::fitter_id_2_cnn_minihash value unless a test replaced it.
std::uint32_t expectedCnnMiniHash(std::int32_t fitter_id);
// Test seam: replaces the expected identity of one fitter id.
void setExpectedCnnMiniHashForTesting(std::int32_t fitter_id, std::uint32_t value);
// Test seam: restores the built-in values.
void resetExpectedCnnMiniHashesForTesting();

// Roll, yaw and pitch (radians) of a head whose top and front directions in
// network axes are t and f, with the directions of the search's last
// evaluation in image axes.
struct HeadAngles {
  float roll = 0.f;
  float yaw = 0.f;
  float pitch = 0.f;
  cv::Vec3f top_direction;
  cv::Vec3f front_direction;
};
HeadAngles anglesFromDirections(const cv::Vec3f& t, const cv::Vec3f& f);

// Runs the network of its fitter id (0: 21 FDA points with directions and
// visibilities; 1: the 470-point mesh) on a rotated crop of the face. Fits
// change nothing in the fitter; the network is shared through the cache.
class CNNFitter : public CNNFitterBase {
 public:
  // Takes the network of (fitter id, model path, use_mobile_gpu) from the
  // cache and checks its sizes against the fitter id's parameters; on failure
  // the network is given back.
  CNNFitter(std::int32_t fitter_id, const std::string& model_path, bool smooth_crop, bool use_mobile_gpu);
  ~CNNFitter() override;
  CNNFitter(const CNNFitter&) = delete;
  CNNFitter& operator=(const CNNFitter&) = delete;

  cv::Ptr<IShape> fitWithPrior(imaget::ImagePtr image, cv::RotatedRect rect, NyxKeyPoints prior,
                               const Pose& previous_pose) override;
  std::uint32_t get_cnn_mini_hash() const override;

  // Fills the handle with the key and the shared network, loading it when the
  // entry has none; counts the handle as a user. On failure the handle holds
  // no network and the entry is unchanged (a failed load leaves it empty).
  static void acquireModel(CNNFitterModelHandle& handle, const CNNFitterModelKey& key);
  // Gives the handle's network back; drops the entry's network when its use
  // count reaches 0 and the algorithms cache is not kept.
  static void releaseModel(CNNFitterModelHandle& handle);
  // The entry of the handle's (fitter id, model path), appended when absent.
  // The caller holds the cache mutex.
  static CNNFitterModelEntry& findOrAddModel(const CNNFitterModelHandle& handle);
  // Reads the enciphered network of the key's fitter id and checks its identity.
  static cv::Ptr<cnn::Module> loadModel(const CNNFitterModelKey& key);
  // The cleanup run when algorithm caching is switched off: drops every
  // network no fitter uses.
  static void releaseUnusedModels();

  // For tests: the state of the entry of (fitter id, path); false when there
  // is no such entry.
  static bool inspectModelEntry(std::int32_t fitter_id, const std::string& model_path,
                                std::int32_t& use_count, bool& has_network);

 private:
  // The crop: network pixel (u, v) to image point.
  cv::Matx23f cropTransform(const cv::RotatedRect& rect, const NyxKeyPoints& prior,
                            const Pose& previous_pose) const;
  cv::Ptr<IShape> decodeFda(const cnn::Tensor& output, const cv::Matx23f& m, const cv::RotatedRect& rect,
                            float theta) const;
  cv::Ptr<IShape> decodeMesh(const cnn::Tensor& output, const cv::Matx23f& m, const cv::RotatedRect& rect) const;

  CNNFitterModelHandle model_handle;
  cv::Ptr<cnn::Module> the_cnn;
};

}  // namespace fitter
}  // namespace nyx
