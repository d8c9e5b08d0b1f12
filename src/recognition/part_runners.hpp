#pragma once
// The main part lists of the recognition methods: they cut face crops out of
// a sample's image, run the method's first networks and give one feature
// vector (c x 1 x 1).
//
//   crop_by_eyes::CnnPart   one grey crop on which the two eye points land on
//                           fixed targets (optionally mirrored), one network
//   crop_by_eyes::TArray6   an ordered list of such parts; outputs joined
//   crop_by_fda::CnnT       one crop placed by the 21 FDA points (other point
//                           sets are refitted with the part's FDA fitter)
//
// Every tensor comes from the recognizer's buffer pool; one recognizer's
// runner runs on one thread at a time.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/buffer_pool.hpp"
#include "cnn/tensor.hpp"
#include "fitters/i_fitter.hpp"
#include "recognition/cnn_loader.hpp"
#include "utils/crop_by_fda.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {
namespace crop_by_eyes {

// The crop of a part: side S, half side w of the seen square of the
// reference frame, eye positions in that frame and the shift of the square.
struct CnnInputParams {
  bool flip;
  int input_size;
  int window_half_size;
  int left_eye_x, left_eye_y;
  int right_eye_x, right_eye_y;
  int shift_x, shift_y;

  // Where the eye points land in the crop, in single precision:
  // S/2 + (e - S/2 + shift) * S / (2w) for x and y alike.
  cv::Point2f leftEyeTarget() const { return target(left_eye_x, left_eye_y); }
  cv::Point2f rightEyeTarget() const { return target(right_eye_x, right_eye_y); }

 private:
  cv::Point2f target(int ex, int ey) const {
    const float half = static_cast<float>(input_size / 2);
    const float scale = static_cast<float>(input_size);
    const float window = static_cast<float>(2 * window_half_size);
    return {half + static_cast<float>(ex - input_size / 2 + shift_x) * scale / window,
            half + static_cast<float>(ey - input_size / 2 + shift_y) * scale / window};
  }
};

struct CnnPart {
  std::int32_t input_size = 0;
  std::int32_t output_size = 0;
  bool flip = false;
  cv::Point2f left_eye_target;
  cv::Point2f right_eye_target;
  cv::Ptr<util::CNNLoader> loader;

  // Runs the part on the sample's image and eye points; output becomes
  // (output_size, 1, 1).
  void process(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
               nyx::cnn::Tensor& output, nyx::cnn::BufferPool& pool) const;
};

struct TArray6 {
  std::vector<CnnPart> cnns;

  bool empty() const { return cnns.empty(); }
  // (sum of the parts' output_size, 1, 1); (0, 1, 1) when empty.
  nyx::cnn::Size output_size() const;
  // Runs the parts in order; part k's values follow those of parts 0..k-1.
  void process(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
               nyx::cnn::Tensor& output, nyx::cnn::BufferPool& pool) const;
};

}  // namespace crop_by_eyes

// Appends the parts of a to list (each shares its loader: one more reference).
void copyPartList(crop_by_eyes::TArray6& list, const crop_by_eyes::TArray6& a);
// Drops every part of the list (and with it their loader references).
void releasePartVector(crop_by_eyes::TArray6& list) noexcept;

namespace crop_by_fda {

struct CnnT {
  bool normalize_input = false;
  bool color_input = false;
  nyx::cnn::Size input_size;
  nyx::crop_by_fda::CropType crop_type = nyx::crop_by_fda::FACE_CROP;
  cv::Ptr<nyx::fitter::IFitter> fda_fitter;
  cv::Ptr<util::CNNLoader> loader;

  bool empty() const { return fda_fitter.empty() || loader.empty(); }
  nyx::cnn::Size output_size() const;
  void process(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
               nyx::cnn::Tensor& output, nyx::cnn::BufferPool& pool) const;
};

}  // namespace crop_by_fda

// The rotated square face box from which a point set is refitted (the point
// count selects the rule; each rule requires its points source).
cv::RotatedRect fdaFaceBox(const nyx::fitter::NyxKeyPoints& keypoints);

// The keypoints as FDA keypoints with directions and visibility: a copy when
// they already are, else the fit of the part's FDA fitter inside fdaFaceBox.
nyx::fitter::NyxKeyPoints toFdaKeypoints(const crop_by_fda::CnnT& part, const imaget::ImagePtr& image,
                                         const nyx::fitter::NyxKeyPoints& keypoints);

}  // namespace cnnrimpl
}  // namespace lumivex
}  // namespace zorb
