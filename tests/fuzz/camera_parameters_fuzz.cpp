// Camera parameter records through the calibrator: load, then undistort a
// small grey and a small colour image at two alphas, then save the record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "service/camera_calibrator.hpp"
#include "support/memory_streams.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorb::lumivex::CameraCalibrator calibrator;
  zorb::lumivex::apiException* exception = nullptr;
  auto e = [&exception] {
    delete exception;
    exception = nullptr;
    return &exception;
  };
  lumivex_test::MemorySource source(std::vector<std::uint8_t>(data, data + size));
  calibrator.loadCameraParameters(source, e());
  if (exception == nullptr) {
    constexpr int kWidth = 40, kHeight = 30;
    std::vector<unsigned char> image(kWidth * kHeight * 3), result(image.size());
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 13);
    for (const float alpha : {0.f, 1.f}) {
      calibrator.undistort(image.data(), kWidth, kHeight, 0, false, -1, -1, -1, -1, alpha, result.data(), e());
      calibrator.undistort(image.data(), kWidth, kHeight, 2, false, -1, -1, -1, -1, alpha, result.data(), e());
    }
    lumivex_test::MemorySink sink;
    calibrator.saveCameraParameters(sink, e());
  }
  delete exception;
  return 0;
}
