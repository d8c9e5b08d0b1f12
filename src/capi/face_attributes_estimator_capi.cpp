// The C entry of the face attribute estimator: a block cell from JSON text.
#include "lumivex/face_attributes_estimator.h"

#include <memory>

#include "capi/nyx_processing_block_capi.hpp"
#include "estimators/face_attributes_estimator.hpp"

using nyx::data::context::v2::Context;
using zorb::lumivex::apiException;
using zorb::lumivex::FaceAttributesEstimator;

extern "C" {

HPBlockCell NYXFaceAttributesEstimator_createByConfig(const char* json) {
  try {
    Context config;
    apiException* parse_failure = nullptr;
    zorb::lumivex::wrapApiCall<void>(&parse_failure, 0xc6733cfc,
                                     [&] { config = nyx::capi::jsonToContext(json); });
    std::unique_ptr<apiException> failure(parse_failure);
    std::unique_ptr<FaceAttributesEstimator> estimator;
    if (failure) {
      // Text that does not parse configures nothing: the cell reports why.
      estimator = std::make_unique<FaceAttributesEstimator>(Context());
      estimator->setLastError(std::move(failure));
    } else {
      estimator = std::make_unique<FaceAttributesEstimator>(config);
    }
    HPBlockCell cell = nyx::capi::allocHandle(estimator.get());
    estimator.release();
    return cell;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
