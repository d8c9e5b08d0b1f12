/* Creates a Context from JSON text, reads a value back and destroys it. */
#include <lumivex/nyx_context.h>
#include <lumivex/version.h>

#include <stdio.h>
#include <stdlib.h>

/* Returns 1 after printing and freeing the exception when eh is set, and 0 otherwise, so each call
   site can stop on failure in one line. */
static int failed(ErrorHandler* eh, const char* what) {
  if (!eh) return 0;
  fprintf(stderr, "%s: %s (code %u)\n", what, NYXException_getMessage(eh),
          (unsigned)NYXException_getErrorCode(eh));
  NYXException_deleteException(eh);
  return 1;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "consumer.json";
  FILE* f = fopen(path, "w");
  if (!f) { perror(path); return 1; }
  /* The value 42 written here is the one read back and checked in the exit status. */
  fputs("{\"unit_type\": \"FACE_DETECTOR\", \"confidence_threshold\": 0.5, \"count\": 42}", f);
  fclose(f);

  ErrorHandler* eh = NULL;
  HContext ctx = NYXContext_createFromJsonFile(path, &eh);
  if (failed(eh, "createFromJsonFile")) return 1;
  HContext count = NYXContext_getByKey(ctx, "count", &eh);
  if (failed(eh, "getByKey")) return 1;
  int64_t value = NYXContext_getLong(count, &eh);
  if (failed(eh, "getLong")) return 1;
  char* json = NYXContext_serializeToJson(ctx, &eh);
  if (failed(eh, "serializeToJson")) return 1;
  printf("lumivex %s: count = %lld, %s\n", LUMIVEX_SDK_VERSION, (long long)value, json);
  /* The serialized text comes from the library and is released with nyxFreeStr. */
  nyxFreeStr(json);
  NYXContext_destroy(ctx, &eh);
  if (failed(eh, "destroy")) return 1;
  /* Exits with 0 only when the value read back equals the 42 written above. */
  return value == 42 ? 0 : 1;
}
