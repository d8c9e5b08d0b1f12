#ifndef LUMIVEX_FACE_ATTRIBUTES_ESTIMATOR_H
#define LUMIVEX_FACE_ATTRIBUTES_ESTIMATOR_H

/*
 * The face attribute estimator as a processing block.
 * Conventions: see nyx_processing_block.h.
 */

#include "lumivex/nyx_processing_block.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new estimator from the JSON text of a configuration Context whose key
 * "config" holds the path of its ini file (NULL: an empty Context). Always
 * returns a block cell (NULL only when memory runs out); a configuration that
 * failed, JSON text that does not parse included, leaves the estimator
 * without an attribute and its failure as the cell's last error
 * (NYXProcessingBlock_getException), and every run then fails. */
LUMIVEX_API HPBlockCell NYXFaceAttributesEstimator_createByConfig(const char* json);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_FACE_ATTRIBUTES_ESTIMATOR_H */
