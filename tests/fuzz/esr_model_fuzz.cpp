// ESR landmark model files: read, then fit once with a head pose.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <opencv2/core.hpp>

#include "fitters/esr_fitter.hpp"
#include "fuzz_input.hpp"
#include "utils/image_t.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A flat 128 × 96 grey image, built once and shared by every run.
  static const imaget::ImagePtr image =
      imaget::makeImageFromMat(cv::Mat(96, 128, CV_8UC1, cv::Scalar(120)), false, false);
  try {
    // The fitter reads its model from the file the input is written to. Any std::exception from
    // reading or fitting counts as a refusal, and the run goes on.
    nyx::fitter::EsrFitter fitter(lumivex_fuzz::inputFile(data, size));
    fitter.fit(image, cv::RotatedRect(cv::Point2f(64, 48), cv::Size2f(60, 60), -15.f), 300.f);
  } catch (const std::exception&) {
  }
  return 0;
}
