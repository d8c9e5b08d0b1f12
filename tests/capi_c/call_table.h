/* The call table of the hostile-call sweep: every function of the public
 * headers with the class of each parameter (how the sweep fills it) and, for
 * handles, the kind of object it expects. make_call_table.py writes the table
 * from the headers at build time. */
#ifndef LUMIVEX_TESTS_CALL_TABLE_H
#define LUMIVEX_TESTS_CALL_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#include "lumivex/api_object.h"
#include "lumivex/camera_calibrator.h"
#include "lumivex/capturer.h"
#include "lumivex/context_template.h"
#include "lumivex/dynamic_template_index.h"
#include "lumivex/estimators.h"
#include "lumivex/face_attributes_estimator.h"
#include "lumivex/image_helpers.h"
#include "lumivex/lumivex_service.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"
#include "lumivex/raw_sample.h"
#include "lumivex/recognizer.h"
#include "lumivex/struct_storage.h"
#include "lumivex/templates.h"
#include "lumivex/video_worker.h"

/* Kinds of handle. */
typedef enum {
  K_NONE,
  /* processing-block interface */
  K_CONTEXT,
  K_EXCEPTION, /* ErrorHandler */
  K_BLOCK,
  K_CELL,
  K_CONTEXT_TEMPLATE,
  K_DYNAMIC_INDEX,
  /* object interface (apiObject) */
  K_API_EXCEPTION,
  K_SERVICE,
  K_RAW_SAMPLE,
  K_CAPTURER,
  K_RECOGNIZER,
  K_TEMPLATE,
  K_TEMPLATES_INDEX,
  K_CALIBRATOR,
  K_STRUCT_STORAGE,
  K_VIDEO_WORKER,
  K_IMAGE_BUFFER,
  K_AGE_GENDER,
  K_EMOTIONS,
  K_QUALITY,
  K_FACE_QUALITY,
  K_LIVENESS,
  K_DEPTH_LIVENESS,
  K_IR_LIVENESS,
  K_LIVENESS_2D,
  K_FACE_ATTRIBUTES,
  K_COUNT,
  K_ANY_OBJECT /* any object of the object interface (apiObject_destructor) */
} SweepKind;

typedef enum {
  P_HANDLE,        /* a handle of the parameter's kind */
  P_HANDLE_ARRAY,  /* an array of handles of the parameter's kind */
  P_OUT_EXCEPTION, /* HApiException* out_exception */
  P_OUT_EH,        /* ErrorHandler** eh */
  P_OWNED,         /* a pointer the function frees: NULL only */
  P_TEXT,          /* const char* */
  P_TEXTS,         /* const char* const* */
  P_POINTER,       /* any other pointer: data, outputs, streams */
  P_CALLBACK,
  P_INTEGER,
  P_BOOL,
  P_REAL
} SweepParamClass;

/* R_TEXT: a const char* result, whose failure value may also be "". */
typedef enum { R_VOID, R_POINTER, R_TEXT, R_INTEGER, R_REAL } SweepResultClass;

#define SWEEP_MAX_PARAMS 24

typedef void (*SweepCallback)(void);

typedef struct {
  void* pointer[SWEEP_MAX_PARAMS];
  int64_t integer[SWEEP_MAX_PARAMS];
  double real[SWEEP_MAX_PARAMS];
  SweepCallback callback[SWEEP_MAX_PARAMS];
  const void* pointer_result;
  int64_t integer_result;
  double real_result;
} SweepArgs;

typedef struct {
  SweepParamClass cls;
  SweepKind kind;
  const char* name;
  const char* type;
} SweepParam;

typedef struct {
  const char* name;
  SweepResultClass result;
  int count;
  void (*call)(SweepArgs* a);
  SweepParam params[SWEEP_MAX_PARAMS];
} SweepFunction;

extern const SweepFunction kSweepFunctions[];
extern const int kSweepFunctionsCount;

#endif /* LUMIVEX_TESTS_CALL_TABLE_H */
