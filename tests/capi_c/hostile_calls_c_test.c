/* Hostile calls through the public headers: every exported function of both C
 * interfaces is called with
 *   (a) NULL in each handle argument,
 *   (b) a live handle of every other kind in each handle argument (and in
 *       each element of a handle array),
 *   (c) NULL in each secondary pointer (a secondary handle, an array, a text,
 *       an output) with a live first handle where one can be made,
 *   (d) a NULL exception argument with a NULL handle,
 * each call in a forked child. No call may crash; a call with an exception
 * argument must return its failure value (zero, NULL, 0.0, false; NULL or ""
 * for a text; -1 where a function documents it) and leave a coded error there; one without returns its zero value; the foreign object
 * of (b) must be unchanged afterwards (its observable state is compared in the
 * child before and after the call).
 *
 * The children are forked from a process that has no thread besides its own
 * (a child of a process with more threads may find a lock held for ever by a
 * thread it does not have): the program refuses to sweep when making the
 * handles left another thread running. Each child has a deadline; one that
 * has not ended by then is killed and its call reported as failed, so a call
 * that never returns is a named failure rather than a hung test.
 *
 * usage: test_hostile_calls_c DISTRIBUTION TEMP_DIR LIBRARY [FUNCTION_PREFIX]
 * environment:
 *   LUMIVEX_SWEEP_DEADLINE  seconds a child may take (default 60)
 *   LUMIVEX_SWEEP_HANG      a function whose children block for ever instead
 *                           of calling it (the test of the deadline)
 * Prints one line per failed call ("FAIL <function> [<case>]: <what>") and a
 * summary; exits non-zero when a call failed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "call_table.h"

/* --- kinds ------------------------------------------------------------------ */

static const char* const kKindNames[K_COUNT] = {
    [K_NONE] = "none",
    [K_CONTEXT] = "Context",
    [K_EXCEPTION] = "exception handle",
    [K_BLOCK] = "block",
    [K_CELL] = "block cell",
    [K_CONTEXT_TEMPLATE] = "ContextTemplate",
    [K_DYNAMIC_INDEX] = "DynamicTemplateIndex",
    [K_API_EXCEPTION] = "apiException",
    [K_SERVICE] = "LumivexService",
    [K_RAW_SAMPLE] = "RawSample",
    [K_CAPTURER] = "Capturer",
    [K_RECOGNIZER] = "Recognizer",
    [K_TEMPLATE] = "Template",
    [K_TEMPLATES_INDEX] = "TemplatesIndex",
    [K_CALIBRATOR] = "CameraCalibrator",
    [K_STRUCT_STORAGE] = "StructStorage",
    [K_VIDEO_WORKER] = "VideoWorker",
    [K_IMAGE_BUFFER] = "InternalImageBuffer",
    [K_AGE_GENDER] = "AgeGenderEstimator",
    [K_EMOTIONS] = "EmotionsEstimator",
    [K_QUALITY] = "QualityEstimator",
    [K_FACE_QUALITY] = "FaceQualityEstimator",
    [K_LIVENESS] = "LivenessEstimator",
    [K_DEPTH_LIVENESS] = "DepthLivenessEstimator",
    [K_IR_LIVENESS] = "IRLivenessEstimator",
    [K_LIVENESS_2D] = "Liveness2DEstimator",
    [K_FACE_ATTRIBUTES] = "FaceAttributesEstimator",
};

/* One live handle per kind; NULL for the kinds that could not be made. */
static void* live[K_COUNT];
/* The Context the calls work on: another one than the foreign Context, so a
 * call that writes into its own Context does not count as a change of it. */
static HContext ownContext;

static int isApiObject(SweepKind kind) { return kind >= K_API_EXCEPTION && kind < K_COUNT; }

/* Whether a handle of `kind` is of another kind than a parameter expects. */
static int isForeign(SweepKind expected, SweepKind kind) {
  if (expected == K_ANY_OBJECT) return !isApiObject(kind);
  return kind != expected;
}

/* --- argument values ---------------------------------------------------------- */

static _Alignas(64) unsigned char scratch[1 << 20];
static const char* const kTexts[4] = {"x", "x", "x", "x"};

static void stubRead(void* stream, void* data, uint64_t size) {
  (void)stream;
  memset(data, 0, (size_t)size);
}
static void stubWrite(void* stream, const void* data, uint64_t size) {
  (void)stream;
  (void)data;
  (void)size;
}
static void stubAssignPointers(void* vector, void** elements, uint32_t count) {
  (void)vector;
  (void)elements;
  (void)count;
}
static void stubAssignFloats(void* vector, const float* data, uint64_t count) {
  (void)vector;
  (void)data;
  (void)count;
}

static SweepCallback callbackFor(const char* type) {
  if (strcmp(type, "lumivex_read_func") == 0) return (SweepCallback)stubRead;
  if (strcmp(type, "lumivex_write_func") == 0) return (SweepCallback)stubWrite;
  if (strcmp(type, "lumivex_assign_pointers_vector_func") == 0) return (SweepCallback)stubAssignPointers;
  return (SweepCallback)stubAssignFloats;
}

/* Parameters where NULL is documented as accepted (the call may succeed). */
static int nullAccepted(const SweepFunction* f, const SweepParam* p) {
  /* library_path: the service's optional library location; points_vector:
   * the application's own receiver, handed back to its assign function. */
  static const char* const names[] = {"unused",        "unused2", "user_data", "this_vw", "json",
                                      "library_path", "points_vector", NULL};
  for (int i = 0; names[i] != NULL; ++i)
    if (strcmp(p->name, names[i]) == 0) return 1;
  /* Release functions take NULL; the data pointer functions return NULL for
   * NULL data. */
  static const char* const releases[] = {"apiObject_destructor", "ContextTemplate_destructor",
                                         "DynamicTemplateIndex_destructor", "NYXException_deleteException",
                                         "NYXContext_destroy", "NYXProcessingBlock_destroyBlock",
                                         "NYXProcessingBlock_destroy", "NYXContext_putDataPtr",
                                         "NYXContext_putConstDataPtr", NULL};
  for (int i = 0; releases[i] != NULL; ++i)
    if (strcmp(f->name, releases[i]) == 0) return 1;
  return 0;
}

/* Integer results whose documented failure value is -1 rather than 0 (the
 * liveness verdict only with an exception argument: without one the call does
 * nothing and gives 0). */
static int failsWithMinusOne(const SweepFunction* f, int has_exception) {
  if (strcmp(f->name, "LivenessEstimator_estimateLiveness") == 0) return has_exception;
  static const char* const names[] = {"VideoWorker_getStreamsCount", "VideoWorker_getTrackingConveyorSize",
                                      "VideoWorker_addVideoFrame", "VideoWorker_addVideoFrameWithTimestamp",
                                      "VideoWorker_addVideoFrameWithTimestamp_with_crop", NULL};
  for (int i = 0; names[i] != NULL; ++i)
    if (strcmp(f->name, names[i]) == 0) return 1;
  /* Callback registration: VideoWorker_add...Callback... */
  return strncmp(f->name, "VideoWorker_add", 15) == 0 && strstr(f->name, "Callback") != NULL;
}

typedef struct {
  SweepArgs args;
  HApiException exception;
  ErrorHandler* eh;
  void* arrays[SWEEP_MAX_PARAMS][2];
} Call;

/* Every argument valid as far as the sweep can make it: handles of the
 * expected kind where one is live (else NULL), pointers to a zeroed scratch
 * area, counts and sizes 1. */
static void fill(const SweepFunction* f, Call* c) {
  memset(c, 0, sizeof *c);
  for (int i = 0; i < f->count; ++i) {
    const SweepParam* p = &f->params[i];
    SweepArgs* a = &c->args;
    switch (p->cls) {
      case P_HANDLE:
        if (p->kind == K_CONTEXT)
          a->pointer[i] = ownContext;
        else
          a->pointer[i] = p->kind == K_ANY_OBJECT ? live[K_API_EXCEPTION] : live[p->kind];
        break;
      case P_HANDLE_ARRAY:
        c->arrays[i][0] = c->arrays[i][1] = live[p->kind];
        a->pointer[i] = c->arrays[i];
        break;
      case P_OUT_EXCEPTION:
        a->pointer[i] = &c->exception;
        break;
      case P_OUT_EH:
        a->pointer[i] = &c->eh;
        break;
      case P_OWNED:
        a->pointer[i] = NULL;
        break;
      case P_TEXT:
        a->pointer[i] = (void*)kTexts[0];
        break;
      case P_TEXTS:
        a->pointer[i] = (void*)kTexts;
        break;
      case P_POINTER:
        a->pointer[i] = scratch;
        break;
      case P_CALLBACK:
        a->callback[i] = callbackFor(p->type);
        break;
      case P_INTEGER:
        a->integer[i] = 1;
        break;
      case P_BOOL:
        a->integer[i] = 0;
        break;
      case P_REAL:
        a->real[i] = 0.5;
        break;
    }
  }
}

static int exceptionParam(const SweepFunction* f) {
  for (int i = 0; i < f->count; ++i)
    if (f->params[i].cls == P_OUT_EXCEPTION || f->params[i].cls == P_OUT_EH) return i;
  return -1;
}

/* --- observable state of a handle ------------------------------------------------ */

static void writeInto(void* stream, const void* data, uint64_t size) {
  char* text = (char*)stream;
  const size_t used = strlen(text);
  const size_t room = 1023 - used;
  char hex[3];
  for (uint64_t i = 0; i < size && 2 * i + 2 <= room; ++i) {
    snprintf(hex, sizeof hex, "%02x", ((const unsigned char*)data)[i]);
    strcat(text, hex);
  }
}

/* A text of what can be read of the object without changing it; empty for the
 * kinds that have no such reader. */
static void stateOf(SweepKind kind, char* out) {
  char buffer[1024] = "";
  void* h = live[kind];
  HApiException ex = NULL;
  ErrorHandler* eh = NULL;
  out[0] = '\0';
  switch (kind) {
    case K_CONTEXT: {
      char* json = NYXContext_serializeToJson((HContext)h, &eh);
      snprintf(out, 1024, "%s", json ? json : "?");
      nyxFreeStr(json);
      break;
    }
    case K_EXCEPTION:
      snprintf(out, 1024, "%08x %s", NYXException_getErrorCode((ErrorHandler*)h),
               NYXException_getMessage((ErrorHandler*)h));
      break;
    case K_API_EXCEPTION:
      snprintf(out, 1024, "%08x %s", LUMIVEX_OBJ(apiException_code)((HApiException)h),
               LUMIVEX_OBJ(apiException_what)((HApiException)h));
      break;
    case K_RAW_SAMPLE:
      snprintf(out, 1024, "id %d score %g", LUMIVEX_OBJ(RawSample_getID)((HRawSample)h, &ex),
               (double)LUMIVEX_OBJ(RawSample_getScore)((HRawSample)h, &ex));
      break;
    case K_CONTEXT_TEMPLATE:
      LUMIVEX_OBJ(ContextTemplate_save)((HContextTemplate)h, buffer, writeInto, &ex);
      snprintf(out, 1024, "%s", buffer);
      break;
    case K_DYNAMIC_INDEX:
      snprintf(out, 1024, "size %llu capacity %llu",
               (unsigned long long)LUMIVEX_OBJ(DynamicTemplateIndex_size)((HDynamicTemplateIndex)h, &ex),
               (unsigned long long)LUMIVEX_OBJ(DynamicTemplateIndex_capacity)((HDynamicTemplateIndex)h, &ex));
      break;
    case K_TEMPLATE:
      LUMIVEX_OBJ(Template_save)((HTemplate)h, buffer, writeInto, &ex);
      snprintf(out, 1024, "%s", buffer);
      break;
    case K_TEMPLATES_INDEX:
      snprintf(out, 1024, "size %llu",
               (unsigned long long)LUMIVEX_OBJ(TemplatesIndex_size)((HTemplatesIndex)h, &ex));
      break;
    case K_CALIBRATOR:
      snprintf(out, 1024, "cover %g",
               (double)LUMIVEX_OBJ(CameraCalibrator_getPatternSpaceCoverProgress)((HCameraCalibrator)h, &ex));
      break;
    case K_CAPTURER:
      snprintf(out, 1024, "type %d", LUMIVEX_OBJ(Capturer_getType)((HCapturer)h, &ex));
      break;
    default:
      break;
  }
  if (ex != NULL) LUMIVEX_OBJ(apiObject_destructor)(ex);
  if (eh != NULL) NYXException_deleteException(eh);
}

/* --- one call in a child ------------------------------------------------------------ */

enum {
  kPassed = 0,
  kNotRefused = 10, /* no coded error, or a result other than the zero value */
  kChanged = 11,    /* the foreign object changed */
  kRefused = 12     /* refused a NULL where NULL is accepted */
};

typedef struct {
  int calls;
  int failures;
  int crashes;
  int hung; /* killed at the deadline */
} Totals;

static Totals totals;
/* Failed calls per function of the table. */
static int failedCalls[512];

/* The children under way (up to `parallel` at once). */
typedef struct {
  pid_t pid;
  const SweepFunction* f;
  char label[256];
  double deadline; /* on the monotonic clock, in seconds */
  int killed;      /* killed at its deadline */
} Running;

static Running running[8];
static int inFlight;
static int parallel = 1;

/* Seconds a child may take; the function whose children hang (test hook). */
static int deadlineSeconds = 60;
static const char* hangFunction;

/* SIGCHLD wakes the parent through this pipe while it waits for a child or
 * a deadline. */
static int childPipe[2] = {-1, -1};

static void onChild(int number) {
  (void)number;
  const int saved = errno;
  const char byte = 0;
  if (write(childPipe[1], &byte, 1) < 0) { /* full: a wake-up is pending anyway */
  }
  errno = saved;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void watchChildren(void) {
  if (pipe(childPipe) != 0) {
    perror("pipe");
    exit(2);
  }
  for (int i = 0; i < 2; ++i) {
    fcntl(childPipe[i], F_SETFL, fcntl(childPipe[i], F_GETFL) | O_NONBLOCK);
    fcntl(childPipe[i], F_SETFD, FD_CLOEXEC);
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onChild;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, NULL);
}

/* The threads of this process (the entries of /proc/self/task); 0 when they
 * cannot be counted. */
static int threadCount(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return 0;
  int count = 0;
  const struct dirent* entry;
  while ((entry = readdir(tasks)) != NULL)
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

static void report(const SweepFunction* f, const char* label, const char* format, ...) {
  va_list list;
  fprintf(stdout, "FAIL %s [%s]: ", f->name, label);
  va_start(list, format);
  vfprintf(stdout, format, list);
  va_end(list);
  fputc('\n', stdout);
  fflush(stdout);
}

/* Waits until a child ended, killing the children past their deadline. */
static pid_t waitForChild(int* status) {
  for (;;) {
    const pid_t pid = waitpid(-1, status, WNOHANG);
    if (pid != 0) return pid;
    double first = 0;
    for (int i = 0; i < inFlight; ++i) {
      if (running[i].killed) continue;
      if (now() >= running[i].deadline) {
        kill(running[i].pid, SIGKILL);
        running[i].killed = 1;
      } else if (first == 0 || running[i].deadline < first) {
        first = running[i].deadline;
      }
    }
    /* Sleep until a child ends (its SIGCHLD writes to the pipe) or the first
     * deadline comes. */
    struct pollfd wake = {childPipe[0], POLLIN, 0};
    const int timeout = first == 0 ? -1 : (int)((first - now()) * 1000) + 1;
    if (poll(&wake, 1, timeout < 0 ? 0 : timeout) > 0) {
      char bytes[64];
      while (read(childPipe[0], bytes, sizeof bytes) > 0) {
      }
    }
  }
}

/* Waits for one child and judges how it ended. */
static void reap(void) {
  int status = 0;
  const pid_t pid = waitForChild(&status);
  if (pid < 0) return;
  int i = 0;
  while (i < inFlight && running[i].pid != pid) ++i;
  if (i == inFlight) return;
  const Running done = running[i];
  running[i] = running[--inFlight];
  int failed = 0;
  if (done.killed) {
    ++totals.hung;
    failed = 1;
    report(done.f, done.label, "no return within the %d s deadline: killed", deadlineSeconds);
  } else if (WIFSIGNALED(status)) {
    ++totals.crashes;
    failed = 1;
    report(done.f, done.label, "crashed (signal %d)", WTERMSIG(status));
  } else if (WEXITSTATUS(status) != kPassed) {
    failed = 1;
    if (WEXITSTATUS(status) != kNotRefused && WEXITSTATUS(status) != kChanged && WEXITSTATUS(status) != kRefused)
      report(done.f, done.label, "child ended with status %d (a sanitizer report above?)", WEXITSTATUS(status));
  }
  if (failed) {
    ++totals.failures;
    ++failedCalls[done.f - kSweepFunctions];
  }
}

/* Runs c in a child. expect_failure: the call must fail with a coded error
 * (when the function has an exception argument) and return its zero value.
 * watched: the foreign object to compare before and after, or K_NONE. */
static void run(const SweepFunction* f, Call* c, const char* label, int expect_failure, SweepKind watched,
                int null_ok) {
  ++totals.calls;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid == 0) {
    /* A child outlives no sweep that was stopped. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGCHLD, SIG_DFL);
    close(childPipe[0]);
    close(childPipe[1]);
    if (hangFunction != NULL && strcmp(f->name, hangFunction) == 0) {
      /* A call that never returns: every signal but SIGKILL blocked. */
      sigset_t all;
      sigfillset(&all);
      sigprocmask(SIG_SETMASK, &all, NULL);
      for (;;) sigsuspend(&all);
    }
    char before[1024], after[1024];
    if (watched != K_NONE) stateOf(watched, before);
    f->call(&c->args);
    const int e = exceptionParam(f);
    uint32_t code = 0;
    int raised = 0;
    if (e >= 0 && c->args.pointer[e] != NULL) {
      if (f->params[e].cls == P_OUT_EXCEPTION && c->exception != NULL) {
        raised = 1;
        code = LUMIVEX_OBJ(apiException_code)(c->exception);
      } else if (f->params[e].cls == P_OUT_EH && c->eh != NULL) {
        raised = 1;
        code = NYXException_getErrorCode(c->eh);
      }
    }
    const int zero = f->result == R_VOID || (f->result == R_POINTER && c->args.pointer_result == NULL) ||
                     (f->result == R_TEXT &&
                      (c->args.pointer_result == NULL || *(const char*)c->args.pointer_result == '\0')) ||
                     (f->result == R_INTEGER && c->args.integer_result == (failsWithMinusOne(f, e >= 0 && c->args.pointer[e] != NULL) ? -1 : 0)) ||
                     (f->result == R_REAL && c->args.real_result == 0.0);
    if (watched != K_NONE) {
      stateOf(watched, after);
      if (strcmp(before, after) != 0) {
        fprintf(stdout, "FAIL %s [%s]: the %s changed: \"%s\" became \"%s\"\n", f->name, label,
                kKindNames[watched], before, after);
        fflush(stdout);
        _exit(kChanged);
      }
    }
    if (expect_failure) {
      const int has_exception = e >= 0 && c->args.pointer[e] != NULL;
      if ((has_exception && (!raised || code == 0)) || !zero) {
        fprintf(stdout, "FAIL %s [%s]: %s%s\n", f->name, label,
                has_exception && !raised ? "no exception" : (has_exception && code == 0 ? "code 0" : ""),
                zero ? "" : " result not the zero value");
        fflush(stdout);
        _exit(kNotRefused);
      }
    } else if (raised && !null_ok) {
      fprintf(stdout, "FAIL %s [%s]: refused (code 0x%08x)\n", f->name, label, code);
      fflush(stdout);
      _exit(kRefused);
    }
    _exit(kPassed);
  }
  Running* slot = &running[inFlight++];
  slot->pid = pid;
  slot->f = f;
  snprintf(slot->label, sizeof slot->label, "%s", label);
  slot->deadline = now() + deadlineSeconds;
  slot->killed = 0;
  while (inFlight >= parallel) reap();
}

/* --- the cases of one function -------------------------------------------------------- */

static int isRelease(const SweepFunction* f) {
  return strstr(f->name, "destructor") != NULL || strcmp(f->name, "NYXException_deleteException") == 0 ||
         strcmp(f->name, "NYXContext_destroy") == 0 || strcmp(f->name, "NYXProcessingBlock_destroyBlock") == 0 ||
         strcmp(f->name, "NYXProcessingBlock_destroy") == 0;
}

static void sweep(const SweepFunction* f) {
  Call c;
  char label[256];
  const int e = exceptionParam(f);
  for (int i = 0; i < f->count; ++i) {
    const SweepParam* p = &f->params[i];
    if (p->cls == P_HANDLE) {
      /* (a) NULL; release functions accept it. */
      fill(f, &c);
      c.args.pointer[i] = NULL;
      snprintf(label, sizeof label, "%s NULL", p->name);
      run(f, &c, label, !isRelease(f), K_NONE, 1);
      /* (b) every other kind. */
      for (int k = K_CONTEXT; k < K_COUNT; ++k) {
        if (live[k] == NULL || !isForeign(p->kind, (SweepKind)k)) continue;
        fill(f, &c);
        c.args.pointer[i] = live[k];
        snprintf(label, sizeof label, "%s = %s", p->name, kKindNames[k]);
        run(f, &c, label, 1, (SweepKind)k, 0);
      }
    } else if (p->cls == P_HANDLE_ARRAY) {
      fill(f, &c);
      c.args.pointer[i] = NULL;
      snprintf(label, sizeof label, "%s NULL", p->name);
      run(f, &c, label, 1, K_NONE, 0);
      fill(f, &c);
      c.arrays[i][0] = NULL;
      snprintf(label, sizeof label, "%s[0] NULL", p->name);
      run(f, &c, label, 1, K_NONE, 0);
      for (int k = K_CONTEXT; k < K_COUNT; ++k) {
        if (live[k] == NULL || !isForeign(p->kind, (SweepKind)k)) continue;
        fill(f, &c);
        c.arrays[i][0] = live[k];
        snprintf(label, sizeof label, "%s[0] = %s", p->name, kKindNames[k]);
        run(f, &c, label, 1, (SweepKind)k, 0);
      }
    } else if (p->cls == P_POINTER || p->cls == P_TEXT || p->cls == P_TEXTS || p->cls == P_CALLBACK) {
      /* (c) NULL secondary pointer, everything else as valid as can be. */
      fill(f, &c);
      c.args.pointer[i] = NULL;
      c.args.callback[i] = NULL;
      snprintf(label, sizeof label, "%s NULL", p->name);
      const int accepted = nullAccepted(f, p);
      run(f, &c, label, !accepted, K_NONE, accepted);
    }
  }
  /* (d) NULL exception argument and NULL handles: nothing happens. */
  if (e >= 0) {
    fill(f, &c);
    for (int i = 0; i < f->count; ++i)
      if (f->params[i].cls == P_HANDLE) c.args.pointer[i] = NULL;
    c.args.pointer[e] = NULL;
    run(f, &c, "NULL exception argument, NULL handles", 1, K_NONE, 1);
  }
}

/* --- live handles ------------------------------------------------------------------------ */

static void put(HContext map, const char* key, const char* text) {
  ErrorHandler* eh = NULL;
  NYXContext_putStr(NYXContext_getOrInsertByKey(map, key, &eh), text, &eh);
  if (eh != NULL) NYXException_deleteException(eh);
}

static void dropException(HApiException* ex, const char* what) {
  if (*ex == NULL) return;
  fprintf(stderr, "note: %s: %s\n", what, LUMIVEX_OBJ(apiException_what)(*ex));
  LUMIVEX_OBJ(apiObject_destructor)(*ex);
  *ex = NULL;
}

typedef struct {
  const unsigned char* bytes;
  size_t size;
  size_t position;
} Source;

static void sourceRead(void* stream, void* data, uint64_t size) {
  Source* s = (Source*)stream;
  const size_t n = s->position + size <= s->size ? (size_t)size : s->size - s->position;
  memcpy(data, s->bytes + s->position, n);
  memset((unsigned char*)data + n, 0, (size_t)size - n);
  s->position += n;
}

static size_t putBytes(unsigned char* out, size_t at, const void* value, size_t size) {
  memcpy(out + at, value, size);
  return at + size;
}

/* A face sample from a stream without image (the oldest form: 47 key points,
 * the eyes first) over a grey 100 x 100 frame. */
static void makeSample(HLumivexService service) {
  static unsigned char stream[2048];
  size_t at = 0;
  const uint32_t start = 0xb07242e8u, end = 0x929bf916u, image_type = 16, no_image = 0, count = 47;
  const int32_t id = 3, type = 0, zero = 0;
  const float rect[5] = {50, 50, 40, 40, 0};
  const double angles[3] = {0.1, 0.2, 0.3}, scale = 1.0;
  at = putBytes(stream, at, &start, 4);
  at = putBytes(stream, at, &image_type, 4);
  at = putBytes(stream, at, &no_image, 4);
  at = putBytes(stream, at, &id, 4);
  at = putBytes(stream, at, &type, 4);
  at = putBytes(stream, at, rect, sizeof rect);
  at = putBytes(stream, at, angles, sizeof angles);
  at = putBytes(stream, at, &zero, 4);
  at = putBytes(stream, at, &zero, 4);
  at = putBytes(stream, at, &scale, 8);
  at = putBytes(stream, at, &count, 4);
  for (int32_t i = 0; i < (int32_t)count; ++i) {
    const int32_t feature = i == 0 ? 10 : (i == 1 ? 11 : -1);
    const double x = 30 + i * 0.5, y = 40;
    at = putBytes(stream, at, &feature, 4);
    at = putBytes(stream, at, &x, 8);
    at = putBytes(stream, at, &y, 8);
  }
  at = putBytes(stream, at, &end, 4);
  static unsigned char frame[100 * 100 * 3];
  memset(frame, 128, sizeof frame);
  Source source = {stream, at, 0};
  HApiException ex = NULL;
  live[K_RAW_SAMPLE] = LUMIVEX_OBJ(LumivexService_loadRawSampleWithoutImage_raw_image)(
      service, &source, sourceRead, frame, 100, 100, 0, 0, 0, 0, 100, 100, 0.0, 0.0, 1.0, &ex);
  dropException(&ex, "face sample");
}

static void makeHandles(const char* distribution, const char* temp, const char* library) {
  ErrorHandler* eh = NULL;
  HApiException ex = NULL;

  HContext context = NYXContext_create(&eh);
  put(context, "name", "foreign");
  live[K_CONTEXT] = context;
  ownContext = NYXContext_create(&eh);
  put(ownContext, "name", "own");

  ErrorHandler* failure = NULL;
  NYXContext_getLong(NULL, &failure);
  live[K_EXCEPTION] = failure;

  LUMIVEX_OBJ(get_version)(NULL, stubWrite, &ex);
  live[K_API_EXCEPTION] = ex;
  ex = NULL;

  /* A "30_1" template from its saved form. */
  static unsigned char form[280];
  const uint32_t begin = 0xac188a67u, finish = 0xdcdc2d95u;
  memcpy(form, &begin, 4);
  for (size_t i = 4; i < 276; ++i) form[i] = (unsigned char)(i * 5);
  memcpy(form + 276, &finish, 4);
  Source source = {form, sizeof form, 0};
  live[K_CONTEXT_TEMPLATE] = LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&source, sourceRead, &ex);
  dropException(&ex, "ContextTemplate");

  live[K_CELL] = NYXFaceAttributesEstimator_createByConfig("not a configuration");

  int32_t size = 0;
  void* data = NULL;
  void* image = NULL;
  live[K_IMAGE_BUFFER] = LUMIVEX_OBJ(InternalImageBuffer_constructor)(16, 16, 0, &size, &data, &image, &ex);
  dropException(&ex, "InternalImageBuffer");

  /* A service over a data root whose share/ is the test distribution. */
  char root[900], conf[1024], share[1024], link[1024];
  snprintf(root, sizeof root, "%s/hostile_root", temp);
  mkdir(root, 0755);
  snprintf(conf, sizeof conf, "%s/conf", root);
  mkdir(conf, 0755);
  snprintf(conf, sizeof conf, "%s/conf/facerec", root);
  mkdir(conf, 0755);
  snprintf(share, sizeof share, "%s/share", distribution);
  snprintf(link, sizeof link, "%s/share", root);
  unlink(link);
  if (symlink(share, link) != 0) perror("symlink");
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)(conf, 0, library, &ex);
  dropException(&ex, "LumivexService");
  live[K_SERVICE] = service;
  if (service == NULL) return;

  HContext config = NYXContext_create(&eh);
  put(config, "unit_type", "FACE_DETECTOR");
  put(config, "modification", "blf_front");
  live[K_BLOCK] = LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, config, &ex);
  dropException(&ex, "block");
  NYXContext_destroy(config, &eh);

  HContext index_config = NYXContext_create(&eh);
  live[K_DYNAMIC_INDEX] = LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(service, index_config, &ex);
  dropException(&ex, "DynamicTemplateIndex");
  NYXContext_destroy(index_config, &eh);

  live[K_CALIBRATOR] = LUMIVEX_OBJ(LumivexService_createCameraCalibrator)(service, &ex);
  dropException(&ex, "CameraCalibrator");
  live[K_LIVENESS] = LUMIVEX_OBJ(LumivexService_createLivenessEstimator)(service, &ex);
  dropException(&ex, "LivenessEstimator");
  makeSample(service);
}

static void releaseHandles(void) {
  ErrorHandler* eh = NULL;
  NYXContext_destroy((HContext)live[K_CONTEXT], &eh);
  NYXContext_destroy(ownContext, &eh);
  NYXException_deleteException((ErrorHandler*)live[K_EXCEPTION]);
  NYXProcessingBlock_destroyBlock((HPBlock)live[K_BLOCK], &eh);
  NYXProcessingBlock_destroy((HPBlockCell)live[K_CELL]);
  LUMIVEX_OBJ(ContextTemplate_destructor)((HContextTemplate)live[K_CONTEXT_TEMPLATE]);
  LUMIVEX_OBJ(DynamicTemplateIndex_destructor)((HDynamicTemplateIndex)live[K_DYNAMIC_INDEX]);
  for (int k = K_API_EXCEPTION; k < K_COUNT; ++k)
    if (k != K_SERVICE) LUMIVEX_OBJ(apiObject_destructor)(live[k]);
  LUMIVEX_OBJ(apiObject_destructor)(live[K_SERVICE]);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s DISTRIBUTION TEMP_DIR LIBRARY [FUNCTION_PREFIX]\n", argv[0]);
    return 2;
  }
  const char* prefix = argc > 4 ? argv[4] : "";
  const char* deadline = getenv("LUMIVEX_SWEEP_DEADLINE");
  if (deadline != NULL && atoi(deadline) > 0) deadlineSeconds = atoi(deadline);
  hangFunction = getenv("LUMIVEX_SWEEP_HANG");
  /* The library itself keeps the inference runtime from starting its
   * telemetry thread, which would be running at every fork; a setting
   * inherited from the caller's environment would hide a library that does
   * not, so it is dropped and the thread count below checks the library. */
  unsetenv("ORT_DISABLE_TELEMETRY");
  /* Under a user-mode emulator the emulator's own threads count too. */
  const int threadsAtStart = threadCount();
  /* Up to 4 children at once, no more than there are processors. */
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  parallel = processors < 1 ? 1 : (processors > 4 ? 4 : (int)processors);
  /* Crashing children write no core files. */
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  makeHandles(argv[1], argv[2], argv[3]);
  printf("live handles:");
  for (int k = K_CONTEXT; k < K_COUNT; ++k)
    if (live[k] != NULL) printf(" %s", kKindNames[k]);
  printf("\nnot made (no models for them in the test distribution):");
  for (int k = K_CONTEXT; k < K_COUNT; ++k)
    if (live[k] == NULL) printf(" %s", kKindNames[k]);
  printf("\n");
  const int threads = threadCount();
  if (threads > threadsAtStart) {
    fprintf(stderr,
            "the process has %d threads after making the handles (%d before): a child forked now could wait "
            "for ever on a lock one of them holds; not sweeping\n",
            threads, threadsAtStart);
    return 2;
  }
  watchChildren();

  int functions = 0;
  for (int i = 0; i < kSweepFunctionsCount; ++i) {
    const SweepFunction* f = &kSweepFunctions[i];
    if (strncmp(f->name, prefix, strlen(prefix)) != 0) continue;
    sweep(f);
    ++functions;
  }
  while (inFlight > 0) reap();
  for (int i = 0; i < kSweepFunctionsCount; ++i)
    if (failedCalls[i] != 0) printf("  %s: %d failed calls\n", kSweepFunctions[i].name, failedCalls[i]);
  releaseHandles();
  printf("%d functions, %d calls, %d failed (%d crashed, %d past the deadline)\n", functions, totals.calls,
         totals.failures, totals.crashes, totals.hung);
  fflush(stdout); /* before what a sanitizer reports at the exit */
  return totals.failures == 0 ? 0 : 1;
}
