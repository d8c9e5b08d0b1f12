/* The object interface used from C through the public headers only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lumivex/api_object.h"
#include "lumivex/camera_calibrator.h"
#include "lumivex/capturer.h"
#include "lumivex/context_template.h"
#include "lumivex/dynamic_template_index.h"
#include "lumivex/image_helpers.h"
#include "lumivex/lumivex_service.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"
#include "lumivex/raw_sample.h"
#include "lumivex/templates.h"

#include "c_checks.h"

/* A growing byte buffer behind write_func, counting calls. */
typedef struct {
  /* Fixed capacity of the sink; writes that would go past it are not copied. */
  unsigned char bytes[1024];
  size_t size;
  int calls;
} Sink;

/* Appends the chunk only when it fits, but always advances size and calls, so checks see the total
   length written even after an overflow: at size 1020 a 7-byte write copies nothing and leaves
   size 1027. */
static void sinkWrite(void* stream, const void* data, uint64_t size) {
  Sink* s = (Sink*)stream;
  if (s->size + size <= sizeof s->bytes) memcpy(s->bytes + s->size, data, (size_t)size);
  s->size += (size_t)size;
  ++s->calls;
}

/* Read cursor over a byte array owned by the caller; position is the next byte to hand out and
   calls counts reads. */
typedef struct {
  const unsigned char* bytes;
  size_t position;
  int calls;
} Source;

/* Copies exactly size bytes at the cursor and moves it on, so consecutive reads walk the array in
   order. */
static void sourceRead(void* stream, void* data, uint64_t size) {
  Source* s = (Source*)stream;
  memcpy(data, s->bytes + s->position, (size_t)size);
  s->position += (size_t)size;
  ++s->calls;
}

/* The version must arrive as one seven-byte write, a null stream must give an exception with fixed
   code and text, and two exports must resolve at a named symbol version. */
static void versionAndSymbolVersion(void) {
  HApiException ex = NULL;
  Sink sink = {{0}, 0, 0};
  LUMIVEX_OBJ(get_version)(&sink, sinkWrite, &ex);
  CHECK(ex == NULL);
  CHECK(sink.calls == 1 && sink.size == 7 && memcmp(sink.bytes, "3.26.00", 7) == 0);

  /* The stream is asserted before anything is written, so the null call reports an exception
     instead of calling sinkWrite. */
  LUMIVEX_OBJ(get_version)(NULL, sinkWrite, &ex);
  CHECK(ex != NULL);
  CHECK(LUMIVEX_OBJ(apiException_code)(ex) == 0xd3d44e52u);
  CHECK_STR(LUMIVEX_OBJ(apiException_what)(ex),
            "Assertion 'stream' failed, error code: 0xd3d44e52. wrap code: 0x790d5848. sdk version: 3.26.0.");
  /* Exceptions from the out-parameter belong to the caller and are released with the generic
     object destructor. */
  LUMIVEX_OBJ(apiObject_destructor)(ex);

  /* The exports are bound at symbol version CODEABI_1.0. */
  CHECK(dlvsym(RTLD_DEFAULT, "__9c1e7b2a5d3f40e6b8a1c7d2e4f60a93_lumivex_v3_get_version", "CODEABI_1.0") != NULL);
  /* RTLD_DEFAULT searches the objects already loaded, so these pass only when the executable is
     linked against the library that exports these versioned symbols. */
  CHECK(dlvsym(RTLD_DEFAULT, "NYXContext_create", "CODEABI_1.0") != NULL);
}

/* Loads a template from memory through the read callback, then checks it survives saving, a round
   trip through a Context and conversion from a Context's byte blob, with its size of 280 kept. */
static void contextTemplateRoundTrip(void) {
  /* A "30_1" template: labels 0xac188a67 / 0xdcdc2d95, 256 + 16 feature bytes. */
  unsigned char form[280];
  /* begin fills bytes 0 to 3 and end bytes 276 to 279, with 272 bytes between them. */
  const uint32_t begin = 0xac188a67u, end = 0xdcdc2d95u;
  size_t i;
  memcpy(form, &begin, 4);
  /* Filler byte i is i*5 truncated to a byte, e.g. i=4 gives 20 and i=60 gives 300-256=44, so a
     save that drops or reorders bytes fails the memcmp below. */
  for (i = 4; i < 276; ++i) form[i] = (unsigned char)(i * 5);
  memcpy(form + 276, &end, 4);

  HApiException ex = NULL;
  Source source = {form, 0, 0};
  HContextTemplate t = LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&source, sourceRead, &ex);
  CHECK(t != NULL && ex == NULL);
  /* Loading this 280-byte form takes exactly two reads. */
  CHECK(source.calls == 2);
  CHECK(LUMIVEX_OBJ(ContextTemplate_size)(t, &ex) == 280);

  Sink name = {{0}, 0, 0};
  LUMIVEX_OBJ(ContextTemplate_getMethodName)(t, &name, sinkWrite, &ex);
  CHECK(name.calls == 1 && name.size == 4 && memcmp(name.bytes, "30_1", 4) == 0);
  Sink saved = {{0}, 0, 0};
  LUMIVEX_OBJ(ContextTemplate_save)(t, &saved, sinkWrite, &ex);
  /* Saving writes all 280 bytes in one call, equal byte for byte to what was loaded. */
  CHECK(saved.calls == 1 && saved.size == 280 && memcmp(saved.bytes, form, 280) == 0);

  /* Into a Context and back. */
  ErrorHandler* eh = NULL;
  /* The NYX calls report through ErrorHandler, separate from the HApiException used by the object
     exports. */
  HContext ctx = NYXContext_create(&eh);
  NYXContext_putContextTemplate(ctx, t, &eh);
  CHECK(eh == NULL);
  /* The template read back is its own handle and needs its own destructor call; t is released at
     the end. */
  HContextTemplate back = NYXContext_getContextTemplate(ctx, &eh);
  CHECK(back != NULL && LUMIVEX_OBJ(ContextTemplate_size)(back, &ex) == 280);
  LUMIVEX_OBJ(ContextTemplate_destructor)(back);
  NYXContext_destroy(ctx, &eh);

  /* From a Context's byte blob. */
  ctx = NYXContext_create(&eh);
  /* getOrInsertByKey creates the "blob" key in the fresh context; convert is given the whole
     context. */
  HContext blob = NYXContext_getOrInsertByKey(ctx, "blob", &eh);
  NYXContext_putDataPtr(blob, form, sizeof form, &eh);
  HContextTemplate converted = LUMIVEX_OBJ(ContextTemplate_convert)(ctx, &ex);
  CHECK(converted != NULL && ex == NULL);
  CHECK(LUMIVEX_OBJ(ContextTemplate_size)(converted, &ex) == 280);
  LUMIVEX_OBJ(ContextTemplate_destructor)(converted);
  NYXContext_destroy(ctx, &eh);
  LUMIVEX_OBJ(ContextTemplate_destructor)(t);
}

/* Stores text under key, creating the key when it is absent, and counts a failure if any error was
   raised. */
static void putText(HContext map, const char* key, const char* text) {
  ErrorHandler* eh = NULL;
  NYXContext_putStr(NYXContext_getOrInsertByKey(map, key, &eh), text, &eh);
  CHECK(eh == NULL);
}

/* A service over a temporary data root whose share/ is the test
 * distribution, a face detector block built through it, and one run. */
static void serviceBuildsAndRunsAFaceDetector(const char* distribution, const char* temp, const char* library) {
  /* root is kept smaller than the other buffers so that root plus "/conf/facerec" or "/share"
     still fits in 1024 bytes. */
  char root[900], conf[1024], share[1024], link[1024];
  snprintf(root, sizeof root, "%s/service_root", temp);
  snprintf(conf, sizeof conf, "%s/conf", root);
  /* mkdir results are ignored, so a rerun over an existing root goes on. */
  mkdir(root, 0755);
  mkdir(conf, 0755);
  /* conf is reused: first the conf directory, then its facerec subdirectory, which is the path the
     service receives. */
  snprintf(conf, sizeof conf, "%s/conf/facerec", root);
  mkdir(conf, 0755);
  snprintf(share, sizeof share, "%s/share", distribution);
  snprintf(link, sizeof link, "%s/share", root);
  /* Removing a link left by an earlier run lets symlink succeed; unlink's result is ignored when
     there is none. */
  unlink(link);
  CHECK(symlink(share, link) == 0);

  HApiException ex = NULL;
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)(conf, 0, library, &ex);
  CHECK(service != NULL && ex == NULL);
  /* Without a service nothing below can run; the failed CHECK has already been counted. */
  if (service == NULL) return;

  ErrorHandler* eh = NULL;
  HContext config = NYXContext_create(&eh);
  putText(config, "unit_type", "FACE_DETECTOR");
  putText(config, "modification", "blf_front");
  HPBlock block = LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, config, &ex);
  CHECK(block != NULL && ex == NULL);
  /* The message is printed to help diagnose the failure, then the exception is released and ex
     reset so it can be passed to later calls. */
  if (ex != NULL) {
    fprintf(stderr, "%s\n", LUMIVEX_OBJ(apiException_what)(ex));
    LUMIVEX_OBJ(apiObject_destructor)(ex);
    ex = NULL;
  }
  NYXContext_destroy(config, &eh);
  LUMIVEX_OBJ(apiObject_destructor)(service); /* the block does not need it */
  if (block == NULL) return;

  /* A black 128 x 128 frame; the distribution's model always sees one face
   * of confidence 0.6. */
  unsigned char* frame = calloc(128 * 128 * 3, 1);
  HContext request = NYXContext_createFromFrame(frame, 128, 128, 1, 0, &eh);
  free(frame);
  /* Failures go on to the calls below rather than returning, so later checks can also be counted. */
  CHECK(request != NULL && eh == NULL);
  NYXProcessingBlock_processContext(block, request, &eh);
  CHECK(eh == NULL);
  if (eh != NULL) fprintf(stderr, "%s\n", NYXException_getMessage(eh));
  HContext objects = NYXContext_getByKey(request, "objects", &eh);
  /* The model reports exactly one object, and its confidence is read from index 0. */
  CHECK(NYXContext_getLength(objects, &eh) == 1);
  HContext confidence = NYXContext_getByKey(NYXContext_getByIndex(objects, 0, &eh), "confidence", &eh);
  const double c = NYXContext_getDouble(confidence, &eh);
  /* The double is compared within 1e-6 of 0.6 rather than for equality. */
  CHECK(c > 0.599999 && c < 0.600001);
  NYXContext_destroy(request, &eh);
  NYXProcessingBlock_destroyBlock(block, &eh);
  CHECK(eh == NULL);

  /* A null configuration directory. */
  CHECK(LUMIVEX_OBJ(LumivexService_constructor2)(NULL, 0, NULL, &ex) == NULL);
  CHECK(ex != NULL && LUMIVEX_OBJ(apiException_code)(ex) == 0x3a41b0f0u);
  CHECK_STR(LUMIVEX_OBJ(apiException_what)(ex),
            "basic_string::_M_construct null not valid wrap code: 0x3a41b0f0. sdk version: 3.26.0.");
  LUMIVEX_OBJ(apiObject_destructor)(ex);
}

/* The helpers that need no service, and the template exports' argument
 * checks. */
static void imageHelpersAndTemplateChecks(void) {
  HApiException e = NULL;
  /* Both toggles, on then off, must succeed without any service existing. */
  LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(1, &e);
  CHECK(e == NULL);
  LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(0, &e);
  CHECK(e == NULL);

  int32_t size = 0;
  void* data = NULL;
  void* image = NULL;
  /* A 4 x 2 BGR image at three bytes per pixel gives size 4*2*3 = 24. */
  HInternalImageBuffer buffer = LUMIVEX_OBJ(InternalImageBuffer_constructor)(4, 2, LUMIVEX_FORMAT_BGR, &size, &data,
                                                                             &image, &e);
  CHECK(buffer != NULL && e == NULL && size == 24 && data != NULL && image != NULL);
  LUMIVEX_OBJ(apiObject_destructor)(buffer);
  /* A null image out-pointer makes the constructor return null and set an exception. */
  CHECK(LUMIVEX_OBJ(InternalImageBuffer_constructor)(4, 2, LUMIVEX_FORMAT_BGR, &size, &data, NULL, &e) == NULL);
  CHECK(e != NULL && LUMIVEX_OBJ(apiException_code)(e) == 0xbd0ecf91u);
  LUMIVEX_OBJ(apiObject_destructor)(e);

  /* The NV21 input is 4*4 = 16 luma bytes plus 8 chroma bytes; argb has room for a 2 x 2 result of
     16 bytes plus one guard byte at index 16. */
  unsigned char nv[4 * 4 * 3 / 2];
  unsigned char argb[2 * 2 * 4 + 1];
  memset(nv, 128, sizeof nv);
  memset(argb, 0xee, sizeof argb);
  LUMIVEX_OBJ(RawImage_convertYUV2ARGB)(nv, 4, 4, LUMIVEX_FORMAT_YUV_NV21, 0, -1, -1, -1, -1, 1, argb, &e);
  /* Byte 3 must be 255 and the guard byte must keep 0xee, so the result fills exactly 16 bytes. */
  CHECK(e == NULL && argb[3] == 255 && argb[16] == 0xee);
  /* A null output buffer is refused with an exception. */
  LUMIVEX_OBJ(RawImage_convertYUV2ARGB)(nv, 4, 4, LUMIVEX_FORMAT_YUV_NV21, 0, -1, -1, -1, -1, 1, NULL, &e);
  CHECK(e != NULL && LUMIVEX_OBJ(apiException_code)(e) == 0xc5cbfd82u);
  LUMIVEX_OBJ(apiObject_destructor)(e);

  unsigned char src[16], dst[16];
  memset(src, 1, sizeof src);
  memset(dst, 0xee, sizeof dst);
  /* A destination size of 2*4*2-1 = 15 must leave dst untouched, so dst[0] still holds 0xee. */
  LUMIVEX_OBJ(NYX_convertYUV420_888ToNV21)(src, 4, 2, 4, dst, 2 * 4 * 2 - 1);
  CHECK(dst[0] == 0xee);

  Sink sink;
  memset(&sink, 0, sizeof sink);
  /* A null template with a null write callback yields an exception, and the sink is never written. */
  LUMIVEX_OBJ(Template_getMethodName)(NULL, &sink, NULL, &e);
  CHECK(e != NULL && LUMIVEX_OBJ(apiException_code)(e) == 0x419bd3ebu && sink.calls == 0);
  LUMIVEX_OBJ(apiObject_destructor)(e);
}

/* True when the exception's message ends with the wrap suffix of `wrap`. */
static int endsWithWrap(HApiException e, const char* wrap) {
  char tail[80];
  snprintf(tail, sizeof tail, " wrap code: %s. sdk version: 3.26.0.", wrap);
  /* A null exception is compared as an empty message, which is shorter than tail, so the result is
     0. */
  const char* m = e ? LUMIVEX_OBJ(apiException_what)(e) : "";
  /* Compares the last strlen(tail) characters of the message with tail. */
  return strlen(m) >= strlen(tail) && strcmp(m + strlen(m) - strlen(tail), tail) == 0;
}

/* Takes the exception's code and releases it; 0 without one. */
static uint32_t takeCode(HApiException* e) {
  /* Reads the code before releasing, since the handle is gone after the destructor. */
  uint32_t code = *e ? LUMIVEX_OBJ(apiException_code)(*e) : 0;
  LUMIVEX_OBJ(apiObject_destructor)(*e);
  *e = NULL;
  return code;
}

static int assignCalls = 0;
/* Releases each element it receives and counts the calls; the failed capture below must never
   reach it. */
static void countAssign(void* vector, void** elements, uint32_t count) {
  (void)vector;
  for (uint32_t i = 0; i < count; ++i) LUMIVEX_OBJ(apiObject_destructor)(elements[i]);
  ++assignCalls;
}

static int floatsDelivered = 0;
/* Keeps only the count of floats delivered. */
static void takeFloats(void* vector, const float* data, uint64_t count) {
  (void)vector;
  (void)data;
  floatsDelivered = (int)count;
}

/* Dynamic template indexes, a manual capturer, its samples and a camera
 * calibrator, made by one service. */
static void serviceObjectFamilies(const char* temp) {
  char conf[900], ini[1024];
  snprintf(conf, sizeof conf, "%s/objects_conf", temp);
  mkdir(conf, 0755);
  HApiException e = NULL;
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)(conf, 0, NULL, &e);
  CHECK(service != NULL && e == NULL);
  if (service == NULL) return;

  ErrorHandler* eh = NULL;
  HContext config = NYXContext_create(&eh);
  /* The empty config is filled in by the call: afterwards it holds three entries, among them
     capacity 100 and modification "1000". */
  HDynamicTemplateIndex index = LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, config, &e);
  CHECK(index != NULL && e == NULL);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)(index);
  CHECK(NYXContext_getLength(config, &eh) == 3);
  CHECK(NYXContext_getLong(NYXContext_getByKey(config, "capacity", &eh), &eh) == 100);
  CHECK_STR(NYXContext_getStr(NYXContext_getByKey(config, "modification", &eh), &eh), "1000");
  /* A capacity of -1 makes the next creation fail. */
  NYXContext_putLong(NYXContext_getOrInsertByKey(config, "capacity", &eh), -1, &eh);
  CHECK(LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, config, &e) == NULL);
  CHECK(endsWithWrap(e, "0xdcf87638"));
  takeCode(&e);
  NYXContext_destroy(config, &eh);
  CHECK(eh == NULL);

  snprintf(ini, sizeof ini, "%s/manual.ini", conf);
  FILE* f = fopen(ini, "w");
  CHECK(f != NULL);
  if (f == NULL) return;
  /* The same minimal manual capturer configuration the C++ capturer tests use. */
  fputs("%YAML:1.0\ncapturer_impl_name: \"manual_capturer\"\nDONOTHING: 1\n", f);
  fclose(f);
  HCapturer capturer = LUMIVEX_OBJ(LumivexService_createCapturerE)(service, ini, 0, NULL, NULL, &e);
  CHECK(capturer != NULL && e == NULL);
  HCameraCalibrator calibrator = LUMIVEX_OBJ(LumivexService_createCameraCalibrator)(service, &e);
  CHECK(calibrator != NULL && e == NULL);
  /* The service is released before the capturer and calibrator are used. */
  LUMIVEX_OBJ(apiObject_destructor)(service);
  if (capturer == NULL || calibrator == NULL) return;

  unsigned char* bgr = calloc(320 * 240 * 3, 1);
  int vector = 0;
  /* Automatic capture on this capturer fails before handing anything over, so countAssign is never
     called. */
  LUMIVEX_OBJ(Capturer_capture_raw_image)(capturer, bgr, 320, 240, LUMIVEX_FORMAT_BGR, &vector, countAssign, &e);
  CHECK(e != NULL && LUMIVEX_OBJ(apiException_code)(e) == 0x7578920au && assignCalls == 0);
  CHECK(endsWithWrap(e, "0x0079b9e5"));
  takeCode(&e);
  const float points[6] = {140, 100, 0, 180, 100, 0};
  /* A count of 0 is refused with an exception and no sample. */
  CHECK(LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector)(capturer, bgr, 320, 240, LUMIVEX_FORMAT_BGR,
                                                                     points, 0, &e) == NULL);
  CHECK(takeCode(&e) == 0x6786bebcu);
  /* This capturer reports type 0. */
  CHECK(LUMIVEX_OBJ(Capturer_getType)(capturer, &e) == 0 && e == NULL);

  /* Eye points (140,100) and (180,100) on the 320 x 240 image. */
  HRawSample sample = LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points)(
      capturer, bgr, 320, 240, LUMIVEX_FORMAT_BGR, 140, 100, 180, 100, &e);
  CHECK(sample != NULL && e == NULL);
  unsigned char* gray = calloc(320 * 240, 1);
  HRawSample graySample = LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector_with_crop)(
      capturer, gray, 320, 240, LUMIVEX_FORMAT_GRAY, 0, -1, -1, -1, -1, points, 2, &e);
  CHECK(graySample != NULL && e == NULL);
  free(bgr);
  free(gray);
  if (sample != NULL && graySample != NULL) {
    int32_t x = 0, y = 0, w = 0, h = 0;
    LUMIVEX_OBJ(RawSample_getRectangle)(sample, &x, &y, &w, &h, &e);
    /* The rectangle found from those eyes starts at (100,40) and is a square at least 120 wide. */
    CHECK(e == NULL && x == 100 && y == 40 && w == h && w >= 120);
    LUMIVEX_OBJ(RawSample_getLandmarks)(sample, NULL, takeFloats, &e);
    /* Six floats are two points of three values each. */
    CHECK(e == NULL && floatsDelivered == 6);
    /* A null float callback is refused. */
    LUMIVEX_OBJ(RawSample_getLandmarks)(sample, NULL, NULL, &e);
    CHECK(takeCode(&e) == 0x3e4f1a27u);
    /* A non-null marker value is never dereferenced; the check only shows the call leaves the
       out-parameter unwritten. */
    HApiException untouched = (HApiException)1;
    LUMIVEX_OBJ(RawSample_getFaceVisibilityScore)(sample, &untouched);
    CHECK(untouched == (HApiException)1);

    Sink sink;
    memset(&sink, 0, sizeof sink);
    w = h = 0;
    LUMIVEX_OBJ(RawSample_cutFaceImage)(sample, &sink, sinkWrite, &w, &h, 0, 3, 0, &e);
    /* The cut fails yet still reports a positive width and height, with nothing written to the
       sink. */
    CHECK(takeCode(&e) == 0x95857e9au && w > 0 && h > 0 && sink.calls == 0);
    LUMIVEX_OBJ(RawSample_cutFaceImage)(graySample, &sink, sinkWrite, &w, &h, 0, 3, 0, &e);
    /* The gray sample is refused with a different code. */
    CHECK(takeCode(&e) == 0x89a01794u);

    HContext described = LUMIVEX_OBJ(RawSample_toContext)(sample, &e);
    CHECK(described != NULL && e == NULL && NYXContext_contains(described, "bbox", &eh));
    NYXContext_destroy(described, &eh);
    CHECK(eh == NULL);
    /* Downscaling returns a new object that needs its own destructor call. */
    HRawSample smaller = LUMIVEX_OBJ(RawSample_downscaleToPreferredSize)(sample, &e);
    CHECK(smaller != NULL && e == NULL);
    LUMIVEX_OBJ(apiObject_destructor)(smaller);
  }
  /* Released outside the if block, so they are released whether or not both captures succeeded. */
  LUMIVEX_OBJ(apiObject_destructor)(sample);
  LUMIVEX_OBJ(apiObject_destructor)(graySample);
  LUMIVEX_OBJ(apiObject_destructor)(capturer);

  /* 2 * 54 floats; 54 = 9 * 6, the two counts passed to initCalibration below. */
  float pattern[2 * 54];
  /* Asking for a tip before initCalibration returns 0 with an exception. */
  CHECK(LUMIVEX_OBJ(CameraCalibrator_getTip)(calibrator, pattern, &e) == 0);
  CHECK(endsWithWrap(e, "0xf3be4705"));
  CHECK(takeCode(&e) == 0xacff41b7u);
  LUMIVEX_OBJ(CameraCalibrator_initCalibration)(calibrator, 640, 480, 0, 9, 6, 0, 0, 0, 0, &e);
  CHECK(e == NULL);
  LUMIVEX_OBJ(apiObject_destructor)(calibrator);
}

int main(int argc, char** argv) {
  /* Needs the distribution directory, a temporary directory and the library path. */
  if (argc != 4) {
    fprintf(stderr, "usage: %s DISTRIBUTION TEMP_DIR LIBRARY\n", argv[0]);
    return 2;
  }
  /* The checks that need no service run before those that build one. */
  versionAndSymbolVersion();
  contextTemplateRoundTrip();
  imageHelpersAndTemplateChecks();
  serviceBuildsAndRunsAFaceDetector(argv[1], argv[2], argv[3]);
  serviceObjectFamilies(argv[2]);
  /* Any failed CHECK makes the exit status 1. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("object interface C checks passed\n");
  return 0;
}
