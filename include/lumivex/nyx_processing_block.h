#ifndef LUMIVEX_NYX_PROCESSING_BLOCK_H
#define LUMIVEX_NYX_PROCESSING_BLOCK_H

/*
 * C interface over processing blocks, in two forms:
 *   - block handles (made by the object interface's block creation): run with
 *     NYXProcessingBlock_processContext, released with
 *     NYXProcessingBlock_destroyBlock;
 *   - block cells (made by estimator entry points such as the face-attribute
 *     estimator's): JSON text in and out through
 *     NYXProcessingBlock_processSparse, last error through
 *     NYXProcessingBlock_getException, released with NYXProcessingBlock_destroy.
 * Conventions: see nyx_context.h.
 */

#include "lumivex/nyx_context.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NYXProcessingBlockObject* HPBlock;    /* block handle */
typedef struct NYXProcessingBlockCell* HPBlockCell;  /* block cell */
#ifndef LUMIVEX_HAPIEXCEPTION_DEFINED
#define LUMIVEX_HAPIEXCEPTION_DEFINED
typedef struct NYXApiExceptionObject* HApiException; /* object-interface exception */
#endif

/* Runs the block on the Context in place. One block refuses a second
 * concurrent run at once. */
LUMIVEX_API void NYXProcessingBlock_processContext(HPBlock block, HContext ctx,
                                                   ErrorHandler** eh);
/* NULL is accepted. */
LUMIVEX_API void NYXProcessingBlock_destroyBlock(HPBlock block, ErrorHandler** eh);

/* Runs the block on the Context parsed from `json` (NULL: an empty Context)
 * and returns the Context's compact JSON text (release with nyxFreeStr), or
 * NULL when the text cannot be parsed or the run cannot complete; the failure
 * is then the block's last error. */
LUMIVEX_API char* NYXProcessingBlock_processSparse(HPBlockCell cell, const char* json);
/* Hands over the error of the last step (construction or run), or NULL; the
 * caller owns the object and the block forgets it (a second call returns
 * NULL). */
LUMIVEX_API HApiException NYXProcessingBlock_getException(HPBlockCell cell);
/* Destroys the block and the cell; NULL is accepted. */
LUMIVEX_API void NYXProcessingBlock_destroy(HPBlockCell cell);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_NYX_PROCESSING_BLOCK_H */
