// LBF landmark model files: read, fit once on a small image, write back.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>

#include <opencv2/core.hpp>

#include "fitters/lbf_fitter.hpp"
#include "fuzz_input.hpp"
#include "utils/image_t.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and shared by every input: an 80-wide, 64-tall gray image of constant value 90.
  static const imaget::ImagePtr image =
      imaget::makeImageFromMat(cv::Mat(64, 80, CV_8UC1, cv::Scalar(90)), false, false);
  try {
    nyx::fitter::LbfFitter fitter(lumivex_fuzz::inputFile(data, size));
    // The box is centred at (40, 32), the image's centre, so a 30x30 box turned 20 degrees stays
    // inside it.
    fitter.fit(image, cv::RotatedRect(cv::Point2f(40, 32), cv::Size2f(30, 30), 20.f), 0.f);
    fitter.fitByEyes(image, cv::Point2f(30, 30), cv::Point2f(50, 31), 0.f);
    std::ostringstream out;
    // Written to memory, so no file is left behind.
    fitter.save(out);
  } catch (const std::exception&) {
  }
  return 0;
}
