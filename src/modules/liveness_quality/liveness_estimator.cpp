/*
 * Wraps the library's liveness service as a processing block. The constructor binds the service to
 * the running library file, or to a path set through setLibraryForTesting. It then creates a face
 * capturer and a 2D liveness estimator from XML configs in the configured directory. process
 * converts the image to packed 8-bit RGB, captures faces and runs the estimator only when exactly
 * one face is found. It then rewrites "objects" with one relative box per face, plus a verdict on
 * the first. The seam path is process-wide state, guarded by its mutex and read at each
 * construction.
 */
#include "modules/liveness_quality/liveness_estimator.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/unit_factory.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"

namespace zorb {
namespace lumivex {
namespace xev {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

const nyx::modules::ScopedBlockMaker registration("zorb::lumivex::xev::LivenessEstimator", [](Context& config) {
  return std::unique_ptr<nyx::modules::ProcessingBlock>(new LivenessEstimator(config));
});

// Verdict codes the estimator may return; any code other than 1 is also written out as "info", and
// a code without an entry becomes UNKNOWN_STATE.
const std::map<int, std::string>& verdictNames() {
  static const std::map<int, std::string> names = {
      {1, "REAL"},
      {2, "FAKE"},
      {3, "NOT_COMPUTED"},
      {4, "FACE_NOT_FULLY_FRAMED"},
      {5, "MULTIPLE_FACE_FRAMED"},
      {6, "FACE_TURNED_RIGHT"},
      {7, "FACE_TURNED_LEFT"},
      {8, "FACE_TURNED_UP"},
      {9, "FACE_TURNED_DOWN"},
      {10, "BAD_IMAGE_LIGHTING"},
      {11, "BAD_IMAGE_NOISE"},
      {12, "BAD_IMAGE_BLUR"},
      {13, "BAD_IMAGE_FLARE"},
  };
  return names;
}

// Function-local statics are built on first use, so the lock and the path exist whenever any
// caller reaches them.
std::mutex& seamMutex() {
  static std::mutex m;
  return m;
}

std::string& seamPath() {
  static std::string path;
  return path;
}

// The file this code was loaded from.
std::string ownLibraryFile() {
  Dl_info info{};
  // Asks the dynamic loader which shared object contains this function's own address; an
  // unresolved lookup throws 0x4b7d20c1 instead of trying another path.
  if (dladdr(reinterpret_cast<void*>(&ownLibraryFile), &info) == 0 || info.dli_fname == nullptr)
    throw nyx::utils::rassert::Error(0x4b7d20c1,
                                     "Error 'the library's own file could not be found', error code: 0x4b7d20c1.");
  return info.dli_fname;
}

}  // namespace

std::string livenessVerdictName(int code) {
  const auto it = verdictNames().find(code);
  return it == verdictNames().end() ? "UNKNOWN_STATE" : it->second;
}

void LivenessEstimator::setLibraryForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(seamMutex());
  seamPath() = path;
}

std::string LivenessEstimator::libraryPath() {
  {
    std::lock_guard<std::mutex> lock(seamMutex());
    // A non-empty seam path overrides the lookup; it is copied out under the lock, and the lock is
    // released before dladdr runs.
    if (!seamPath().empty()) return seamPath();
  }
  return ownLibraryFile();
}

LivenessEstimator::LivenessEstimator(const Context& config) {
  // sdk_path defaults to "..", which makes the default conf_dir "../conf/lumivex".
  const std::string sdk_path = getContextValue<std::string>(config, "sdk_path", "..");
  const std::string conf_dir = getContextValue<std::string>(config, "lumivex_conf_dir", sdk_path + "/conf/lumivex");
  const std::string capturer_config_name =
      getContextValue<std::string>(config, "capturer_config_name", "common_capturer_uld_fda.xml");
  const std::string config_name = getContextValue<std::string>(config, "config_name", "liveness_2d_estimator_v3.xml");
  // The running library binds itself: neither the configuration nor the
  // working directory chooses the code that runs.
  const ::zorb::LumivexService service = ::zorb::LumivexService::createService(libraryPath(), conf_dir);
  auto made = std::make_unique<Impl>();
  // On top of its XML config, the capturer's downscale_rawsamples_to_preferred_size parameter is
  // overridden to 0.
  made->capturer = service.createCapturer(
      ::zorb::LumivexService::Config(capturer_config_name).overrideParameter("downscale_rawsamples_to_preferred_size", 0));
  made->estimator = service.createLiveness2DEstimator(::zorb::LumivexService::Config(config_name));
  // impl is installed only after both the capturer and the estimator exist.
  impl = std::move(made);
}

LivenessEstimator::~LivenessEstimator() {
  // Releases the capturer, then the estimator, by assigning default-constructed handles before
  // impl is freed; a null impl skips this.
  if (impl) {
    impl->capturer = ::zorb::Capturer();
    impl->estimator = ::zorb::Liveness2DEstimator();
  }
}

void LivenessEstimator::process(Context& context) {
  cv::Mat image = nyx::data::bsmToCvMat(context.at("image"), true);
  // One-channel images are expanded to three; any type other than 8UC3 after that fails the
  // assert.
  if (image.type() == CV_8UC1) {
    cv::Mat colour;
    cv::cvtColor(image, colour, cv::COLOR_GRAY2RGB);
    image = colour;
  }
  NYX_ASSERT_D(image.type() == CV_8UC3 && image.isContinuous(), 0x2d6a91f3,
               "the liveness block takes 8-bit images of one or three channels ");
  ::zorb::RawImage raw;
  // raw points into image's pixel buffer, so image must stay alive across the capture call.
  raw.data = image.data;
  raw.width = image.cols;
  raw.height = image.rows;
  raw.format = irawimage::FORMAT_RGB;
  std::vector<::zorb::RawSample> samples = impl->capturer.capture(raw);
  std::int32_t verdict = 0;
  float score = 0.0f;
  // Zero faces leave verdict 0 and write no liveness map. More than one face gives verdict 5
  // (MULTIPLE_FACE_FRAMED) without running the estimator.
  if (samples.size() == 1) {
    const std::pair<std::int32_t, float> result = impl->estimator.estimateLiveness(samples[0]);
    verdict = result.first;
    score = result.second;
  } else if (samples.size() > 1) {
    verdict = 5;
    score = 0.0f;
  }
  Context& objects = context["objects"];
  // Any previous "objects" is replaced, even when no face is found, which leaves an empty array.
  objects = std::vector<Context>();
  const double C = image.cols, R = image.rows;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    samples[i].getRectangle(x, y, w, h);
    Context object;
    object["id"] = static_cast<std::int64_t>(i);
    object["class"] = std::string("face");
    Context& bbox = object["bbox"];
    // Box corners are relative: x = 64 and w = 128 on a 640-wide image give 0.1 and 0.3.
    bbox.push_back(static_cast<double>(x) / C);
    bbox.push_back(static_cast<double>(y) / R);
    bbox.push_back((static_cast<double>(x) + w) / C);
    bbox.push_back((static_cast<double>(y) + h) / R);
    objects.push_back(std::move(object));
  }
  if (!samples.empty()) {
    Context& liveness = objects[0]["liveness"];
    // Values are lower-case "real"/"fake", unlike the REAL/FAKE of the other liveness blocks. With
    // several faces, only the first gets a map, marked fake with MULTIPLE_FACE_FRAMED.
    liveness["value"] = std::string(verdict == 1 ? "real" : "fake");
    liveness["confidence"] = static_cast<double>(score);
    if (verdict != 1) liveness["info"] = livenessVerdictName(verdict);
  }
}

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
