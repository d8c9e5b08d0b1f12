#ifndef LUMIVEX_VIDEO_WORKER_H
#define LUMIVEX_VIDEO_WORKER_H

/*
 * The video worker: trampolines through which it reports its events.
 *
 * The application gives one trampoline per event kind when it creates the
 * video worker. Every event is delivered on the worker's one callback thread,
 * in posting order, through the kind's trampoline, which receives:
 *   - error_stream: write error text into it with VideoWorker_errStreamWriteFunc;
 *     text written there is reported later through checkExceptions;
 *   - this_vw: the pointer given to setThisVW;
 *   - data: the event's StructStorage, valid during the call only (its arrays
 *     stay valid until the next event of the same kind);
 *   - then for each callback list of the kind (plain, Ext, U, only those the
 *     kind has): the number of entries (uint64 for plain and Ext, int32 for
 *     U), the array of the registered function pointers and the array of
 *     their user data, both NULL when the list is empty.
 * A trampoline must not add or remove callbacks of its own kind.
 */

#include <stdint.h>

#include "lumivex/api_object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tracking, template created and tracking lost: 9 arguments. */
typedef void (*lumivex_vw_trampoline)(void* error_stream, void* this_vw, void* data, uint64_t callbacks_count,
                                      void* const* callbacks, void* const* user_data, int32_t callbacks_u_count,
                                      void* const* callbacks_u, void* const* user_data_u);
/* Match found: 12 arguments. */
typedef void (*lumivex_vw_match_found_trampoline)(void* error_stream, void* this_vw, void* data,
                                                  uint64_t callbacks_count, void* const* callbacks,
                                                  void* const* user_data, uint64_t callbacks_ext_count,
                                                  void* const* callbacks_ext, void* const* user_data_ext,
                                                  int32_t callbacks_u_count, void* const* callbacks_u,
                                                  void* const* user_data_u);
/* Short-time-identification person outdated: 6 arguments. */
typedef void (*lumivex_vw_sti_person_outdated_trampoline)(void* error_stream, void* this_vw, void* data,
                                                          int32_t callbacks_u_count, void* const* callbacks_u,
                                                          void* const* user_data_u);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_VIDEO_WORKER_H */
