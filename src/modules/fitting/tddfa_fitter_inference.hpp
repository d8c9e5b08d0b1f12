#pragma once
// nyx::modules::TDDFAFitterInference<T, Crop>: the face fitter stage of the
// 3D morphable face model network. Per face (or once over the whole image
// when the request has no "objects") the estimation base cuts the enlarged
// square around the face's box (recorded as "roi_bbox"), the network gives P
// (>= 62) parameters: a 3 x 4 pose matrix [R | t], 40 shape and 10
// expression coefficients, which rebuild 68 three-dimensional points from the
// model's mean shape and bases.
//
// The model file carries after the network five blocks, each a little-endian
// 32-bit byte length and that many bytes of floats: the mean shape (204
// floats), the shape basis (204 x 40, row-major), the expression basis
// (204 x 10), the parameter scales and the parameter offsets (one per
// network output value). Construction refuses, with the library error
// 0x6d3a0f15, data that is missing, cut short, of other matrix sizes, or
// with fewer than 62 scales or offsets. The output, known once the network
// has run, must be [1, P] floats (batch other than 1: 0xcb64809c) with
// 62 <= P (0x6d3a0f16) and at least P scales and offsets (0x6d3a0f15).
//
// Written into the face: "keypoints" ("points": 68 maps {"proj": [x, y] in
// image fractions, "z"} replacing earlier points, "fitter_type" "tddfa",
// the 21 named points) and "pose" (yaw, pitch, roll in degrees). Without
// "objects" the face is a new one, {"id" 0, "class" "face"}.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "modules/estimation/base_estimation_inference.hpp"

namespace nyx {
namespace modules {

// The model data of the trailing blocks.
struct TddfaModelData {
  std::vector<float> paramScale;
  std::vector<float> paramOffset;
  cv::Mat meanVertices;     // 204 x 1
  cv::Mat shapeBasis;       // 204 x 40
  cv::Mat expressionBasis;  // 204 x 10
};

// Reads the five blocks of `size` bytes at `data` (0x6d3a0f15 on any
// shortfall, other matrix size, or fewer than 62 scales or offsets).
TddfaModelData readTddfaModelData(const char* data, std::size_t size);

// R (3 x 3) = params 0..2 / 4..6 / 8..10, t (3 x 1) = params 3, 7, 11, shape
// coefficients (40 x 1) = params 12..51, expression coefficients (10 x 1) =
// params 52..61, all CV_32F. Fewer than 62 params fail (0x6d3a0f16).
struct TddfaParameters {
  cv::Mat R, t, shape, expression;
};
TddfaParameters parseTddfaParameters(const std::vector<float>& params);

// The rotation of a pose matrix: rows r1 = row 0 / |row 0|, r2 = row 1 /
// |row 1|, r3 = r1 x r2. Rows 0 and 1 of `R` are normalised in place.
cv::Mat rotationFromPoseRows(cv::Mat& R);

// yaw = atan2(Q02, Q00), pitch = -atan2(Q21, Q11), roll = asin(Q01), each
// times 57.2957795 (in double, stored as float).
struct PoseAngles {
  float yaw = 0, pitch = 0, roll = 0;
};
PoseAngles poseAnglesFromRotation(const cv::Mat& Q);

namespace tddfa {

// The values of the first output [N, P] after the model checks: P.
std::int64_t checkOutput(const std::vector<std::vector<std::int64_t>>& shapes, const std::vector<std::int32_t>& types,
                         const TddfaModelData& data);

// The crop as the network reads it: three channels (grey expanded), first
// and third exchanged unless `bgrToRgb`, 8-bit values as (x - 127.5) / 128,
// planar C x rows x cols floats.
cv::Mat makeInputBlob(cv::Mat& crop, int channels, bool bgrToRgb);

// Decodes the P raw output values into the current face (or a new one) of
// the working Context; `side` is the input side S.
void decode(const float* raw, std::int64_t P, const TddfaModelData& data, int side,
            nyx::data::context::v2::Context& working);

}  // namespace tddfa

template <class T, TypeCrop Crop>
class TDDFAFitterInference : public BaseEstimationInference<T, Crop> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit TDDFAFitterInference(const Context& config)
      : BaseEstimationInference<T, Crop>(config),
        strictVersion(nyx::data::context::v2::getContextValue<std::int64_t>(config, "model_version", 1)),
        data(readTddfaModelData(this->server->extraData(), this->server->extraDataSize())) {}

  cv::Mat prepareImage(cv::Mat& image, int channels, int depth) override {
    (void)depth;
    return tddfa::makeInputBlob(image, channels, this->bgrToRgb);
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    const std::shared_ptr<nyx::inference::InferenceSession> session = this->server->legacyAccessToInferSession();
    const std::int64_t P = tddfa::checkOutput(session->outputShapes(), session->outputTypes(), data);
    const int side = static_cast<int>(this->server->inputShapes().at(0).at(static_cast<std::size_t>(this->sizeAxis)));
    tddfa::decode(reinterpret_cast<const float*>(output.get()), P, data, side, working);
  }

 protected:
  std::int64_t strictVersion;
  TddfaModelData data;
};

}  // namespace modules
}  // namespace nyx
