/* Defaults of the sanitizers for every test program: suppressions for the
 * third-party runtimes the tests load, which are not built with the
 * sanitizers. Linked as an object into each test program, so that even a
 * program using nothing else of the test support carries it. */

/* GCC names the sanitizers by macros, clang by __has_feature. */
#if defined(__SANITIZE_ADDRESS__)
#define LUMIVEX_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define LUMIVEX_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMIVEX_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define LUMIVEX_THREAD_SANITIZER 1
#endif
#endif

#if defined(LUMIVEX_ADDRESS_SANITIZER)
/* The ONNX Runtime library keeps a few bytes of its own unreleased at exit,
 * TensorFlow Lite's NNAPI plugin allocates in a static initialiser that is
 * never freed, and the C library's resolver keeps per-thread state that ONNX
 * Runtime's start-up lookups create: the leak checker is told to look away
 * from those only. */
__attribute__((visibility("default"))) const char* __lsan_default_suppressions(void) {
  return "leak:libonnxruntime\nleak:libtensorflow-lite\nleak:__res_context_send\n";
}
#endif

#if defined(LUMIVEX_THREAD_SANITIZER)
/* The ONNX Runtime library is not instrumented: the thread checker cannot see
 * how its worker threads hand results back, so accesses that meet its
 * threads are not reported. */
__attribute__((visibility("default"))) const char* __tsan_default_suppressions(void) {
  return "race:libonnxruntime\n";
}
#endif

/* Keeps the translation unit non-empty when no sanitizer is on. */
int lumivex_sanitizer_defaults_unused;
