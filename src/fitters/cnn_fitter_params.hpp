#pragma once
// Parameters of the CNN landmark fitters, built into the library for the
// fitter ids 0 (FDA, 21 points) and 1 (face mesh, 470 points).

#include <cstdint>

#include "data/context.hpp"

namespace nyx {
namespace fitter {

// Fitter ids that have a model key and an expected network identity (0 to 2).
constexpr std::int32_t FITTER_IDS_COUNT = 3;

struct CNNFitterParams {
  std::int32_t points_count = 0;
  std::int32_t cnn_input_size = 0;
  std::int32_t cnn_input_channels = 0;
  std::int32_t cnn_output_channels = 0;
  // Map of the named values: output offsets, eye indexes, mean_points,
  // means_count, points_weights.
  data::context::v2::Context params;
  // The length in network pixels onto which the rectangle's larger side maps.
  float input_rr_size = 0.f;
};

// Fitter id 0.
class FDAParams : public CNNFitterParams {
 public:
  FDAParams();
};

// Fitter id 1. Only the first three rows of mean_points carry values; the
// others are (0, 0).
class MeshParams : public CNNFitterParams {
 public:
  MeshParams();
};

// A new record for the fitter id (0 or 1; else 0x35377c0e).
CNNFitterParams getFitterParams(std::int32_t fitter_id);

}  // namespace fitter
}  // namespace nyx
