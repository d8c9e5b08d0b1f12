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

/* Video worker, released with apiObject_destructor. No other call may run on
 * a worker while or after it is released; the one exception is a
 * VideoWorker_poolTrackResults call already waiting for the first tracking
 * result or copying the results, which the release ends (see there) and
 * waits for before it frees the worker. */
typedef struct LumivexVideoWorkerObject* HVideoWorker;

/* StructStorage field numbers of the five event kinds. Arrays hold one entry
 * per face (tracking) or per search result (match found); a pointer field is
 * NULL when its array is empty. Per-face values are int32 unless noted. */
enum {
  /* tracking */
  LUMIVEX_VW_TRACKING_STREAM_ID = 0,
  LUMIVEX_VW_TRACKING_FRAME_ID = 1,
  LUMIVEX_VW_TRACKING_SAMPLES_COUNT = 2,
  LUMIVEX_VW_TRACKING_SAMPLES = 3, /* array of sample handles */
  LUMIVEX_VW_TRACKING_WEAK = 4,
  LUMIVEX_VW_TRACKING_QUALITY = 5, /* float */
  LUMIVEX_VW_TRACKING_GOOD_LIGHT_AND_BLUR = 21,
  LUMIVEX_VW_TRACKING_GOOD_ANGLES = 22,
  LUMIVEX_VW_TRACKING_DETECTOR_CONFIRMED = 23,
  LUMIVEX_VW_TRACKING_DEPTH_LIVENESS_CONFIRMED = 24,
  LUMIVEX_VW_TRACKING_GOOD_FACE_SIZE = 25,
  LUMIVEX_VW_TRACKING_AGE_GENDER_SET = 28,
  LUMIVEX_VW_TRACKING_GENDER = 29,
  LUMIVEX_VW_TRACKING_AGE = 30,
  LUMIVEX_VW_TRACKING_AGE_YEARS = 31, /* float */
  LUMIVEX_VW_TRACKING_EMOTIONS_SET = 32,
  LUMIVEX_VW_TRACKING_EMOTIONS_COUNT = 33,
  LUMIVEX_VW_TRACKING_EMOTION_CONFIDENCES = 34, /* float, all faces one after another */
  LUMIVEX_VW_TRACKING_EMOTION_IDS = 35,         /* int32, all faces one after another */
  LUMIVEX_VW_TRACKING_IR_LIVENESS_CONFIRMED = 37,
  LUMIVEX_VW_TRACKING_ACTIVE_LIVENESS_CHECK = 38,
  LUMIVEX_VW_TRACKING_ACTIVE_LIVENESS_VERDICT = 39,
  LUMIVEX_VW_TRACKING_ACTIVE_LIVENESS_PROGRESS = 40, /* float */
  /* template created and match found */
  LUMIVEX_VW_TEMPLATE_STREAM_ID = 0,
  LUMIVEX_VW_TEMPLATE_FRAME_ID = 1,
  LUMIVEX_VW_TEMPLATE_SAMPLE = 3,   /* sample handle */
  LUMIVEX_VW_TEMPLATE_QUALITY = 6,  /* double */
  LUMIVEX_VW_TEMPLATE_TEMPLATE = 7, /* template handle */
  LUMIVEX_VW_MATCH_SEARCH_RESULTS_COUNT = 8,
  LUMIVEX_VW_MATCH_PERSON_ID = 9,   /* uint64 */
  LUMIVEX_VW_MATCH_ELEMENT_ID = 10, /* uint64 */
  LUMIVEX_VW_MATCH_DISTANCE = 11,   /* float */
  LUMIVEX_VW_MATCH_FAR = 12,        /* float */
  LUMIVEX_VW_MATCH_FRR = 13,        /* float */
  LUMIVEX_VW_MATCH_SCORE = 36,      /* float */
  /* short-time-identification person outdated */
  LUMIVEX_VW_STI_STREAM_ID = 0,
  LUMIVEX_VW_STI_PERSON_ID = 26,
  /* tracking lost */
  LUMIVEX_VW_LOST_STREAM_ID = 0,
  LUMIVEX_VW_LOST_SAMPLE = 3,   /* sample handle of the best sample, or NULL */
  LUMIVEX_VW_LOST_TEMPLATE = 7, /* template handle of the best template, or NULL */
  LUMIVEX_VW_LOST_FIRST_FRAME_ID = 14,
  LUMIVEX_VW_LOST_LAST_FRAME_ID = 15,
  LUMIVEX_VW_LOST_BEST_QUALITY = 16, /* double */
  LUMIVEX_VW_LOST_BEST_QUALITY_FRAME_ID = 17,
  LUMIVEX_VW_LOST_TRACK_ID = 20,
  LUMIVEX_VW_LOST_STI_PERSON_ID = 26,
  LUMIVEX_VW_LOST_STI_PERSON_ID_SET = 27,
  /* the record of VideoWorker_poolTrackResults: pointers to one record per kind */
  LUMIVEX_VW_PULLED_TRACKING = 42,
  LUMIVEX_VW_PULLED_TEMPLATE_CREATED = 43,
  LUMIVEX_VW_PULLED_MATCH_FOUND = 44,
  LUMIVEX_VW_PULLED_TRACKING_LOST = 45,
  LUMIVEX_VW_PULLED_STI_PERSON_OUTDATED = 46
};

/* Writes into the error stream a trampoline received; a NULL stream, or NULL
 * data with a non-zero size, writes nothing. */
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_errStreamWriteFunc)(void* stream, const void* data, uint64_t size);

/* Stores the application pointer handed to every trampoline; once per worker
 * (0x1a6c4fb1 the second time, 0x6a3d4b59 for NULL). */
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_setThisVW)(HVideoWorker worker, void* this_vw, HApiException* out_exception);
/* Writes the recognition method name in one write_func call (NULL stream
 * 0xd3d44e52, NULL write_func 0x419bd3eb). */
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_getMethodName)(HVideoWorker worker, void* stream,
                                                        lumivex_write_func write_func, HApiException* out_exception);
/* The streams count and a stream's tracking conveyor size; -1 on failure. */
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_getStreamsCount)(HVideoWorker worker, HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_getTrackingConveyorSize)(HVideoWorker worker, int32_t stream_id,
                                                                     HApiException* out_exception);
/* Colour frames (RGB 1, BGR 2, NV21 3, NV12 4); the pixels are copied before
 * the call returns. Result: the frame id, -1 on failure. Without a timestamp
 * the value of all bits set is passed (no timestamp). */
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrame)(HVideoWorker worker, const void* data,
                                                           int32_t image_width, int32_t image_height, int32_t format,
                                                           int32_t stream_id, HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp)(HVideoWorker worker, const void* data,
                                                                        int32_t image_width, int32_t image_height,
                                                                        int32_t format, int32_t stream_id,
                                                                        uint64_t timestamp_microsec,
                                                                        HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp_with_crop)(
    HVideoWorker worker, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, int32_t stream_id,
    uint64_t timestamp_microsec, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_addDepthFrame)(
    HVideoWorker worker, int32_t depth_map_rows, int32_t depth_map_cols, float depth_map_2_image_offset_x,
    float depth_map_2_image_offset_y, float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
    float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters, const uint16_t* depth_data,
    int32_t depth_data_stride_in_bytes, int32_t stream_id, uint64_t timestamp_microsec, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_addIRFrame)(HVideoWorker worker, int32_t ir_frame_rows, int32_t ir_frame_cols,
                                                     float ir_param0, float ir_param1, float ir_param2,
                                                     float ir_param3, float ir_param4, float ir_param5,
                                                     const uint16_t* ir_frame_data, int32_t ir_data_stride_in_bytes,
                                                     int32_t stream_id, uint64_t timestamp_microsec,
                                                     HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_resetTrackerOnStream)(HVideoWorker worker, int32_t stream_id,
                                                               HApiException* out_exception);
/* Returns the stream's new track-id threshold; 0 on failure. */
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_resetStream)(HVideoWorker worker, int32_t stream_id,
                                                         HApiException* out_exception);
/* Reports the oldest error of the worker's threads (and removes it). */
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_checkExceptions)(HVideoWorker worker, HApiException* out_exception);

/* Callback registration: ids start at 1 and are shared by all kinds; -1 on
 * failure. Removal of an unknown id fails with 0x94674f71. A callback must
 * not add or remove callbacks of the kind it is called for (0x5d1c7e02). */
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addTrackingCallback)(HVideoWorker worker, void* callback, void* user_data,
                                                                 HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addTrackingCallbackU)(HVideoWorker worker, void* callback,
                                                                  void* user_data, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_removeTrackingCallback)(HVideoWorker worker, int32_t callback_id,
                                                                 HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addMatchFoundCallback)(HVideoWorker worker, void* callback,
                                                                   void* user_data, HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addMatchFoundCallbackExt)(HVideoWorker worker, void* callback,
                                                                      void* user_data, HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addMatchFoundCallbackU)(HVideoWorker worker, void* callback,
                                                                    void* user_data, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_removeMatchFoundCallback)(HVideoWorker worker, int32_t callback_id,
                                                                   HApiException* out_exception);
/* Fails with 0x3118a89a when the worker was made without this trampoline. */
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addStiPersonOutdatedCallbackU)(HVideoWorker worker, void* callback,
                                                                           void* user_data,
                                                                           HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_removeStiPersonOutdatedCallback)(HVideoWorker worker, int32_t callback_id,
                                                                          HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addTrackingLostCallback)(HVideoWorker worker, void* callback,
                                                                     void* user_data, HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addTrackingLostCallbackU)(HVideoWorker worker, void* callback,
                                                                      void* user_data, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_removeTrackingLostCallback)(HVideoWorker worker, int32_t callback_id,
                                                                     HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addTemplateCreatedCallback)(HVideoWorker worker, void* callback,
                                                                        void* user_data,
                                                                        HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(VideoWorker_addTemplateCreatedCallbackU)(HVideoWorker worker, void* callback,
                                                                         void* user_data,
                                                                         HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_removeTemplateCreatedCallback)(HVideoWorker worker, int32_t callback_id,
                                                                        HApiException* out_exception);

/* Stream switches: enable non-zero gives mode 1, zero mode 2; toggleSomething
 * passes modes 1..6 (processing, age/gender, emotions: on, off). */
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_toggleProcessing)(HVideoWorker worker, int32_t stream_id, int32_t enable,
                                                           HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_toggleSomething)(HVideoWorker worker, int32_t stream_id, int32_t mode,
                                                          HApiException* out_exception);
/* Replaces the database of the matching threads: elements_count entries in
 * each array. */
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_setDatabase)(HVideoWorker worker, int32_t acceleration,
                                                      int32_t elements_count, const uint64_t* element_ids,
                                                      const uint64_t* person_ids, void* const* templates,
                                                      const float* distance_thresholds,
                                                      HApiException* out_exception);
/* Only "search_k" is accepted at run time; NULL name 0x812e44db. */
LUMIVEX_API void LUMIVEX_OBJ(VideoWorker_setParameter)(HVideoWorker worker, const char* param_name, double value,
                                                       HApiException* out_exception);
/* The newest result of every kind (fields LUMIVEX_VW_PULLED_*). The record and
 * the records it points to belong to the worker: never release them; every
 * sample and template handle inside them is new and must be released with
 * apiObject_destructor. timeout in ms bounds the wait for the first tracking
 * result; with -1 the call waits until the first tracking result or the
 * worker's release, other negative values do not wait. The release ends every
 * waiting call: it returns without a failure, as a call whose wait ran out
 * does, but copies nothing and makes no handle, since its result belongs to
 * the released worker and must not be read. A call already copying when the
 * release begins returns the same way: it releases the handles it made, and
 * none reaches the application. Called from inside one of the
 * worker's own callbacks, the call never waits, whatever the timeout (only
 * the thread running that callback delivers tracking results): it returns at
 * once what is kept, as a call whose wait ran out does. Every call
 * switches pulling on, also with a NULL out_exception (which returns NULL).
 * The worker keeps one result, for all threads: each successful call, from
 * any thread, replaces it, frees the records of the previous one and makes
 * its pointers lead to the new records. A result is valid until the next
 * call from any thread: read it and take its handles before any thread
 * pulls again (the handles of a result replaced unread are out of reach).
 * Pulling from several threads at once does not corrupt the worker, but
 * leaves each thread a result another thread may replace while it reads.
 * A call that fails returns NULL and leaves the previous result as it was.
 * The newest record of each kind stays kept until a newer event of that kind
 * replaces it, also across VideoWorker_resetStream: after a reset, a call
 * still returns the reset stream's records from before the reset (tell them
 * by their stream and frame ids) until newer events replace them. */
LUMIVEX_API void* LUMIVEX_OBJ(VideoWorker_poolTrackResults)(HVideoWorker worker, int32_t timeout,
                                                            HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_VIDEO_WORKER_H */
