// Face sample streams. The first byte picks the reader: its own image
// (loadRawSample), or a caller's 96 x 80 image with no space transform or
// with one (loadRawSampleWithoutImage); the rest is the stream. A sample that
// loads goes through every getter, the face-cut corners and the three cuts of
// both forms, save in both modes, the Context form and the reduction to the
// preferred size (whose result is cut and saved again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "sample/raw_sample.hpp"
#include "service/lumivex_service.hpp"
#include "support/memory_streams.hpp"

namespace {

using zorb::lumivex::apiException;
using zorb::lumivex::RawSample;

void landmarks(void*, const float*, std::int32_t) {}

const std::vector<unsigned char>& frame() {
  static const std::vector<unsigned char> pixels = [] {
    std::vector<unsigned char> p(96 * 80 * 3);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 7);
    return p;
  }();
  return pixels;
}

void exercise(const RawSample& s) {
  // Every operation gets a fresh out-exception; what the last one handed
  // back is released first.
  apiException* exception = nullptr;
  auto e = [&exception] {
    delete exception;
    exception = nullptr;
    return &exception;
  };
  std::int32_t x, y, w, h, rows, cols, format;
  float fx, fy, fz, corners[8];
  const unsigned char* data;
  s.getRectangle(&x, &y, &w, &h, e());
  s.getLandmarks(nullptr, landmarks, e());
  s.getIrisLandmarks(nullptr, landmarks, e());
  s.getLeftEye(&fx, &fy, e());
  s.getRightEye(&fx, &fy, e());
  s.getAngles(&fx, &fy, &fz, e());
  (void)s.getID(e());
  (void)s.getType(e());
  (void)s.getScore(e());
  (void)s.getFrameID(e());
  if (s.hasOriginalImage(e())) s.getOriginalImage(&rows, &cols, &format, &data, e());
  for (std::int32_t cut = 0; cut < 3; ++cut) {
    s.getFaceCutRectangle(cut, corners, e());
    lumivex_test::MemorySink raw, encoded, original;
    s.cutFaceImage(raw, &w, &h, 0, cut == 2 ? 0 : 2, cut, e());
    s.cutFaceImage(encoded, &w, &h, 3, -1, cut, e());
    s.cutFaceImage(frame().data(), 96, 80, 2, false, -1, -1, -1, -1, original, 3, cut, e());
  }
  lumivex_test::MemorySink with_image, without_image;
  s.save(with_image, 3, false, e(), 0, 0, 1);
  s.save(without_image, -1, true, e(), 4, -2, 0.75);
  nyx::data::context::v2::Context ctx;
  s.toContext(ctx, e());
  delete exception;
}

}  // namespace

// Sample images up to a megapixel: a cut may be 16 times its image, and the
// cuts, their colour forms and encodings then stay well within the 2 GB
// memory limit of a fuzz run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LUMIVEX_MAX_IMAGE_PIXELS", "1000000", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  static const imaget::ImagePtr caller_image = imaget::makeImageFromMat(
      cv::Mat(80, 96, CV_8UC3, const_cast<unsigned char*>(frame().data())), false, false);
  try {
    lumivex_test::MemorySource source(std::vector<std::uint8_t>(data + 1, data + size));
    const RawSample s = mode == 0   ? zorb::lumivex::LumivexService::loadRawSample(source, nullptr, 0, 0, 1)
                        : mode == 1 ? zorb::lumivex::LumivexService::loadRawSample(source, caller_image, 0, 0, 1)
                                    : zorb::lumivex::LumivexService::loadRawSample(source, caller_image, -6, 3, 1.5);
    exercise(s);
    const RawSample reduced = s.downscaleToPreferredSize();
    exercise(reduced);
  } catch (const std::exception&) {
  }
  return 0;
}
