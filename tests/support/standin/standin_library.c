/* A stand-in for the library, loaded by the client binding's tests: the
 * exports the binding calls follow a script that the tests set through the
 * standin_* functions. Objects are counted so that tests can see releases. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
/* Each export's symbol is this fixed prefix followed by the name given. */
#define OBJ(name) __9c1e7b2a5d3f40e6b8a1c7d2e4f60a93_lumivex_v3_##name

enum { KIND_SERVICE = 1, KIND_CAPTURER, KIND_ESTIMATOR, KIND_SAMPLE, KIND_EXCEPTION };

/* One struct serves every kind. Only exceptions use code and message, and only samples use rect. */
typedef struct Object {
  int kind;
  uint32_t code;
  char* message;
  int32_t rect[4];
} Object;

/* Counts objects made minus objects destroyed, so a test can check that every object handed out
   was released. */
static int g_live = 0;
static char g_version[32] = "3.26.00";
static int g_faces = 0;
static int32_t g_rects[16][4];
static int32_t g_verdict = 1;
static float g_score = 0.5f;
static char g_fail_export[128] = "";
static int g_fail_after = 0;
static uint32_t g_fail_code = 0;
static char g_fail_message[256] = "";
static char g_conf_dir[512] = "";
static char g_config_path[512] = "";
/* Stays -1 until a create call records its override count. */
static int32_t g_override_count = -1;
static char g_override_key[128] = "";
static double g_override_value = 0;
/* Stays -1 until a capture records the image format. */
static int32_t g_format = -1;
static int32_t g_width = 0, g_height = 0;

static Object* make(int kind) {
  /* calloc zeroes the message pointer, so the destructor's free is a no-op for objects that are
     not exceptions. */
  Object* o = (Object*)calloc(1, sizeof(Object));
  o->kind = kind;
  ++g_live;
  return o;
}

static void copyText(char* to, size_t size, const char* from) {
  /* Truncates to size - 1 characters and always terminates. A null source stores an empty text. */
  strncpy(to, from ? from : "", size - 1);
  to[size - 1] = 0;
}

/* Fails the call when the script names this export: the first g_fail_after
 * calls pass, the next one fails. */
static int fails(const char* name, void** out_exception) {
  if (strcmp(name, g_fail_export) != 0) return 0;
  /* For example, after = 2 lets the first two calls pass and fails the third. */
  if (g_fail_after > 0) {
    --g_fail_after;
    return 0;
  }
  Object* e = make(KIND_EXCEPTION);
  e->code = g_fail_code;
  e->message = strdup(g_fail_message);
  *out_exception = e;
  /* Clearing the name makes each scripted failure fire only once. */
  g_fail_export[0] = 0;
  return 1;
}

/* Leaves the live count, recorded paths, override key and value, image size and face rectangles as
   they were. */
EXPORT void standin_reset(void) {
  copyText(g_version, sizeof g_version, "3.26.00");
  g_faces = 0;
  g_verdict = 1;
  g_score = 0.5f;
  g_fail_export[0] = 0;
  g_fail_after = 0;
  g_override_count = -1;
  g_format = -1;
}
EXPORT void standin_set_version(const char* text) { copyText(g_version, sizeof g_version, text); }
EXPORT void standin_set_faces(int count, const int32_t* rects) {
  /* Capped at 16, the size of g_rects and of the capture's samples array. */
  g_faces = count < 16 ? count : 16;
  for (int i = 0; i < g_faces; ++i) memcpy(g_rects[i], rects + 4 * i, sizeof g_rects[i]);
}
EXPORT void standin_set_verdict(int32_t verdict, float score) {
  g_verdict = verdict;
  g_score = score;
}
EXPORT void standin_fail(const char* export_name, int after, uint32_t code, const char* message) {
  copyText(g_fail_export, sizeof g_fail_export, export_name);
  g_fail_after = after;
  g_fail_code = code;
  copyText(g_fail_message, sizeof g_fail_message, message);
}
EXPORT int standin_live_objects(void) { return g_live; }
EXPORT const char* standin_conf_dir(void) { return g_conf_dir; }
EXPORT const char* standin_config_path(void) { return g_config_path; }
EXPORT int32_t standin_override_count(void) { return g_override_count; }
EXPORT const char* standin_override_key(void) { return g_override_key; }
EXPORT double standin_override_value(void) { return g_override_value; }
EXPORT int32_t standin_format(void) { return g_format; }
EXPORT int32_t standin_width(void) { return g_width; }
EXPORT int32_t standin_height(void) { return g_height; }

EXPORT void* OBJ(LumivexService_constructor3)(void* unused, const char* conf_dir, uint64_t unused2,
                                              const char* library_path, void** out_exception) {
  (void)unused;
  (void)unused2;
  (void)library_path;
  *out_exception = 0;
  /* The folder is recorded before the failure check, so a test can read it even when construction
     fails. */
  copyText(g_conf_dir, sizeof g_conf_dir, conf_dir);
  if (fails("LumivexService_constructor3", out_exception)) return 0;
  return make(KIND_SERVICE);
}

EXPORT void OBJ(get_version)(void* stream, void (*write_func)(void*, const void*, uint64_t), void** out_exception) {
  *out_exception = 0;
  if (fails("get_version", out_exception)) return;
  /* The length excludes the terminator. */
  write_func(stream, g_version, strlen(g_version));
}

static void* createFromConfig(const char* name, int kind, const char* ini_file, int32_t count,
                              const char* const* keys, const double* values, void** out_exception) {
  *out_exception = 0;
  copyText(g_config_path, sizeof g_config_path, ini_file);
  g_override_count = count;
  /* Only the first override key and value are kept. */
  if (count > 0) {
    copyText(g_override_key, sizeof g_override_key, keys[0]);
    g_override_value = values[0];
  }
  if (fails(name, out_exception)) return 0;
  return make(kind);
}

EXPORT void* OBJ(LumivexService_createCapturerE)(void* service, const char* ini_file, int32_t count,
                                                 const char* const* keys, const double* values,
                                                 void** out_exception) {
  (void)service;
  return createFromConfig("LumivexService_createCapturerE", KIND_CAPTURER, ini_file, count, keys, values,
                          out_exception);
}

EXPORT void* OBJ(LumivexService_createLiveness2DEstimatorE)(void* service, const char* ini_file, int32_t count,
                                                            const char* const* keys, const double* values,
                                                            void** out_exception) {
  (void)service;
  return createFromConfig("LumivexService_createLiveness2DEstimatorE", KIND_ESTIMATOR, ini_file, count, keys,
                          values, out_exception);
}

EXPORT void OBJ(Capturer_capture_raw_image_with_crop)(void* capturer, const void* data, int32_t width, int32_t height,
                                                      int32_t format, int32_t with_crop, int32_t ox, int32_t oy,
                                                      int32_t dw, int32_t dh, void* result,
                                                      void (*assign)(void*, void**, uint32_t),
                                                      void** out_exception) {
  (void)capturer;
  (void)data;
  (void)with_crop;
  (void)ox;
  (void)oy;
  (void)dw;
  (void)dh;
  *out_exception = 0;
  /* The format and size are recorded before the failure check, so a failed capture still records
     them. */
  g_format = format;
  g_width = width;
  g_height = height;
  if (fails("Capturer_capture_raw_image_with_crop", out_exception)) return;
  void* samples[16];
  for (int i = 0; i < g_faces; ++i) {
    Object* s = make(KIND_SAMPLE);
    memcpy(s->rect, g_rects[i], sizeof s->rect);
    samples[i] = s;
  }
  /* Each sample is counted live until apiObject_destructor receives it. */
  assign(result, samples, (uint32_t)g_faces);
}

EXPORT void OBJ(Liveness2DEstimator_estimateLiveness)(void* estimator, void* sample, int32_t* verdict, float* score,
                                                      void** out_exception) {
  (void)estimator;
  (void)sample;
  *out_exception = 0;
  if (fails("Liveness2DEstimator_estimateLiveness", out_exception)) return;
  *verdict = g_verdict;
  *score = g_score;
}

EXPORT void OBJ(RawSample_getRectangle)(void* sample, int32_t* x, int32_t* y, int32_t* width, int32_t* height,
                                        void** out_exception) {
  *out_exception = 0;
  if (fails("RawSample_getRectangle", out_exception)) return;
  const Object* s = (const Object*)sample;
  *x = s->rect[0];
  *y = s->rect[1];
  *width = s->rect[2];
  *height = s->rect[3];
}

EXPORT uint32_t OBJ(apiException_code)(void* exception) { return ((const Object*)exception)->code; }
EXPORT const char* OBJ(apiException_what)(void* exception) { return ((const Object*)exception)->message; }
/* A null object is ignored and does not change the live count. */
EXPORT void OBJ(apiObject_destructor)(void* object) {
  Object* o = (Object*)object;
  if (!o) return;
  free(o->message);
  free(o);
  --g_live;
}
