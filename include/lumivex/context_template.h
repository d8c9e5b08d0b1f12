#ifndef LUMIVEX_CONTEXT_TEMPLATE_H
#define LUMIVEX_CONTEXT_TEMPLATE_H

/*
 * Context templates: recognition templates of the processing-block world
 * (the eight formats "1000_1", "100_1", "50_1", "30_1" and their "m" twins)
 * held as handles of the application's own. A context template is not an
 * object-interface object: release it with ContextTemplate_destructor. The
 * same handle goes into and out of Contexts through
 * NYXContext_putContextTemplate / NYXContext_getContextTemplate.
 * Conventions (prefix, out_exception, streams): see api_object.h.
 */

#include <stdint.h>

#include "lumivex/api_object.h"
#include "lumivex/nyx_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the format name ("1000_1", ...) without a NUL in one write_func
 * call. Wrap code 0xa58cdf82. */
LUMIVEX_API void LUMIVEX_OBJ(ContextTemplate_getMethodName)(HContextTemplate templ, void* stream,
                                                            lumivex_write_func write_func,
                                                            HApiException* out_exception);
/* Writes the template's stream form in one write_func call of
 * ContextTemplate_size bytes. Wrap code 0xa52cdf82. */
LUMIVEX_API void LUMIVEX_OBJ(ContextTemplate_save)(HContextTemplate templ, void* stream,
                                                   lumivex_write_func write_func,
                                                   HApiException* out_exception);
/* Reads one stream form in two read_func calls (the 4-byte begin label, then
 * the rest) and returns a new template, or NULL. A label of no format fails
 * with 0xa52cef82 after the first call. Wrap code 0xa62cdf82. */
LUMIVEX_API HContextTemplate LUMIVEX_OBJ(ContextTemplate_loadTemplate)(void* stream,
                                                                       lumivex_read_func read_func,
                                                                       HApiException* out_exception);
/* Byte length of the stream form; 0 on failure. Wrap code 0xa69cdf82. */
LUMIVEX_API int64_t LUMIVEX_OBJ(ContextTemplate_size)(HContextTemplate templ,
                                                      HApiException* out_exception);
/* A new template over the byte buffer under "blob" of the Context (a data
 * blob's bytes; shared, not copied), or NULL. The buffer must begin with a
 * begin label (0xc53c94c8) and, where its length is known, hold the whole
 * stream form (0x6f2a7d13). Wrap code 0xa69cdf84. */
LUMIVEX_API HContextTemplate LUMIVEX_OBJ(ContextTemplate_convert)(HContext ctx,
                                                                  HApiException* out_exception);
/* Releases the template; NULL does nothing. */
LUMIVEX_API void LUMIVEX_OBJ(ContextTemplate_destructor)(HContextTemplate templ);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_CONTEXT_TEMPLATE_H */
