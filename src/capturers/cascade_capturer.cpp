/*
 * Builds a cascade from a `cascade` list and runs its sub-capturers in order. The constructor
 * turns each listed name into a sub-capturer through the factory, with a per-thread depth count
 * that stops a file from listing itself forever. Captures stop at the first useful result, while
 * reset and parameter changes go to every sub-capturer. Sub-capturers are reached through their
 * Impl operations, so only the outer object's busy guard is ever taken.
 */
#include "capturers/cascade_capturer.hpp"

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

// Tries the sub-capturers in order and returns the first sample whose _image is set. A
// sub-capturer that throws ends the search at once, with no later one tried. An empty list, or no
// sample with an image, fails with 0x2f6e1b94.
template <class Capture>
RawSample firstWithImage(const std::vector<std::shared_ptr<Capturer>>& capturers, Capture&& capture) {
  for (const auto& c : capturers) {
    RawSample sample = capture(*c);
    if (sample._image) return sample;
  }
  throw NYX_ERROR("CascadeCapturer::manualCapture: no capturer of the cascade gave a sample with an image",
                  0x2f6e1b94);
}

// Cascades being constructed on this thread, the outermost first.
thread_local int cascadeNesting = 0;

}  // namespace

CascadeCapturer::CascadeCapturer(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  // The test comes before the increment, so depths 0 to 7 pass and a ninth nested cascade throws.
  // A file listing itself recurses until it reaches this point.
  if (cascadeNesting >= kMaxNesting)
    throw NYX_ERROR("error creating Capturer: cascade capturers nested more than " << kMaxNesting
                                                                                     << " deep (a cascade listing itself?)",
                    0x4c6e0b39);
  // The scoped counter lowers the depth again even when building a sub-capturer throws, so a
  // failed construction does not leave the thread's count raised.
  struct Nesting {
    Nesting() { ++cascadeNesting; }
    ~Nesting() { --cascadeNesting; }
  } nesting;
  // The factory passes "<dir>/../../", so cutting at the last "../../" gives back the cascade
  // file's directory, for example "cfg/x/../../" becomes "cfg/x/". A root without "../../" is used
  // whole.
  const std::size_t cut = data_root.rfind("../../");
  const std::string directory = cut == std::string::npos ? data_root : data_root.substr(0, cut);
  const cv::FileNode node = config.getNode("cascade");
  std::vector<std::string> names;
  if (node.isSeq()) {
    // A list element that is not text becomes an empty name, so its path is just the directory.
    for (const cv::FileNode& element : node) names.push_back(element.isString() ? element.string() : std::string());
  } else if (node.isString()) {
    names.push_back(node.string());
  }
  for (const std::string& name : names)
    _capturers.push_back(Capturer::createCapturer((directory + name).c_str(), 0, nullptr, nullptr));
}

void CascadeCapturer::resetHistoryImpl() {
  for (const auto& c : _capturers) c->resetHistoryImpl();
}

// Returns empty only when every sub-capturer returned empty, or when there are none.
std::vector<RawSample> CascadeCapturer::captureImpl(const imaget::ImagePtr& image) {
  for (const auto& c : _capturers) {
    std::vector<RawSample> samples = c->captureImpl(image);
    if (!samples.empty()) return samples;
  }
  return {};
}

RawSample CascadeCapturer::manualCaptureEyesImpl(const imaget::ImagePtr& image, cv::Point2f left_eye,
                                                 cv::Point2f right_eye) {
  return firstWithImage(_capturers, [&](Capturer& c) { return c.manualCaptureEyesImpl(image, left_eye, right_eye); });
}

RawSample CascadeCapturer::manualCapturePointsImpl(const imaget::ImagePtr& image,
                                                   const std::vector<cv::Point3f>& points) {
  return firstWithImage(_capturers, [&](Capturer& c) { return c.manualCapturePointsImpl(image, points); });
}

std::int32_t CascadeCapturer::getTypeImpl() {
  NYX_ASSERT_D(!_capturers.empty(), 0x7d4c3a51, "CascadeCapturer::getType: the cascade has no capturers ");
  return _capturers.front()->getTypeImpl();
}

void CascadeCapturer::setParameterImpl(const std::string& name, double value) {
  // The first sub-capturer that throws stops the loop, and the ones before it keep the new value.
  for (const auto& c : _capturers) c->setParameterImpl(name, value);
}

}  // namespace lumivex
}  // namespace zorb
