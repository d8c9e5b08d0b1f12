#include "capturers/fitter_makers.hpp"

#include <mutex>
#include <utility>

#include "fitters/cnn_fitter.hpp"
#include "fitters/lbf_fitter.hpp"

namespace zorb {
namespace lumivex {

namespace {

FitterMakers defaultMakers() {
  FitterMakers m;
  m.cnn = [](std::int32_t fitter_id, const std::string& path, bool smooth_crop, bool use_mobile_gpu) {
    return std::shared_ptr<nyx::fitter::IFitter>(
        std::make_shared<nyx::fitter::CNNFitter>(fitter_id, path, smooth_crop, use_mobile_gpu));
  };
  m.lbf = [](const std::string& path) {
    return std::shared_ptr<nyx::fitter::IFitter>(std::make_shared<nyx::fitter::LbfFitter>(path));
  };
  return m;
}

std::mutex& makersMutex() {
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
  return current();
}

ScopedFitterMakers::ScopedFitterMakers(FitterMakers makers) {
  std::lock_guard<std::mutex> lock(makersMutex());
  FitterMakers& now = current();
  replaced = now;
  if (makers.cnn) now.cnn = std::move(makers.cnn);
  if (makers.lbf) now.lbf = std::move(makers.lbf);
}

ScopedFitterMakers::~ScopedFitterMakers() {
  std::lock_guard<std::mutex> lock(makersMutex());
  current() = std::move(replaced);
}

}  // namespace lumivex
}  // namespace zorb
