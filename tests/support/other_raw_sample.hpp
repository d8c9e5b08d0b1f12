/*
 * Subclasses RawSampleImpl with empty overrides: each method leaves its out-parameters and the
 * apiException** slot untouched, the getters return 0 or false, and downscaleToPreferredSize
 * returns a null pointer. No state is kept, so calls may come in any order and any number of
 * times.
 */
#pragma once
// A face-sample handle of another kind than the library's RawSample: every
// operation does nothing, so a function that must refuse it can be shown it.
#include <cstdint>

#include "data/context.hpp"
#include "sample/raw_sample.hpp"

namespace lumivex_test {

class OtherRawSample : public zorb::lumivex::RawSampleImpl {
 public:
  using apiException = zorb::lumivex::apiException;
  using LandmarksCallback = zorb::lumivex::LandmarksCallback;
  // Neither the rectangle outputs nor the exception slot are written, so the caller reads back
  // whatever it stored there before the call.
  void getRectangle(std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, apiException**) const override {}
  void getLandmarks(void*, LandmarksCallback, apiException**) const override {}
  void getIrisLandmarks(void*, LandmarksCallback, apiException**) const override {}
  void getLeftEye(float*, float*, apiException**) const override {}
  void getRightEye(float*, float*, apiException**) const override {}
  void getAngles(float*, float*, float*, apiException**) const override {}
  // Both the ID and the type come back as 0 whatever was asked, so a caller telling samples apart
  // by ID sees all of them as the same.
  std::int32_t getID(apiException**) const override { return 0; }
  std::int32_t getType(apiException**) const override { return 0; }
  float getScore(apiException**) const override { return 0; }
  float getFaceVisibilityScore(apiException**) const override { return 0; }
  void getFaceCutRectangle(std::int32_t, float*, apiException**) const override {}
  void cutFaceImage(zorb::stl_wraps::WrapOStream&, std::int32_t*, std::int32_t*, std::int32_t, std::int32_t,
                    std::int32_t, apiException**) const override {}
  void save(zorb::stl_wraps::WrapOStream&, std::int32_t, bool, apiException**, double, double,
            double) const override {}
  std::int32_t getFrameID(apiException**) const override { return 0; }
  bool hasOriginalImage(apiException**) const override { return false; }
  void getOriginalImage(std::int32_t*, std::int32_t*, std::int32_t*, const unsigned char**,
                        apiException**) const override {}
  void cutFaceImage(const void*, std::int32_t, std::int32_t, std::int32_t, bool, std::int32_t, std::int32_t,
                    std::int32_t, std::int32_t, zorb::stl_wraps::WrapOStream&, std::int32_t, std::int32_t,
                    apiException**) const override {}
  // A caller that downscales must handle the null result, because no new sample is made.
  RawSampleImpl* downscaleToPreferredSize(apiException**) const override { return nullptr; }
  // The context is passed through unchanged, with no fields added.
  void toContext(nyx::data::context::v2::Context&, apiException**) const override {}
};

}  // namespace lumivex_test
