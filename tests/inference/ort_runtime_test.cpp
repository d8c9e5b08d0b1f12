/*
 * Tests OrtRuntime, which opens an onnxruntime shared library with dlopen and fetches its OrtApi
 * table through OrtGetApiBase at a version set by the legacy flag. It then creates an environment
 * and forwards execution provider entries that it looks up in the library. Also tested is
 * OrtRuntimeCache, which keeps one loaded runtime per CUDA and legacy combination.
 * OrtRuntimeChoice is built directly or read from a Context by readChoice and picks the file name
 * and folder. The libraries under fake_ort export counters that FakeOrt reads through dlsym, so
 * tests can see the requested API version, live environments, released statuses and provider
 * calls.
 */
#include "inference/ort_runtime.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "data/context.hpp"
#include "support/test_paths.hpp"
#include "utils/error.hpp"

namespace {

using nyx::inference::OrtRuntime;
using nyx::inference::OrtRuntimeCache;
using nyx::inference::OrtRuntimeChoice;
using nyx::utils::rassert::Error;

OrtRuntimeChoice choiceIn(const std::string& dir, bool cuda = false, bool legacy = false) {
  // has_library_path is always set, so the runtime is loaded from dir and not from the loader's
  // search path.
  OrtRuntimeChoice c;
  c.use_cuda = cuda;
  c.use_legacy = legacy;
  c.has_library_path = true;
  c.library_path = dir;
  return c;
}

// A folder holding a stand-in runtime variant under the given file name.
std::string folderWithFake(const std::string& variant, const std::string& file) {
  std::string dir = lumivex_test::makeTempDir();
  std::filesystem::create_symlink(
      lumivex_test::dataDir() + "/fake_ort/" + variant + "/libonnxruntime.so", dir + "/" + file);
  return dir;
}

// Keeps a loaded stand-in open and reads its counters.
class FakeOrt {
 public:
  // Opens the same file that the links point to, so the loader shares one copy with the runtime
  // and the counters read here reflect the runtime's calls.
  explicit FakeOrt(const std::string& variant)
      : handle_(dlopen((lumivex_test::dataDir() + "/fake_ort/" + variant + "/libonnxruntime.so")
                           .c_str(),
                       RTLD_NOW)) {}
  ~FakeOrt() {
    if (handle_) dlclose(handle_);
  }
  // Each counter has its own return type, so the symbol is cast to the matching signature. A
  // missing symbol returns -12345.
  long call(const char* name) const {
    void* fn = dlsym(handle_, name);
    if (!fn) return -12345;
    if (std::string(name) == "fake_ort_requested_version")
      return reinterpret_cast<std::uint32_t (*)()>(fn)();
    if (std::string(name) == "fake_ort_provider_arg") return reinterpret_cast<long (*)()>(fn)();
    return reinterpret_cast<int (*)()>(fn)();
  }

 private:
  void* handle_;
};

bool isLoaded(const std::string& path) {
  // RTLD_NOLOAD succeeds only for a library that is already loaded and adds a reference, which
  // dlclose then drops.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

TEST(OrtRuntime, FileNamesAndApiVersions) {
  EXPECT_STREQ(OrtRuntime::libraryFileName(false, false), "libonnxruntime.so");
  EXPECT_STREQ(OrtRuntime::libraryFileName(false, true), "libonnxruntime_legacy.so");
  EXPECT_STREQ(OrtRuntime::libraryFileName(true, false), "libonnxruntime_cuda.so");
  EXPECT_STREQ(OrtRuntime::libraryFileName(true, true), "libonnxruntime_cuda_legacy.so");
  // Version 13 for the non-legacy runtime and 4 for legacy;
  // ApiVersionFollowsLegacyAndEnvIsReleased sees the same values requested from the library.
  EXPECT_EQ(OrtRuntime::apiVersion(false), 13u);
  EXPECT_EQ(OrtRuntime::apiVersion(true), 4u);
}

TEST(OrtRuntime, LibraryPath) {
  OrtRuntimeChoice c;
  // Without a folder only the bare file name is returned, leaving the search to the loader.
  EXPECT_EQ(OrtRuntime::libraryPath(c), "libonnxruntime.so");
  c.has_library_path = true;
  c.library_path = "/opt/x";
  c.use_cuda = true;
  EXPECT_EQ(OrtRuntime::libraryPath(c), "/opt/x/libonnxruntime_cuda.so");
  // An empty folder is treated as not set.
  c.library_path = "";
  EXPECT_EQ(OrtRuntime::libraryPath(c), "libonnxruntime_cuda.so");
}

TEST(OrtRuntime, UnloadedAccessorsThrow) {
  // Default-constructed and never loaded, so both accessors must throw.
  OrtRuntime rt;
  try {
    rt.api();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xd6d1b198u);
    EXPECT_STREQ(e.what(),
                 "Assertion failed (ERROR: uninitialized Runtime), error code: 0xd6d1b198.");
  }
  try {
    rt.env();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xb3d16198u);
    EXPECT_STREQ(e.what(),
                 "Assertion failed (ERROR: uninitialized Ort Environment), error code: 0xb3d16198.");
  }
}

TEST(OrtRuntime, ProviderOperationsCheckOptionsAndHandle) {
  OrtRuntime rt;
  // Any non-null address passes the options check; rt stands in only as a pointer value.
  auto* fake_options = reinterpret_cast<OrtSessionOptions*>(&rt);
  struct Case {
    std::function<void()> call;
    std::uint32_t code;
    const char* message;
  };
  // Each entry checks the options pointer before the library handle. Nnapi reports both failures
  // with one code, while CUDA and TensorRT use two.
  const Case cases[] = {
      {[&] { rt.SessionOptionsAppendExecutionProvider_CUDA(nullptr, 0); }, 0xd68fb198u,
       "Assertion failed (ERROR: null OrtSessionOptions in "
       "SessionOptionsAppendExecutionProvider_CUDA), error code: 0xd68fb198."},
      {[&] { rt.SessionOptionsAppendExecutionProvider_CUDA(fake_options, 0); }, 0xdaaab198u,
       "Assertion failed (ERROR: null handle in SessionOptionsAppendExecutionProvider_CUDA), "
       "error code: 0xdaaab198."},
      {[&] { rt.SessionOptionsAppendExecutionProvider_Nnapi(nullptr, 0); }, 0xd1c402dcu,
       "Assertion failed (ERROR: null OrtSessionOptions in "
       "SessionOptionsAppendExecutionProvider_Nnapi), error code: 0xd1c402dc."},
      {[&] { rt.SessionOptionsAppendExecutionProvider_Nnapi(fake_options, 0); }, 0xd1c402dcu,
       "Assertion failed (ERROR: null handle in SessionOptionsAppendExecutionProvider_Nnapi), "
       "error code: 0xd1c402dc."},
      {[&] { rt.SessionOptionsAppendExecutionProvider_TensorRT_V2(nullptr, nullptr); },
       0xd68fb199u,
       "Assertion failed (ERROR: null OrtSessionOptions in "
       "SessionOptionsAppendExecutionProvider_TensorRT_V2), error code: 0xd68fb199."},
      {[&] { rt.SessionOptionsAppendExecutionProvider_TensorRT_V2(fake_options, nullptr); },
       0xdaaab199u,
       "Assertion failed (ERROR: null handle in "
       "SessionOptionsAppendExecutionProvider_TensorRT_V2), error code: 0xdaaab199."},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(OrtRuntime, MissingLibraryFailsAndNextRequestRetries) {
  OrtRuntimeCache cache;
  const std::string dir = lumivex_test::makeTempDir();
  try {
    // The folder is empty. The message carries the full path and the loader's own text, which here
    // includes No such file.
    cache.get(choiceIn(dir));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x032ad038u);
    const std::string prefix =
        "Assertion failed (ERROR: " + dir + "/libonnxruntime.so could not be loaded - ";
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find("No such file"), std::string::npos) << msg;
    // 26 is the length of the fixed suffix "), error code: 0x032ad038.".
    EXPECT_EQ(msg.substr(msg.size() - 26), "), error code: 0x032ad038.");
  }
  // The library appears: the same slot loads it now.
  std::filesystem::create_symlink(lumivex_test::libraryDir() + "/libonnxruntime.so",
                                  dir + "/libonnxruntime.so");
  // The failed load left the slot empty, so the next request for the same choice tries again and
  // succeeds.
  OrtRuntime& rt = cache.get(choiceIn(dir));
  EXPECT_NE(rt.api(), nullptr);
  EXPECT_NE(rt.env(), nullptr);
  EXPECT_EQ(&cache.get(choiceIn(dir)), &rt);
}

TEST(OrtRuntime, SlotsKeyedByCudaAndLegacy) {
  OrtRuntimeCache cache;
  const std::string dir = lumivex_test::makeTempDir();
  for (const char* file : {"libonnxruntime.so", "libonnxruntime_legacy.so",
                           "libonnxruntime_cuda.so", "libonnxruntime_cuda_legacy.so"})
    std::filesystem::create_symlink(lumivex_test::libraryDir() + "/libonnxruntime.so",
                                    dir + "/" + file);
  // Each of the four flag combinations gets its own slot, whatever order they are requested in.
  OrtRuntime& legacy = cache.get(choiceIn(dir, false, true));
  OrtRuntime& plain = cache.get(choiceIn(dir, false, false));
  OrtRuntime& cuda = cache.get(choiceIn(dir, true, false));
  OrtRuntime& cuda_legacy = cache.get(choiceIn(dir, true, true));
  EXPECT_NE(&legacy, &plain);
  EXPECT_NE(&cuda, &plain);
  EXPECT_NE(&cuda, &cuda_legacy);
  // A later request for a filled slot gets the same runtime, whatever the path.
  EXPECT_EQ(&cache.get(choiceIn("/nonexistent", true, false)), &cuda);
}

TEST(OrtRuntime, LibraryWithoutApiBaseIsRefusedAndClosed) {
  // Any shared library that is not the runtime will do.
  const std::string dir = lumivex_test::makeTempDir();
  // Any library that lacks OrtGetApiBase will do.
  std::filesystem::create_symlink(lumivex_test::libraryDir() + "/liblumivex.so",
                                  dir + "/libonnxruntime.so");
  OrtRuntime rt;
  try {
    rt.load(dir + "/libonnxruntime.so", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x4a7f85d1u);
    const std::string msg = e.what();
    EXPECT_NE(msg.find("OrtGetApiBase"), std::string::npos) << msg;
    EXPECT_EQ(msg.substr(msg.size() - 26), "), error code: 0x4a7f85d1.");
  }
  // After the refusal the runtime stays unloaded.
  EXPECT_THROW(rt.api(), Error);
}

TEST(OrtRuntime, ApiVersionFollowsLegacyAndEnvIsReleased) {
  // Holding the library open keeps its counters alive after the cache is destroyed.
  FakeOrt fake("plain");
  const int envs_before = fake.call("fake_ort_live_envs");
  {
    OrtRuntimeCache cache;
    // Both links point to the plain variant, so one set of counters sees both loads: version 4 for
    // legacy, then 13 for CUDA.
    cache.get(choiceIn(folderWithFake("plain", "libonnxruntime_legacy.so"), false, true));
    EXPECT_EQ(fake.call("fake_ort_requested_version"), 4);
    cache.get(choiceIn(folderWithFake("plain", "libonnxruntime_cuda.so"), true, false));
    EXPECT_EQ(fake.call("fake_ort_requested_version"), 13);
    // One environment per filled slot.
    EXPECT_EQ(fake.call("fake_ort_live_envs"), envs_before + 2);
  }
  // Destroying the cache releases both environments.
  EXPECT_EQ(fake.call("fake_ort_live_envs"), envs_before);
}

TEST(OrtRuntime, MissingApiTableIsRefusedAndLibraryClosed) {
  const std::string path = folderWithFake("no_api", "libonnxruntime.so") + "/libonnxruntime.so";
  OrtRuntime rt;
  try {
    rt.load(path, false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xd6d1b199u);
    EXPECT_EQ(std::string(e.what()), "Assertion failed (ERROR: " + path +
                                         " does not provide OrtApi version 13), error code: "
                                         "0xd6d1b199.");
  }
  // The refused library's handle was closed; nothing else has it open, so it is no longer loaded.
  EXPECT_FALSE(isLoaded(path));
  EXPECT_THROW(rt.api(), Error);
}

TEST(OrtRuntime, EnvironmentFailureCarriesRuntimeTextAndReleasesStatus) {
  FakeOrt fake("env_fails");
  // Baseline count, because the counter keeps its value for as long as FakeOrt keeps the library
  // open.
  const long released = fake.call("fake_ort_released_statuses");
  OrtRuntimeCache cache;
  try {
    cache.get(choiceIn(folderWithFake("env_fails", "libonnxruntime.so")));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x312bca42u);
    // The runtime's status text is passed through as is, and the status object is released once.
    EXPECT_STREQ(e.what(), "fake environment failure");
  }
  EXPECT_EQ(fake.call("fake_ort_released_statuses"), released + 1);
}

TEST(OrtRuntime, ProviderEntriesAreCalledThroughTheLibrary) {
  FakeOrt fake("providers");
  OrtRuntimeCache cache;
  OrtRuntime& rt = cache.get(choiceIn(folderWithFake("providers", "libonnxruntime.so")));
  // The pointer is only passed on to the library's entries.
  auto* options = reinterpret_cast<OrtSessionOptions*>(&rt);
  const long calls = fake.call("fake_ort_provider_calls");
  OrtStatus* s1 = rt.SessionOptionsAppendExecutionProvider_CUDA(options, 3);
  // Each forwarded call records its argument in the library, and the test reads it back.
  EXPECT_EQ(fake.call("fake_ort_provider_arg"), 3);
  OrtStatus* s2 = rt.SessionOptionsAppendExecutionProvider_Nnapi(options, 7u);
  EXPECT_EQ(fake.call("fake_ort_provider_arg"), 7);
  OrtStatus* s3 = rt.SessionOptionsAppendExecutionProvider_TensorRT_V2(
      options, reinterpret_cast<const OrtTensorRTProviderOptionsV2*>(&rt));
  EXPECT_EQ(fake.call("fake_ort_provider_arg"), 1);
  EXPECT_EQ(fake.call("fake_ort_provider_calls"), calls + 3);
  // The entries' statuses come back unchanged.
  ASSERT_NE(s1, nullptr);
  // Every entry returns the same status object, showing that statuses are forwarded unchanged.
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s2, s3);
  EXPECT_STREQ(rt.api()->GetErrorMessage(s1), "fake provider status");
}

TEST(OrtRuntime, MissingProviderEntriesAreErrorsNotCalls) {
  OrtRuntimeCache cache;
  // The plain variant exports none of the provider entries, so each call throws with the missing
  // symbol's name instead of calling.
  OrtRuntime& rt = cache.get(choiceIn(folderWithFake("plain", "libonnxruntime.so")));
  auto* options = reinterpret_cast<OrtSessionOptions*>(&rt);
  struct Case {
    std::function<void()> call;
    std::uint32_t code;
    const char* symbol;
  };
  const Case cases[] = {
      {[&] { rt.SessionOptionsAppendExecutionProvider_CUDA(options, 0); }, 0x9384aad1u,
       "OrtSessionOptionsAppendExecutionProvider_CUDA"},
      {[&] { rt.SessionOptionsAppendExecutionProvider_Nnapi(options, 0); }, 0x278227ebu,
       "OrtSessionOptionsAppendExecutionProvider_Nnapi"},
      {[&] { rt.SessionOptionsAppendExecutionProvider_TensorRT_V2(options, nullptr); },
       0x9384aad2u, "OrtSessionOptionsAppendExecutionProvider_TensorRT_V2"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.symbol;
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_NE(std::string(e.what()).find(c.symbol), std::string::npos) << e.what();
    }
  }
}

TEST(OrtRuntime, ChoiceFromContext) {
  using nyx::data::context::v2::Context;
  Context c;
  // An empty Context gives both flags false and no folder.
  OrtRuntimeChoice choice = OrtRuntime::readChoice(c);
  EXPECT_FALSE(choice.use_cuda);
  EXPECT_FALSE(choice.use_legacy);
  EXPECT_FALSE(choice.has_library_path);

  c["use_legacy"] = true;
  c["library_path"] = std::string("/opt/vision/lib");
  choice = OrtRuntime::readChoice(c);
  EXPECT_FALSE(choice.use_cuda);
  EXPECT_TRUE(choice.use_legacy);
  EXPECT_EQ(OrtRuntime::libraryPath(choice), "/opt/vision/lib/libonnxruntime_legacy.so");

  c["library_path"] = std::string();
  // An empty library_path string counts as no folder.
  EXPECT_EQ(OrtRuntime::libraryPath(OrtRuntime::readChoice(c)), "libonnxruntime_legacy.so");

  c["library_path"] = 5L;
  try {
    OrtRuntime::readChoice(c);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The expected text is the Itanium typeid name of std::string.
    EXPECT_STREQ(e.what(),
                 "Context type mismatch: NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE was "
                 "requested");
  }
  c.erase("library_path");
  c["use_cuda"] = 1L;
  // use_cuda must be a bool; a long is a type mismatch.
  EXPECT_THROW(OrtRuntime::readChoice(c), std::runtime_error);
}

TEST(OrtRuntime, ProcessRuntimeFromContextIsShared) {
  using nyx::data::context::v2::Context;
  Context c;
  c["library_path"] = lumivex_test::libraryDir();
  OrtRuntime& a = OrtRuntime::get(c);
  // The process-wide get returns the same runtime for the same Context.
  OrtRuntime& b = OrtRuntime::get(c);
  EXPECT_EQ(&a, &b);
  EXPECT_NE(a.env(), nullptr);
}

#if defined(__aarch64__) && defined(__linux__)
// The arm64 runtime detects the processor while its library loads, from
// /proc/cpuinfo and sysfs; a description of another architecture (what a
// user-mode emulator passes through from its host unless its root folder has
// one) crashes it. Every ARM Linux kernel names the core's implementer.
TEST(OrtRuntime, ProcessorDescriptionIsArm) {
  // The check reads the description that the kernel, or the emulator's root folder, provides.
  std::ifstream in("/proc/cpuinfo");
  ASSERT_TRUE(in) << "cannot read /proc/cpuinfo";
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("CPU implementer"), std::string::npos)
      << "/proc/cpuinfo describes no ARM core; under qemu-aarch64 the sysroot needs one "
         "(LUMIVEX_SETUP_ARM64=1 scripts/setup-deps.sh writes it):\n"
      << text.str().substr(0, 200);
}
#endif

}  // namespace
