/*
 * Keeps one process-wide set of fitter maker functions behind a mutex. defaultMakers builds the
 * real fitter types, current() holds the lazily initialised shared set, and fitterMakers hands out
 * a copy under the lock. ScopedFitterMakers swaps in the non-empty members it is given and
 * restores the whole previous set when destroyed, so nested scopes must end in reverse order of
 * creation.
 */
#include "capturers/fitter_makers.hpp"

#include <mutex>
#include <utility>

#include "detectors/combined_face_and_landmarks_detector.hpp"
#include "fitters/cnn_fitter.hpp"
#include "fitters/esr_fitter.hpp"
#include "fitters/iris_fitter.hpp"
#include "fitters/lbf_fitter.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

FitterMakers defaultMakers() {
  FitterMakers m;
  // Each default maker passes its arguments unchanged to the fitter constructor and returns the
  // fitter as the IFitter interface.
  m.cnn = [](std::int32_t fitter_id, const std::string& path, bool smooth_crop, bool use_mobile_gpu) {
    return std::shared_ptr<nyx::fitter::IFitter>(
        std::make_shared<nyx::fitter::CNNFitter>(fitter_id, path, smooth_crop, use_mobile_gpu));
  };
  m.lbf = [](const std::string& path) {
    return std::shared_ptr<nyx::fitter::IFitter>(std::make_shared<nyx::fitter::LbfFitter>(path));
  };
  m.esr = [](const std::string& path) {
    return std::shared_ptr<nyx::fitter::IFitter>(std::make_shared<nyx::fitter::EsrFitter>(path));
  };
  m.iris = [](const std::string& path, const nyx::utils::InferenceSettings& settings) {
    // The iris maker always uses IRIS_FITTER_ID and false as the last flag.
    return std::shared_ptr<nyx::fitter::IFitter>(
        std::make_shared<nyx::fitter::IrisFitter>(nyx::fitter::IRIS_FITTER_ID, path, settings, false));
  };
  m.combined = [](std::shared_ptr<nyx::NyxFaceDetector> face_detector, std::int32_t points_source,
                  const std::vector<std::shared_ptr<nyx::fitter::IFitter>>& fitters, cv::Size max_processed_size) {
    return std::shared_ptr<nyx::FaceAndLandmarksDetector>(std::make_shared<nyx::CombinedFaceAndLandmarksDetector>(
        std::move(face_detector), points_source, fitters, max_processed_size));
  };
  return m;
}

std::mutex& makersMutex() {
  // A function-local static is initialised once, safely across threads in C++11 and later.
  static std::mutex m;
  return m;
}

FitterMakers& current() {
  static FitterMakers makers = defaultMakers();
  return makers;
}

}  // namespace

FitterMakers fitterMakers() {
  std::lock_guard<std::mutex> lock(makersMutex());
  // A copy is returned so that a caller keeps a consistent set even if a scope later replaces or
  // restores makers.
  return current();
}

ScopedFitterMakers::ScopedFitterMakers(FitterMakers makers) {
  std::lock_guard<std::mutex> lock(makersMutex());
  FitterMakers& now = current();
  // The whole set is saved before merging, so the destructor restores members that were not
  // replaced as well.
  replaced = now;
  if (makers.cnn) now.cnn = std::move(makers.cnn);
  if (makers.lbf) now.lbf = std::move(makers.lbf);
  if (makers.esr) now.esr = std::move(makers.esr);
  if (makers.iris) now.iris = std::move(makers.iris);
  if (makers.combined) now.combined = std::move(makers.combined);
}

ScopedFitterMakers::~ScopedFitterMakers() {
  std::lock_guard<std::mutex> lock(makersMutex());
  // The restore puts back exactly the set seen at construction; ending scopes out of order would
  // undo a scope that is still alive.
  current() = std::move(replaced);
}

}  // namespace lumivex
}  // namespace zorb
