#ifndef LUMIVEX_DYNAMIC_TEMPLATE_INDEX_H
#define LUMIVEX_DYNAMIC_TEMPLATE_INDEX_H

/*
 * Dynamic template indexes: growable sets of recognition templates of one
 * format, each stored under a uuid, that can be added to, removed from,
 * joined with another index, read back and cleared while in use. The service
 * creates them; release them with DynamicTemplateIndex_destructor (they are
 * not object-interface objects). The handle can also be put into a Context
 * (NYXContext_putDynamicTemplateIndex) and searched by the matcher block.
 *
 * Templates enter as object-interface templates (handles of apiObject kind)
 * or as context templates; they leave as new context templates owned by the
 * caller. Every function but the destructor stores its failures through
 * out_exception with its own wrap code. Conventions (prefix, out_exception,
 * streams): see api_object.h.
 */

#include <stdint.h>

#include "lumivex/api_object.h"
#include "lumivex/nyx_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One object template (converted through its saved form) under a uuid. Wrap
 * code 0xa58ccf82. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_add_1)(HDynamicTemplateIndex index, void* templ,
                                                         const char* uuid, HApiException* out_exception);
/* count object templates under count uuids; all are converted before any is
 * added. Wrap code 0xa58ccf81. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_add_2)(HDynamicTemplateIndex index, void* const* templates,
                                                         const char* const* uuids, uint64_t count,
                                                         HApiException* out_exception);
/* One context template under a uuid. Wrap code 0xa58ccf89. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_add_3)(HDynamicTemplateIndex index, HContextTemplate templ,
                                                         const char* uuid, HApiException* out_exception);
/* count context templates under count uuids. Wrap code 0xa58cdf89. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_add_4)(HDynamicTemplateIndex index,
                                                         const HContextTemplate* templates,
                                                         const char* const* uuids, uint64_t count,
                                                         HApiException* out_exception);
/* Removes a uuid (an absent one is no error). Wrap code 0xa58ccf80. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_remove_1)(HDynamicTemplateIndex index, const char* uuid,
                                                            HApiException* out_exception);
/* Removes count uuids. Wrap code 0xa58ccf7f. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_remove_2)(HDynamicTemplateIndex index,
                                                            const char* const* uuids, uint64_t count,
                                                            HApiException* out_exception);
/* Number of templates; 0 on failure. Wrap code 0xa58cff7e. */
LUMIVEX_API uint64_t LUMIVEX_OBJ(DynamicTemplateIndex_size)(HDynamicTemplateIndex index,
                                                            HApiException* out_exception);
/* Number of template slots; 0 on failure. Wrap code 0xa58ccf7d. */
LUMIVEX_API uint64_t LUMIVEX_OBJ(DynamicTemplateIndex_capacity)(HDynamicTemplateIndex index,
                                                                HApiException* out_exception);
/* Moves every template of `other` into `index`. On success `other` holds
 * nothing any more: release it with DynamicTemplateIndex_destructor and call
 * nothing else on it. Wrap code 0xa58ccf7e. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_concatenate)(HDynamicTemplateIndex index,
                                                               HDynamicTemplateIndex other,
                                                               HApiException* out_exception);
/* Writes the uuid at a position in one write_func call (no NUL). Wrap code
 * 0xa58ccf7c. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_at_by_index)(HDynamicTemplateIndex index, uint64_t position,
                                                               void* stream, lumivex_write_func write_func,
                                                               HApiException* out_exception);
/* A new context template of the uuid, or NULL. Wrap code 0xa58ccf7b. */
LUMIVEX_API HContextTemplate LUMIVEX_OBJ(DynamicTemplateIndex_at_by_uuid)(HDynamicTemplateIndex index,
                                                                          const char* uuid,
                                                                          HApiException* out_exception);
/* A new context template of a position, or NULL. Wrap code 0xa78ccf7c. */
LUMIVEX_API HContextTemplate LUMIVEX_OBJ(DynamicTemplateIndex_get)(HDynamicTemplateIndex index,
                                                                   uint64_t position,
                                                                   HApiException* out_exception);
/* Writes the format name ("1000_1", ...) in one write_func call. Wrap code
 * 0xa58caf82. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_getMethodName)(HDynamicTemplateIndex index, void* stream,
                                                                 lumivex_write_func write_func,
                                                                 HApiException* out_exception);
/* Removes every template. Wrap code 0xa58caf8f. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_clear)(HDynamicTemplateIndex index,
                                                         HApiException* out_exception);
/* Releases the index (waiting for a running rebuild); NULL does nothing. */
LUMIVEX_API void LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(HDynamicTemplateIndex index);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_DYNAMIC_TEMPLATE_INDEX_H */
