/* The Context C interface used from C through the public headers only. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"

#include "c_checks.h"

/* Frees the handle and resets the slot to NULL, so a later check of eh == NULL reflects only the
   calls made after this point. */
static void drop(ErrorHandler** eh) {
  NYXException_deleteException(*eh);
  *eh = NULL;
}

static void typeMismatchAndHandleReplacement(void) {
  ErrorHandler* eh = NULL;
  /* Each call takes the address of an error slot. A failing call stores a new handle there, and a
     succeeding call leaves NULL, as the checks below show. */
  HContext ctx = NYXContext_create(&eh);
  CHECK(ctx != NULL && eh == NULL);
  NYXContext_putStr(ctx, "text", &eh);
  CHECK(eh == NULL);
  /* The Context holds a string, so asking for a long fails. The getter returns 0 next to the error
     rather than converting the text. */
  CHECK(NYXContext_getLong(ctx, &eh) == 0);
  CHECK(eh != NULL);
  /* The double getter below reports a different code for the same mismatch, so each getter carries
     its own code in the message. */
  CHECK(NYXException_getErrorCode(eh) == 0x2353ead7u);
  CHECK_STR(NYXException_getMessage(eh),
            "Context type mismatch: l was requested wrap code: 0x2353ead7. sdk version: 3.26.0.");

  /* A failing call replaces the handle left in the variable. */
  ErrorHandler* old = eh;
  CHECK(NYXContext_getDouble(ctx, &eh) == 0.0);
  CHECK(eh != NULL && eh != old);
  CHECK(NYXException_getErrorCode(eh) == 0xd4fbd56cu);
  CHECK(NYXException_getErrorCode(old) == 0x2353ead7u);
  NYXException_deleteException(old);
  /* A succeeding call leaves null. */
  old = eh;
  /* Success resets the slot to NULL but does not release the handle it held, so old still has to
     be freed by the test. */
  CHECK_STR(NYXContext_getStr(ctx, &eh), "text");
  CHECK(eh == NULL);
  NYXException_deleteException(old);

  NYXContext_destroy(ctx, &eh);
  CHECK(eh == NULL);
}

static void strLimitAndKeys(void) {
  ErrorHandler* eh = NULL;
  HContext ctx = NYXContext_create(&eh);
  /* 65536 bytes are allocated and 65535 filled. With the terminator at index 65534 the string has
     65534 characters, which the put accepts. */
  char* text = malloc(65536);
  memset(text, 'a', 65535);
  text[65534] = '\0';
  NYXContext_putStr(ctx, text, &eh);
  CHECK(eh == NULL);
  CHECK(NYXContext_getStrSize(ctx, &eh) == 65534u);
  /* Moving the terminator one byte later gives 65535 characters, one past what was accepted, so
     this put is refused. */
  text[65534] = 'a';
  text[65535] = '\0';
  NYXContext_putStr(ctx, text, &eh);
  CHECK(eh != NULL);
  CHECK_STR(NYXException_getMessage(eh),
            "arg is not null terminated c-string or longer then MAX_STR_SIZE wrap code: "
            "0xaa600d43. sdk version: 3.26.0.");
  drop(&eh);
  /* The refused put left the stored string untouched, and its size is still 65534. */
  CHECK(NYXContext_getStrSize(ctx, &eh) == 65534u);
  free(text);

  /* Clearing first drops the long string, so the Context can take keyed children. */
  NYXContext_clear(ctx, &eh);
  NYXContext_putLong(NYXContext_getOrInsertByKey(ctx, "b", &eh), 2, &eh);
  NYXContext_putBool(NYXContext_getOrInsertByKey(ctx, "a", &eh), true, &eh);
  CHECK(eh == NULL);
  uint64_t size = NYXContext_getLength(ctx, &eh);
  CHECK(size == 2);
  /* The caller passes the count it expects. "a" comes back first though it was inserted second, so
     keys are ordered, not kept in insertion order. Each string and the array are released with
     NYXContext_freePtr. */
  char** keys = NYXContext_getKeys(ctx, size, &eh);
  CHECK(keys != NULL);
  if (keys) {
    CHECK_STR(keys[0], "a");
    CHECK_STR(keys[1], "b");
    NYXContext_freePtr(keys[0]);
    NYXContext_freePtr(keys[1]);
    NYXContext_freePtr(keys);
  }
  /* Asking for one key more than the Context has (3 against 2) gives NULL and an error instead of
     a short array. */
  CHECK(NYXContext_getKeys(ctx, size + 1, &eh) == NULL);
  CHECK(eh != NULL);
  CHECK_STR(NYXException_getMessage(eh),
            "length exceeds current size wrap code: 0xd48f61aa. sdk version: 3.26.0.");
  drop(&eh);

  /* The JSON keeps the same key order as getKeys. It is released with nyxFreeStr, not
     NYXContext_freePtr. */
  char* json = NYXContext_serializeToJson(ctx, &eh);
  CHECK_STR(json, "{\"a\":true,\"b\":2}");
  nyxFreeStr(json);
  NYXContext_destroy(ctx, &eh);
}

static void dataPointers(void) {
  ErrorHandler* eh = NULL;
  HContext ctx = NYXContext_create(&eh);
  unsigned char* mine = malloc(4);
  memcpy(mine, "\x01\x02\x03\x04", 4);
  /* With size 0 the Context stores and returns the caller's own pointer and does not take
     ownership, so destroying it leaves the bytes readable. */
  CHECK(NYXContext_putDataPtr(ctx, mine, 0, &eh) == mine);
  CHECK(NYXContext_isDataPtr(ctx, &eh));
  CHECK(NYXContext_getDataPtr(ctx, &eh) == mine);
  NYXContext_destroy(ctx, &eh); /* leaves the caller's memory alone */
  CHECK(eh == NULL);
  CHECK(mine[3] == 4);

  ctx = NYXContext_create(&eh);
  /* A nonzero size makes the Context copy the bytes into its own buffer and return that buffer, so
     the caller's memory can be freed at once. */
  unsigned char* copy = NYXContext_putDataPtr(ctx, mine, 4, &eh);
  CHECK(copy != NULL && copy != mine);
  free(mine); /* the Context holds its own bytes */
  CHECK(NYXContext_getDataPtr(ctx, &eh) == copy);
  CHECK(memcmp(copy, "\x01\x02\x03\x04", 4) == 0);
  NYXContext_destroy(ctx, &eh);
  CHECK(eh == NULL);
}

static void jsonFiles(const char* dir) {
  ErrorHandler* eh = NULL;
  char path[4096];
  /* snprintf truncates an over-long folder name instead of overflowing path. */
  snprintf(path, sizeof path, "%s/c_roundtrip.json", dir);
  HContext ctx = NYXContext_create(&eh);
  NYXContext_putStr(NYXContext_getOrInsertByKey(ctx, "s", &eh), "v", &eh);
  NYXContext_putDouble(NYXContext_getOrInsertByKey(ctx, "d", &eh), 1.5, &eh);
  NYXContext_saveToJsonFile(ctx, path, &eh);
  CHECK(eh == NULL);

  FILE* f = fopen(path, "rb");
  char content[256] = {0};
  /* At most 255 bytes are read, so the zeroed last byte always terminates content. If the file
     could not be opened, content stays empty and the check below fails. */
  size_t n = f ? fread(content, 1, sizeof content - 1, f) : 0;
  if (f) fclose(f);
  CHECK_STR(content, "{\"d\":1.5,\"s\":\"v\"}");
  CHECK(n == strlen("{\"d\":1.5,\"s\":\"v\"}"));

  HContext back = NYXContext_createFromJsonFile(path, &eh);
  CHECK(back != NULL && eh == NULL);
  /* A true compare shows the saved file loads back to a value equal to the one that wrote it. */
  CHECK(NYXContext_compare(back, ctx, &eh));
  NYXContext_destroy(back, &eh);

  char missing[4096];
  char expected[8192];
  /* The file sits under a folder that does not exist, so both loading and saving must fail to open
     it. */
  snprintf(missing, sizeof missing, "%s/missing_dir/x.json", dir);
  CHECK(NYXContext_createFromJsonFile(missing, &eh) == NULL);
  CHECK(eh != NULL);
  /* The message carries two codes: the one from getErrorCode as its wrap code, and an inner one
     from the failed assertion. */
  CHECK(NYXException_getErrorCode(eh) == 0x5470a78eu);
  snprintf(expected, sizeof expected,
           "Assertion 'json_file.is_open()' failed (cant open %s ), error code: 0x5e6f5bbb. wrap "
           "code: 0x5470a78e. sdk version: 3.26.0.",
           missing);
  CHECK_STR(NYXException_getMessage(eh), expected);
  drop(&eh);
  /* Saving to the same unreachable path fails with the same wrap code. Only the fixed part of the
     message is checked. */
  NYXContext_saveToJsonFile(ctx, missing, &eh);
  CHECK(eh != NULL);
  CHECK(NYXException_getErrorCode(eh) == 0x5470a78eu);
  CHECK(strstr(NYXException_getMessage(eh), "(cant open ") != NULL);
  drop(&eh);
  NYXContext_destroy(ctx, &eh);
}

/* Every function given a NULL handle reports a coded error and goes on. */
#define NULL_HANDLE(call, code)                                                        \
  do {                                                                                 \
    ErrorHandler* eh = NULL;                                                           \
    (void)(call);                                                                      \
    CHECK(eh != NULL && strstr(NYXException_getMessage(eh), code) != NULL);            \
    if (eh == NULL) fprintf(stderr, "  no error from: %s\n", #call);                  \
    drop(&eh);                                                                         \
  } while (0)

static void nullHandles(void) {
  ErrorHandler* keep = NULL;
  HContext ok = NYXContext_create(&keep);
  int32_t bytes = 7;
  const char* c = "0x7c3e91a5";
  /* c is the code every Context function puts in its message when its handle is NULL. Calls with
     no result are wrapped as (call, 0) so the macro can evaluate them. */
  NULL_HANDLE(NYXContext_serializeToJson(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getByKey(NULL, "k", &eh), c);
  NULL_HANDLE(NYXContext_getOrInsertByKey(NULL, "k", &eh), c);
  NULL_HANDLE(NYXContext_getByIndex(NULL, 0, &eh), c);
  NULL_HANDLE(NYXContext_contains(NULL, "k", &eh), c);
  NULL_HANDLE((NYXContext_erase(NULL, "k", &eh), 0), c);
  NULL_HANDLE((NYXContext_pushBack(NULL, ok, true, &eh), 0), c);
  NULL_HANDLE((NYXContext_pushBack(ok, NULL, false, &eh), 0), c);
  NULL_HANDLE((NYXContext_clear(NULL, &eh), 0), c);
  NULL_HANDLE((NYXContext_reserve(NULL, 4, &eh), 0), c);
  NULL_HANDLE(NYXContext_empty(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getLength(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getKeys(NULL, 0, &eh), c);
  NULL_HANDLE(NYXContext_compare(NULL, ok, &eh), c);
  NULL_HANDLE(NYXContext_compare(ok, NULL, &eh), c);
  NULL_HANDLE((NYXContext_copy(NULL, ok, &eh), 0), c);
  NULL_HANDLE((NYXContext_copy(ok, NULL, &eh), 0), c);
  NULL_HANDLE(NYXContext_clone(NULL, &eh), c);
  NULL_HANDLE((NYXContext_putStr(NULL, "s", &eh), 0), c);
  NULL_HANDLE((NYXContext_putLong(NULL, 1, &eh), 0), c);
  NULL_HANDLE((NYXContext_putDouble(NULL, 1.0, &eh), 0), c);
  NULL_HANDLE((NYXContext_putBool(NULL, true, &eh), 0), c);
  NULL_HANDLE((NYXContext_putDynamicTemplateIndex(NULL, NULL, &eh), 0), c);
  /* Here the check looks for the text naming the template handle, not the shared code c. */
  NULL_HANDLE((NYXContext_putContextTemplate(NULL, NULL, &eh), 0), "null ContextTemplate handle");
  NULL_HANDLE(NYXContext_allocDataPtr(NULL, 4, &eh), c);
  NULL_HANDLE(NYXContext_putDataPtr(NULL, &bytes, 4, &eh), c);
  NULL_HANDLE(NYXContext_putConstDataPtr(NULL, &bytes, 4, &eh), c);
  NULL_HANDLE(NYXContext_isNone(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isArray(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isObject(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isBool(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isLong(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isUnsignedLong(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isDouble(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isString(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isDataPtr(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isDynamicTemplateIndex(NULL, &eh), c);
  NULL_HANDLE(NYXContext_isContextTemplate(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getStr(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getStrSize(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getLong(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getUnsignedLong(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getDouble(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getBool(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getDynamicTemplateIndex(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getDataPtr(NULL, &eh), c);
  NULL_HANDLE(NYXContext_getContextTemplate(NULL, &eh), c);
  NULL_HANDLE((NYXContext_saveToJsonFile(NULL, "unused.json", &eh), 0), c);
  /* The processing block reports its own code, not the Context one. */
  NULL_HANDLE((NYXProcessingBlock_processContext(NULL, ok, &eh), 0), "0x7c3e91a6");
  /* The chain of the report: a missing key gives NULL, which is then refused. */
  NULL_HANDLE(NYXContext_getLong(NYXContext_getByKey(ok, "missing", &keep), &eh), c);
  drop(&keep);
  NYXContext_destroy(ok, &keep);
  CHECK(keep == NULL);
}

/* Only the handles the creating functions gave out are released. */
static void destroyOnlyOwnedHandles(void) {
  ErrorHandler* eh = NULL;
  HContext root = NYXContext_create(&eh);
  /* The child handle points into root and is not owned by the caller. */
  HContext child = NYXContext_getOrInsertByKey(root, "child", &eh);
  NYXContext_putLong(child, 5, &eh);
  /* Destroying a borrowed handle is refused with a coded error. The child's value stays in place,
     as reading 5 back through root shows. */
  NYXContext_destroy(child, &eh);
  CHECK(eh != NULL && NYXException_getErrorCode(eh) == 0x2dc17586u);
  CHECK(eh != NULL && strstr(NYXException_getMessage(eh), "0x6d2f8a13") != NULL);
  drop(&eh);
  CHECK(NYXContext_getLong(NYXContext_getByKey(root, "child", &eh), &eh) == 5);
  /* clone gives a separately owned handle that outlives the destruction of root. */
  HContext copy = NYXContext_clone(root, &eh);
  NYXContext_destroy(root, &eh);
  CHECK(eh == NULL);
  /* A second release of the same handle is refused, not performed. */
  NYXContext_destroy(root, &eh);
  /* The second release gives the same inner code as releasing a borrowed handle. */
  CHECK(eh != NULL && strstr(NYXException_getMessage(eh), "0x6d2f8a13") != NULL);
  drop(&eh);
  NYXContext_destroy(copy, &eh);
  CHECK(eh == NULL);
  /* Unlike processContext, destroying a NULL block is not an error. */
  NYXProcessingBlock_destroyBlock(NULL, &eh);
  CHECK(eh == NULL);
}

int main(int argc, char** argv) {
  /* The folder is only needed by jsonFiles. A usage error returns 2, which keeps it apart from the
     status 1 for failed checks. */
  if (argc < 2) {
    fprintf(stderr, "usage: %s <temporary folder>\n", argv[0]);
    return 2;
  }
  typeMismatchAndHandleReplacement();
  strLimitAndKeys();
  dataPointers();
  jsonFiles(argv[1]);
  nullHandles();
  destroyOnlyOwnedHandles();
  /* The release functions accept null. */
  nyxFreeStr(NULL);
  /* These release functions take no error slot, so the only thing checked is that they return. */
  NYXException_deleteException(NULL);
  NYXProcessingBlock_destroy(NULL);
  /* The exit status is 1 when any check failed and 0 otherwise. */
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  else printf("all checks passed\n");
  return failures ? 1 : 0;
}
