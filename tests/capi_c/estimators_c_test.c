/* The estimator exports used from C through the public headers only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lumivex/api_object.h"
#include "lumivex/capturer.h"
#include "lumivex/estimators.h"
#include "lumivex/image_helpers.h"
#include "lumivex/lumivex_service.h"
#include "lumivex/raw_sample.h"

#include "c_checks.h"

/* Whether the exception's message ends with the wrap code's suffix. */
static int endsWithWrap(HApiException e, const char* wrap) {
  /* 80 bytes hold the fixed tail together with the wrap-code text passed in. */
  char tail[80];
  snprintf(tail, sizeof tail, " wrap code: %s. sdk version: 3.26.0.", wrap);
  /* With no exception the message reads as empty, which is shorter than the tail, so the check
     fails. */
  const char* m = e ? LUMIVEX_OBJ(apiException_what)(e) : "";
  /* Compares only the last `strlen(tail)` bytes; a message shorter than the tail fails before any
     read before its start. */
  return strlen(m) >= strlen(tail) && strcmp(m + strlen(m) - strlen(tail), tail) == 0;
}

/* Takes the exception's code and releases it; 0 without one. */
static uint32_t takeCode(HApiException* e) {
  uint32_t code = *e ? LUMIVEX_OBJ(apiException_code)(*e) : 0;
  /* `*e` is set to NULL afterwards, so the same variable can take the next call's exception. */
  LUMIVEX_OBJ(apiObject_destructor)(*e);
  *e = NULL;
  return code;
}

/* Returns 1 once the file was opened and the text written, and 0 when the file cannot be opened. */
static int writeText(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  fputs(text, f);
  fclose(f);
  return 1;
}

/* Looks up each estimator export under the library's symbol prefix at version CODEABI_1.0 through
   `dlvsym` on the default search order; each miss is printed and counted as a failure. */
static void symbolVersions(void) {
  static const char* const names[] = {
      "AgeGenderEstimator_estimateAgeGender",        "EmotionsEstimator_estimateEmotions",
      "QualityEstimator_estimateQuality",            "FaceQualityEstimator_estimateQuality",
      "LivenessEstimator_addSample",                 "LivenessEstimator_estimateLiveness",
      "DepthLivenessEstimator_estimateLiveness",     "IRLivenessEstimator_estimateLiveness",
      "Liveness2DEstimator_estimateLiveness",        "FaceAttributesEstimator_getTaskName",
      "FaceAttributesEstimator_estimateMaskedFace",  "FaceAttributesEstimator_estimateEyesOpenness"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    char symbol[160];
    snprintf(symbol, sizeof symbol, "__9c1e7b2a5d3f40e6b8a1c7d2e4f60a93_lumivex_v3_%s", names[i]);
    if (dlvsym(RTLD_DEFAULT, symbol, "CODEABI_1.0") == NULL) {
      fprintf(stderr, "no %s at CODEABI_1.0\n", names[i]);
      ++failures;
    }
  }
}

/* A face sample made by the manual capturer from a textured image: frontal,
 * without a track id. */
static HRawSample manualSample(HLumivexService service, const char* conf) {
  char ini[1100];
  snprintf(ini, sizeof ini, "%s/manual.ini", conf);
  /* The configuration selects the manual capturer. */
  CHECK(writeText(ini, "%YAML:1.0\ncapturer_impl_name: \"manual_capturer\"\nDONOTHING: 1\n"));
  HApiException e = NULL;
  HCapturer capturer = LUMIVEX_OBJ(LumivexService_createCapturerE)(service, ini, 0, NULL, NULL, &e);
  CHECK(capturer != NULL && e == NULL);
  if (capturer == NULL) {
    if (e) fprintf(stderr, "%s\n", LUMIVEX_OBJ(apiException_what)(e));
    takeCode(&e);
    return NULL;
  }
  unsigned char* bgr = malloc(320 * 240 * 3);
  /* Fills the 320 x 240 BGR frame with a pattern that varies along each row and, through i / 960
     (960 bytes per row), from row to row, so the image is not flat. */
  for (int i = 0; i < 320 * 240 * 3; ++i) bgr[i] = (unsigned char)((i * 37 + (i / 960) * 11) & 0xff);
  HRawSample sample = LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points)(
      capturer, bgr, 320, 240, LUMIVEX_FORMAT_BGR, 140, 100, 180, 100, &e);
  CHECK(sample != NULL && e == NULL);
  free(bgr);
  LUMIVEX_OBJ(apiObject_destructor)(capturer);
  return sample;
}

static void trackedFaceLiveness(HLumivexService service, HRawSample sample) {
  HApiException e = NULL;
  void* liveness = LUMIVEX_OBJ(LumivexService_createLivenessEstimator)(service, &e);
  CHECK(liveness != NULL && e == NULL);
  if (liveness == NULL) return;

  /* Before any sample, the verdict is 0 with no exception. */
  CHECK(LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(liveness, &e) == 0 && e == NULL);
  /* The manual capturer's samples carry no track id. */
  LUMIVEX_OBJ(LivenessEstimator_addSample)(liveness, sample, &e);
  CHECK(endsWithWrap(e, "0x9964e6fc"));
  CHECK(takeCode(&e) == 0xc6c05598u);
  /* A handle of another kind as the sample. */
  LUMIVEX_OBJ(LivenessEstimator_addSample)(liveness, liveness, &e);
  /* The estimator's own handle, given as the sample, is refused with the other-kind code. */
  CHECK(takeCode(&e) == 0x6001ae69u);
  /* No exception argument: zero result, nothing else. */
  LUMIVEX_OBJ(LivenessEstimator_addSample)(liveness, sample, NULL);
  CHECK(LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(liveness, NULL) == 0);
  /* The refused and silent calls left no verdict behind: still 0 with no exception. */
  CHECK(LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(liveness, &e) == 0 && e == NULL);
  LUMIVEX_OBJ(apiObject_destructor)(liveness);
}

/* The quality estimator built from a grade table: exactly four integers. */
static void qualityGrades(HLumivexService service, HRawSample sample, const char* root) {
  char path[1024], ini[1024];
  snprintf(path, sizeof path, "%s/share", root);
  /* The `mkdir` results are ignored, so directories that already exist are reused. */
  mkdir(path, 0755);
  snprintf(path, sizeof path, "%s/share/q", root);
  mkdir(path, 0755);
  snprintf(path, sizeof path, "%s/share/q/Train.txt", root);
  FILE* f = fopen(path, "w");
  CHECK(f != NULL);
  if (f == NULL) return;
  for (int k = 1; k <= 5; ++k)
    for (int i = 0; i < 20; ++i) fprintf(f, "%f %d %d %d\n", 0.1 * k + 0.001 * i, 40 * k + i % 3, 5 * k + i % 2, k);
  fclose(f);
  snprintf(ini, sizeof ini, "%s/conf/q/q.yml", root);
  CHECK(writeText(ini, "%YAML:1.0\n---\nquality_impl_name: the_one\nquality_dir: share/q\n"));

  HApiException e = NULL;
  void* quality = LUMIVEX_OBJ(LumivexService_createQualityEstimator)(service, ini, &e);
  CHECK(quality != NULL && e == NULL);
  if (quality == NULL) {
    if (e) fprintf(stderr, "%s\n", LUMIVEX_OBJ(apiException_what)(e));
    takeCode(&e);
    return;
  }
  /* Only the first four are outputs; the sentinels -77 and -78 detect a write past `grades[3]`. */
  int32_t grades[6] = {-1, -1, -1, -1, -77, -78};
  LUMIVEX_OBJ(QualityEstimator_estimateQuality)(quality, sample, &grades[0], &grades[1], &grades[2], &grades[3], &e);
  CHECK(e == NULL);
  /* Each of the four outputs must have been written over its -1. */
  for (int i = 0; i < 4; ++i) CHECK(grades[i] != -1);
  CHECK(grades[4] == -77 && grades[5] == -78);
  /* A handle of another kind as the sample. */
  LUMIVEX_OBJ(QualityEstimator_estimateQuality)(quality, quality, &grades[0], &grades[1], &grades[2], &grades[3], &e);
  CHECK(endsWithWrap(e, "0x72f64e15"));
  CHECK(takeCode(&e) == 0x6001ae69u);
  LUMIVEX_OBJ(apiObject_destructor)(quality);
}

int main(int argc, char** argv) {
  /* Takes exactly one argument, the temporary directory, and exits with 2 on misuse. */
  if (argc != 2) {
    fprintf(stderr, "usage: %s TEMP_DIR\n", argv[0]);
    return 2;
  }
  symbolVersions();

  /* `root` is kept shorter than `conf`, so the suffixes appended to it fit. */
  char root[900], conf[1024];
  snprintf(root, sizeof root, "%s/estimators_c", argv[1]);
  mkdir(root, 0755);
  snprintf(conf, sizeof conf, "%s/conf", root);
  mkdir(conf, 0755);
  /* `conf` ends as `root/conf/q`, the directory that holds both `manual.ini` and `q.yml`. */
  snprintf(conf, sizeof conf, "%s/conf/q", root);
  mkdir(conf, 0755);
  HApiException e = NULL;
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)(conf, 0, NULL, &e);
  CHECK(service != NULL && e == NULL);
  if (service != NULL) {
    HRawSample sample = manualSample(service, conf);
    /* The estimator checks run only when a sample was made; the releases below run either way. */
    if (sample != NULL) {
      trackedFaceLiveness(service, sample);
      qualityGrades(service, sample, root);
    }
    LUMIVEX_OBJ(apiObject_destructor)(sample);
    LUMIVEX_OBJ(apiObject_destructor)(service);
  }
  /* Every failed `CHECK`, and every missing symbol version, turns into exit status 1 here. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("estimator C checks passed\n");
  return 0;
}
