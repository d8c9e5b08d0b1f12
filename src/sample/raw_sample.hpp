#pragma once
// RawSample: one detected face in one frame: id, frame id, type, head angles,
// scores, the landmark and iris landmark sets, the rotated face rectangle and
// the sample image (owning its pixels) with its place in the frame, plus an
// optional copy of the whole original frame.
//
// Coordinates stored in a sample are pixels of the sample image; the frame
// coordinate of a sample coordinate v is v / _image_scale + _image_offset
// (lengths are divided by _image_scale only). A freshly built sample has
// offset (0, 0) and scale 1; only downscaleToPreferredSize changes them.
//
// RawSampleImpl lists the operations an application reaches through the
// object interface, in slot order; each one but getFaceVisibilityScore runs
// the wrapping procedure of api_object.hpp with its own wrap code.
//
// Contexts hold a RawSample by value in a typed node (copied with the copy
// constructor); two such values never compare equal.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context_type_traits.hpp"
#include "utils/api_object.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"
#include "utils/wrap_istream.hpp"
#include "utils/wrap_ostream.hpp"

namespace nyx {
namespace data {
namespace context {
namespace v2 {
class Context;
}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx

namespace zorb {
namespace lumivex {

// Receives a landmark buffer: count floats (x, y, z per point) valid only
// during the call.
using LandmarksCallback = void (*)(void* user_data, const float* data, std::int32_t count);

// Wrap codes of the face sample's interface operations; the exports name them
// for the argument checks they make before forwarding.
namespace raw_sample_wrap {
constexpr std::uint32_t kWrapGetRectangle = 0x5a524e58;
constexpr std::uint32_t kWrapGetLandmarks = 0xd7535900;
constexpr std::uint32_t kWrapGetIrisLandmarks = 0x7f8beb08;
constexpr std::uint32_t kWrapGetLeftEye = 0xb0634f35;
constexpr std::uint32_t kWrapGetRightEye = 0xa3594be1;
constexpr std::uint32_t kWrapGetAngles = 0xef4fd2e0;
constexpr std::uint32_t kWrapGetId = 0xa181eb11;
constexpr std::uint32_t kWrapGetType = 0xd5d40bc3;
constexpr std::uint32_t kWrapGetScore = 0x190f2870;
constexpr std::uint32_t kWrapGetFaceCutRectangle = 0xc2e8982d;
constexpr std::uint32_t kWrapGetFrameId = 0xbd587d1f;
constexpr std::uint32_t kWrapHasOriginalImage = 0xf918d17a;
constexpr std::uint32_t kWrapGetOriginalImage = 0x5f027d81;
constexpr std::uint32_t kWrapCutFaceImage = 0x14c54d8f;
constexpr std::uint32_t kWrapCutFaceImageOriginal = 0x9892118f;
constexpr std::uint32_t kWrapDownscaleToPreferredSize = 0x948a78f8;
constexpr std::uint32_t kWrapSave = 0x2a7e52db;
// The visibility score's reading cannot fail; this code reports only a handle
// that names no live face sample.
constexpr std::uint32_t kWrapGetFaceVisibilityScore = 0x3f6d1a52;
}  // namespace raw_sample_wrap

class RawSampleImpl : public apiObject {
 public:
  enum SampleType : std::int32_t {
    SAMPLE_TYPE_FRONTAL = 0,
    SAMPLE_TYPE_LEFT_PROFILE = 1,
    SAMPLE_TYPE_RIGHT_PROFILE = 2,
  };
  enum FaceCutType : std::int32_t {
    FACE_CUT_BASE = 0,
    FACE_CUT_FULL_FRONTAL = 1,
    FACE_CUT_TOKEN_FRONTAL = 2,
  };

  ~RawSampleImpl() override = default;

  virtual void getRectangle(std::int32_t* x, std::int32_t* y, std::int32_t* width, std::int32_t* height,
                            apiException** out_exception) const = 0;
  virtual void getLandmarks(void* user_data, LandmarksCallback callback, apiException** out_exception) const = 0;
  virtual void getIrisLandmarks(void* user_data, LandmarksCallback callback,
                                apiException** out_exception) const = 0;
  virtual void getLeftEye(float* x, float* y, apiException** out_exception) const = 0;
  virtual void getRightEye(float* x, float* y, apiException** out_exception) const = 0;
  virtual void getAngles(float* yaw, float* pitch, float* roll, apiException** out_exception) const = 0;
  virtual std::int32_t getID(apiException** out_exception) const = 0;
  virtual std::int32_t getType(apiException** out_exception) const = 0;
  virtual float getScore(apiException** out_exception) const = 0;
  virtual float getFaceVisibilityScore(apiException** out_exception) const = 0;
  virtual void getFaceCutRectangle(std::int32_t cut_type, float* corners, apiException** out_exception) const = 0;
  virtual void cutFaceImage(stl_wraps::WrapOStream& output, std::int32_t* width, std::int32_t* height,
                            std::int32_t format, std::int32_t color_model, std::int32_t cut_type,
                            apiException** out_exception) const = 0;
  virtual void save(stl_wraps::WrapOStream& output, std::int32_t format, bool save_without_image,
                    apiException** out_exception, double space_translation_x, double space_translation_y,
                    double space_scale) const = 0;
  virtual std::int32_t getFrameID(apiException** out_exception) const = 0;
  virtual bool hasOriginalImage(apiException** out_exception) const = 0;
  virtual void getOriginalImage(std::int32_t* rows, std::int32_t* cols, std::int32_t* format,
                                const unsigned char** data, apiException** out_exception) const = 0;
  virtual void cutFaceImage(const void* data, std::int32_t width, std::int32_t height, std::int32_t pixel_format,
                            bool with_crop, std::int32_t offset_x, std::int32_t offset_y, std::int32_t data_width,
                            std::int32_t data_height, stl_wraps::WrapOStream& output, std::int32_t format,
                            std::int32_t cut_type, apiException** out_exception) const = 0;
  virtual RawSampleImpl* downscaleToPreferredSize(apiException** out_exception) const = 0;
  virtual void toContext(nyx::data::context::v2::Context& ctx, apiException** out_exception) const = 0;

 protected:
  RawSampleImpl() = default;
  RawSampleImpl(const RawSampleImpl&) = default;
  RawSampleImpl& operator=(const RawSampleImpl&) = default;
};

// A cut of the sample image: the map from cut-image to sample-image
// coordinates and the cut's (even) size.
struct FaceCut {
  cv::Matx23f transform;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class RawSample : public RawSampleImpl {
 public:
  // An empty sample: no image, default landmark sets, zero rectangle.
  RawSample() = default;
  RawSample(const imaget::ImagePtr& source_image, const nyx::fitter::NyxKeyPoints& keypoints,
            const cv::RotatedRect& rrect, std::int32_t id, std::int32_t type, bool& too_small,
            const nyx::fitter::NyxKeyPoints& iris_keypoints, double yaw, double pitch, double roll, float score,
            float face_visibility_score);
  RawSample(const RawSample&) = default;
  RawSample& operator=(const RawSample&) = default;
  ~RawSample() override = default;

  // --- interface operations ---------------------------------------------------
  void getRectangle(std::int32_t* x, std::int32_t* y, std::int32_t* width, std::int32_t* height,
                    apiException** out_exception) const override;
  void getLandmarks(void* user_data, LandmarksCallback callback, apiException** out_exception) const override;
  void getIrisLandmarks(void* user_data, LandmarksCallback callback, apiException** out_exception) const override;
  void getLeftEye(float* x, float* y, apiException** out_exception) const override;
  void getRightEye(float* x, float* y, apiException** out_exception) const override;
  void getAngles(float* yaw, float* pitch, float* roll, apiException** out_exception) const override;
  std::int32_t getID(apiException** out_exception) const override;
  std::int32_t getType(apiException** out_exception) const override;
  float getScore(apiException** out_exception) const override;
  float getFaceVisibilityScore(apiException** out_exception) const override;
  void getFaceCutRectangle(std::int32_t cut_type, float* corners, apiException** out_exception) const override;
  void cutFaceImage(stl_wraps::WrapOStream& output, std::int32_t* width, std::int32_t* height,
                    std::int32_t format, std::int32_t color_model, std::int32_t cut_type,
                    apiException** out_exception) const override;
  void save(stl_wraps::WrapOStream& output, std::int32_t format, bool save_without_image,
            apiException** out_exception, double space_translation_x, double space_translation_y,
            double space_scale) const override;
  std::int32_t getFrameID(apiException** out_exception) const override;
  bool hasOriginalImage(apiException** out_exception) const override;
  void getOriginalImage(std::int32_t* rows, std::int32_t* cols, std::int32_t* format, const unsigned char** data,
                        apiException** out_exception) const override;
  void cutFaceImage(const void* data, std::int32_t width, std::int32_t height, std::int32_t pixel_format,
                    bool with_crop, std::int32_t offset_x, std::int32_t offset_y, std::int32_t data_width,
                    std::int32_t data_height, stl_wraps::WrapOStream& output, std::int32_t format,
                    std::int32_t cut_type, apiException** out_exception) const override;
  RawSampleImpl* downscaleToPreferredSize(apiException** out_exception) const override;
  // Raises what keypointsInFrame raises (every profile sample) after bbox,
  // confidence, class and keypoints.fitter_type were written.
  void toContext(nyx::data::context::v2::Context& ctx, apiException** out_exception) const override;

  // --- accessors of the library (raise the library error) ---------------------
  std::int32_t id() const { return _id; }
  std::int32_t type() const { return _type; }
  cv::Vec3d angles() const { return {_yaw, _pitch, _roll}; }
  std::int32_t frameId() const { return _frame_id; }
  void setFrameId(std::int32_t frame_id) { _frame_id = frame_id; }
  const nyx::fitter::NyxKeyPoints& irisKeypoints() const { return _iris_keypoints; }
  const cv::RotatedRect& rotatedRect() const { return _rrect; }
  cv::RotatedRect rotatedRectInFrame() const;
  nyx::fitter::NyxKeyPoints irisKeypointsInFrame() const;
  const nyx::fitter::NyxKeyPoints& keypoints() const;
  nyx::fitter::NyxKeyPoints keypointsInFrame() const;
  imaget::ImagePtr image() const;
  // No face image: a sample that holds nothing.
  bool empty() const { return !_image; }
  void setOriginalImage(const imaget::ImagePtr& frame);
  // The sample reduced to its face region at its preferred size.
  RawSample downscaleToPreferredSize() const;

  // Where a face cut of the given type lies in the sample image.
  FaceCut computeFaceCut(std::int32_t cut_type) const;

  // The bytes of an image file (0 .jpg, 1 .png, 2 .tif, 3 .bmp) of an 8-bit
  // one- or three-channel image.
  static void encodeImage(const cv::Mat& image, std::int32_t format, std::vector<unsigned char>& bytes);

  static constexpr std::uint32_t start_save_labels[4] = {0xb07242e8, 0x407e9d71, 0xbe0aef55, 0x4958490d};
  static constexpr std::uint32_t end_save_labels[4] = {0x929bf916, 0x9e58c767, 0x2a8d3904, 0x31f3f251};
  // Largest encoded image a stream may carry.
  static constexpr std::uint32_t max_encoded_image_size = 256u << 20;

  // Fields (read and written by the stream reader and the library's stages).
  std::int32_t _id = 0;
  std::int32_t _type = SAMPLE_TYPE_FRONTAL;
  double _yaw = 0;
  double _pitch = 0;
  double _roll = 0;
  float _score = 0;
  imaget::ImagePtr _image;
  cv::Point _image_offset{0, 0};
  double _image_scale = 1.0;
  nyx::fitter::NyxKeyPoints _keypoints;
  nyx::fitter::NyxKeyPoints _iris_keypoints;
  float _face_visibility_score = 0;
  cv::RotatedRect _rrect{cv::Point2f(0, 0), cv::Size2f(0, 0), 0};
  std::int32_t _frame_id = 0;
  imaget::ImagePtr _original_image;
  bool _downscaled = false;
  std::uint64_t _source_width = 0;
  std::uint64_t _source_height = 0;

 private:
  nyx::fitter::NyxKeyPoints mapToFrame(const nyx::fitter::NyxKeyPoints& set) const;
  cv::Point2d toFrame(double x, double y) const;
  void landmarkBuffer(const nyx::fitter::NyxKeyPoints& set, void* user_data, LandmarksCallback callback) const;
};

// The RawSample an application's sample handle is; 0x6001ae69 for another
// implementation.
RawSample& toRawSample(RawSampleImpl& sample);
const RawSample& toRawSample(const RawSampleImpl& sample);

// Reads one face sample stream (versions 0 to 3). Without image_in the
// stream must carry its image (translations 0, scale 1); with it, it must
// not, and a copy of image_in owning its pixels becomes the sample image.
// Coordinates read become (stored + translation) x space_scale.
RawSample readRawSample(stl_wraps::WrapIStream& input, const imaget::ImagePtr& image_in,
                        double space_translation_x, double space_translation_y, double space_scale);

}  // namespace lumivex
}  // namespace zorb

template <>
struct nyx::data::context::v2::ContextValueComparable<zorb::lumivex::RawSample>
    : std::false_type {};
