#ifndef LUMIVEX_TEMPLATES_H
#define LUMIVEX_TEMPLATES_H

/*
 * Recognition templates and templates indexes of the object interface. Both
 * are object-interface objects, released with apiObject_destructor. A
 * template taken from an index shares the index's feature storage and stays
 * valid after the index is released.
 * Conventions (prefix, out_exception, streams): see api_object.h.
 */

#include <stdint.h>

#include "lumivex/api_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumivexTemplateObject* HTemplate;               /* recognition template */
typedef struct LumivexTemplatesIndexObject* HTemplatesIndex;   /* templates index */

/* Writes the template's method name without a NUL in one write_func call.
 * A NULL stream (0xd3d44e52) or write_func (0x419bd3eb) is reported through
 * out_exception and nothing is written. Wrap code 0xf97e1f1b. */
LUMIVEX_API void LUMIVEX_OBJ(Template_getMethodName)(HTemplate templ, void* stream, lumivex_write_func write_func,
                                                     HApiException* out_exception);
/* Writes the template's stream record (begin label, features, end label) in
 * several write_func calls, in stream order. Null checks as above. Wrap code
 * 0x31644799. */
LUMIVEX_API void LUMIVEX_OBJ(Template_save)(HTemplate templ, void* stream, lumivex_write_func write_func,
                                            HApiException* out_exception);

/* Writes the index's method name in one write_func call; null checks as
 * above. Wrap code 0xce9a7eea. */
LUMIVEX_API void LUMIVEX_OBJ(TemplatesIndex_getMethodName)(HTemplatesIndex index, void* stream,
                                                           lumivex_write_func write_func,
                                                           HApiException* out_exception);
/* The number of templates; 0 on failure. Wrap code 0x2404444b. */
LUMIVEX_API uint64_t LUMIVEX_OBJ(TemplatesIndex_size)(HTemplatesIndex index, HApiException* out_exception);
/* A new template handle for position `index` (below the size, 0xa5a7e1d6),
 * or NULL. Wrap code 0xa58ccf7a. */
LUMIVEX_API HTemplate LUMIVEX_OBJ(TemplatesIndex_at)(HTemplatesIndex index, uint64_t position,
                                                     HApiException* out_exception);
/* Prepares search memory for `queries_count` queries at once (not negative,
 * 0x43231da3). Wrap code 0x712949dc. */
LUMIVEX_API void LUMIVEX_OBJ(TemplatesIndex_reserveSearchMemory)(HTemplatesIndex index, int64_t queries_count,
                                                                 HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_TEMPLATES_H */
