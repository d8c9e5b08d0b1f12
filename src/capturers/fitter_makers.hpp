#pragma once
// How capturers build their landmark fitters from a model path: one maker per
// fitter kind (CNN fitters, LBF fitters). Tests replace
// a maker for the lifetime of a ScopedFitterMakers (an empty member keeps
// the maker in use).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fitters/i_fitter.hpp"

namespace zorb {
namespace lumivex {

struct FitterMakers {
  // CNN fitter of the given fitter id (FDA 0, mesh 1), its two flags.
  std::function<std::shared_ptr<nyx::fitter::IFitter>(std::int32_t fitter_id, const std::string& path,
                                                      bool smooth_crop, bool use_mobile_gpu)>
      cnn;
  std::function<std::shared_ptr<nyx::fitter::IFitter>(const std::string& path)> lbf;
};

// The makers in use (a copy, safe from any thread).
FitterMakers fitterMakers();

// Installs `makers` for its lifetime; the previous ones come back after.
class ScopedFitterMakers {
 public:
  explicit ScopedFitterMakers(FitterMakers makers);
  ~ScopedFitterMakers();
  ScopedFitterMakers(const ScopedFitterMakers&) = delete;
  ScopedFitterMakers& operator=(const ScopedFitterMakers&) = delete;

 private:
  FitterMakers replaced;
};

}  // namespace lumivex
}  // namespace zorb
