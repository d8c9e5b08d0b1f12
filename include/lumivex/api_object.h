#ifndef LUMIVEX_API_OBJECT_H
#define LUMIVEX_API_OBJECT_H

/*
 * The object interface: what every object family shares.
 *
 *   - Symbols. Every function of the object interface is exported under the
 *     prefix __9c1e7b2a5d3f40e6b8a1c7d2e4f60a93_lumivex_v3_ followed by the
 *     class, an underscore and the method, at symbol version CODEABI_1.0.
 *     The headers declare them through LUMIVEX_OBJ(short name), and an
 *     application calls them the same way:
 *       LUMIVEX_OBJ(get_version)(stream, write_func, &exception);
 *   - Exceptions. A function with an `out_exception` argument takes it last.
 *     It stores NULL through it on entry; on failure it stores a new
 *     exception object (a handle left in the variable is overwritten, not
 *     freed) and returns its result type's zero value. The object's code is
 *     the failed check's own code, or the function's wrap code for failures
 *     of other kinds; its message ends with
 *     " wrap code: 0x<8 hex digits>. sdk version: 3.26.0.". A NULL
 *     `out_exception` makes a call do nothing and return the zero value.
 *   - Handles and pointers. Every handle argument is checked before anything
 *     is read or written: NULL fails with 0x1c9e5a27, an address that is not
 *     a live object of this library (never made, already released) with
 *     0x6a4f0d39, a live object of another kind with 0x3b81c6e5 (the message
 *     names the kind expected), unless the function documents its own code
 *     for that case. A NULL required pointer (an output argument, an input
 *     array with a positive count) fails with 0x58d2f7a4 naming the argument.
 *   - Counts of threads and streams. A search_threads_count, or a video
 *     worker's streams_count, processing_threads_count,
 *     matching_threads_count, age_gender_threads_count or
 *     emotions_threads_count above LUMIVEX_MAX_THREADS_COUNT (256) fails
 *     with 0x4d2b7c19 before anything is made: "Assertion '<argument> <= 256'
 *     failed (count above the limit), error code: 0x4d2b7c19.".
 *   - Byte streams. Bytes leave the library only through the caller's
 *     write_func during the call, and enter only through read_func; each
 *     transfer is one callback call of the exact byte count. read_func must
 *     fill all `size` bytes.
 *   - Ownership. Every object handle a function returns (service, image
 *     buffer, exception, ...) belongs to the application and is released
 *     once with apiObject_destructor.
 */

#include <stdint.h>

#include "lumivex/lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMIVEX_OBJ(name) __9c1e7b2a5d3f40e6b8a1c7d2e4f60a93_lumivex_v3_##name

/* The largest thread or stream count a function accepts (see above). */
#define LUMIVEX_MAX_THREADS_COUNT 256

#ifndef LUMIVEX_HAPIEXCEPTION_DEFINED
#define LUMIVEX_HAPIEXCEPTION_DEFINED
typedef struct NYXApiExceptionObject* HApiException; /* object-interface exception */
#endif

/* The application's stream callbacks. */
typedef void (*lumivex_read_func)(void* stream, void* data, uint64_t size);
typedef void (*lumivex_write_func)(void* stream, const void* data, uint64_t size);

/* The exception's code; 0 for NULL or a handle that is not a live exception
 * object. */
LUMIVEX_API uint32_t LUMIVEX_OBJ(apiException_code)(HApiException exception);
/* The exception's message, NUL-terminated; owned by the exception object and
 * valid until it is released. "" for NULL or a handle that is not a live
 * exception object. */
LUMIVEX_API const char* LUMIVEX_OBJ(apiException_what)(HApiException exception);
/* Releases any object handle of the object interface (service, image buffer,
 * exception, ...); NULL, a handle already released or an address that is not
 * an object of this library does nothing. */
LUMIVEX_API void LUMIVEX_OBJ(apiObject_destructor)(void* object);

/* Writes the library version, the 7 characters "3.26.00" without a NUL, in
 * one write_func call. A NULL stream (0xd3d44e52) or write_func (0x419bd3eb)
 * is reported through out_exception (wrap code 0x790d5848). */
LUMIVEX_API void LUMIVEX_OBJ(get_version)(void* stream, lumivex_write_func write_func,
                                          HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_API_OBJECT_H */
