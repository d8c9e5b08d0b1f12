/* A stand-in for the ONNX Runtime library, used to test the loader's paths
 * the real runtime never takes here: which API version is asked for, a missing
 * API table, a failing environment, and the exported provider entries.
 * Variants are chosen at compile time:
 *   FAKE_ORT_NO_API       GetApi returns no table
 *   FAKE_ORT_ENV_FAILS    CreateEnv reports "fake environment failure"
 *   FAKE_ORT_PROVIDERS    exports the three provider entries
 */
#include <onnxruntime_c_api.h>


#define FAKE_EXPORT __attribute__((visibility("default")))
#define FAKE_MAYBE_UNUSED __attribute__((unused))

struct OrtStatus {
  char message[64];
};

static uint32_t g_requested_version;
static int g_live_envs;
static int g_provider_calls;
static long g_provider_arg;

FAKE_MAYBE_UNUSED static struct OrtStatus g_env_failure = {"fake environment failure"};
FAKE_MAYBE_UNUSED static struct OrtStatus g_provider_status = {"fake provider status"};

FAKE_MAYBE_UNUSED static OrtStatus* ORT_API_CALL fakeCreateEnv(OrtLoggingLevel level, const char* logid,
                                             OrtEnv** out) {
  (void)level;
  (void)logid;
#ifdef FAKE_ORT_ENV_FAILS
  *out = NULL;
  return &g_env_failure;
#else
  static int env_token;
  *out = (OrtEnv*)&env_token;
  ++g_live_envs;
  return NULL;
#endif
}

FAKE_MAYBE_UNUSED static void ORT_API_CALL fakeReleaseEnv(OrtEnv* env) {
  if (env) --g_live_envs;
}

FAKE_MAYBE_UNUSED static const char* ORT_API_CALL fakeGetErrorMessage(const OrtStatus* status) {
  return status->message;
}

static int g_released_statuses;

FAKE_MAYBE_UNUSED static void ORT_API_CALL fakeReleaseStatus(OrtStatus* status) {
  (void)status;
  ++g_released_statuses;
}

FAKE_MAYBE_UNUSED static OrtApi g_api;

static const OrtApi* ORT_API_CALL fakeGetApi(uint32_t version) {
  g_requested_version = version;
#ifdef FAKE_ORT_NO_API
  return NULL;
#else
  g_api.CreateEnv = fakeCreateEnv;
  g_api.ReleaseEnv = fakeReleaseEnv;
  g_api.GetErrorMessage = fakeGetErrorMessage;
  g_api.ReleaseStatus = fakeReleaseStatus;
  return &g_api;
#endif
}

static const char* ORT_API_CALL fakeGetVersionString(void) { return "fake"; }

static const OrtApiBase g_base = {fakeGetApi, fakeGetVersionString};

FAKE_EXPORT const OrtApiBase* OrtGetApiBase(void) { return &g_base; }

#ifdef FAKE_ORT_PROVIDERS
FAKE_EXPORT OrtStatus* OrtSessionOptionsAppendExecutionProvider_CUDA(OrtSessionOptions* o,
                                                                     int device_id) {
  (void)o;
  ++g_provider_calls;
  g_provider_arg = device_id;
  return &g_provider_status;
}
FAKE_EXPORT OrtStatus* OrtSessionOptionsAppendExecutionProvider_Nnapi(OrtSessionOptions* o,
                                                                      uint32_t flags) {
  (void)o;
  ++g_provider_calls;
  g_provider_arg = (long)flags;
  return &g_provider_status;
}
FAKE_EXPORT OrtStatus* OrtSessionOptionsAppendExecutionProvider_TensorRT_V2(
    OrtSessionOptions* o, const OrtTensorRTProviderOptionsV2* p) {
  (void)o;
  ++g_provider_calls;
  g_provider_arg = p ? 1 : 0;
  return &g_provider_status;
}
#endif

/* Inspection for the tests. */
FAKE_EXPORT uint32_t fake_ort_requested_version(void) { return g_requested_version; }
FAKE_EXPORT int fake_ort_live_envs(void) { return g_live_envs; }
FAKE_EXPORT int fake_ort_provider_calls(void) { return g_provider_calls; }
FAKE_EXPORT long fake_ort_provider_arg(void) { return g_provider_arg; }
FAKE_EXPORT int fake_ort_released_statuses(void) { return g_released_statuses; }
