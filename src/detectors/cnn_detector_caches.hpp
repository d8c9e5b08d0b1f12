#pragma once
// The process-wide caches of the CNN face detector cores, one per kind.
// BLF and ULD cores are shared by every adapter with an equal key; a
// RetinaFace key carries its adapter's own instance number, so each
// RetinaFace adapter loads its own core and its entry goes with it.
#include <cstdint>

#include "detectors/blf_cnn_detector.hpp"
#include "detectors/cnn_model_key.hpp"
#include "detectors/retinaface_cnn_detector.hpp"
#include "detectors/uld_cnn_detector.hpp"
#include "utils/shared_model_cache.hpp"

namespace nyx {
namespace detector {

using RetinafaceModelCache = utils::SharedModelCache<RetinafaceModelKey, RetinafaceCNNDetector>;
using BlfModelCache = utils::SharedModelCache<CnnModelKey, BlfCNNDetector>;
using UldModelCache = utils::SharedModelCache<CnnModelKey, UldCNNDetector>;

RetinafaceModelCache& retinafaceModelCache();
BlfModelCache& blfModelCache();
UldModelCache& uldModelCache();

// The next RetinaFace instance number (a process-wide counter from 0).
std::int32_t nextRetinafaceInstanceNumber();

}  // namespace detector
}  // namespace nyx
