#pragma once
// The neural-processing runtime "librknnrt.so", loaded by name at run time and
// reached through the entries below. The records are laid out as the runtime
// exchanges them with its callers.

#include <cstdint>
#include <mutex>
#include <string>

namespace nyx {
namespace data {
namespace context {
namespace v2 {
class Context;
}  // namespace v2
}  // namespace context
}  // namespace data

namespace inference {
namespace rknn {

using ContextHandle = std::uint64_t;

constexpr int kQueryInOutCount = 0;
constexpr int kQueryInputAttr = 1;
constexpr int kQueryOutputAttr = 2;

constexpr std::int32_t kLayoutNCHW = 0;
constexpr std::int32_t kLayoutNHWC = 1;

// Element types as the runtime numbers them.
constexpr std::int32_t kTypeFloat32 = 0;
constexpr std::int32_t kTypeUInt8 = 3;

constexpr std::uint32_t kMaxDims = 16;

struct InOutCount {
  std::uint32_t inputs;
  std::uint32_t outputs;
};
static_assert(sizeof(InOutCount) == 8, "count record");

struct TensorAttr {
  std::uint32_t index;
  std::uint32_t n_dims;
  std::uint32_t dims[kMaxDims];
  char name[256];
  std::uint32_t n_elems;
  std::uint32_t size;
  std::int32_t layout;
  std::int32_t type;
  unsigned char reserved[32];
};
static_assert(sizeof(TensorAttr) == 376, "tensor attribute record");

struct Input {
  std::uint32_t index;
  void* buf;
  std::uint32_t size;
  std::uint8_t pass_through;
  std::int32_t type;
  std::int32_t layout;
};
static_assert(sizeof(Input) == 32, "input record");

struct Output {
  std::uint8_t want_float;
  std::uint8_t is_prealloc;
  std::uint32_t index;
  void* buf;
  std::uint32_t size;
};
static_assert(sizeof(Output) == 24, "output record");

using InputsSetFn = int (*)(ContextHandle, std::uint32_t, Input*);
using OutputsGetFn = int (*)(ContextHandle, std::uint32_t, Output*, void*);
using RunFn = int (*)(ContextHandle, void*);
using InitFn = int (*)(ContextHandle*, void*, std::uint32_t, std::uint32_t, void*);
using QueryFn = int (*)(ContextHandle, int, void*, std::uint32_t);
using OutputsReleaseFn = int (*)(ContextHandle, std::uint32_t, Output*);
using DestroyFn = int (*)(ContextHandle);

}  // namespace rknn

class RknnRuntime {
 public:
  RknnRuntime() = default;
  RknnRuntime(const RknnRuntime&) = delete;
  RknnRuntime& operator=(const RknnRuntime&) = delete;
  ~RknnRuntime();

  static constexpr const char* kLibraryName = "librknnrt.so";

  // The process-wide runtime; the Context's optional library_path (string)
  // names its folder. Loaded on first use; a failed load is retried later.
  static RknnRuntime& get(const nyx::data::context::v2::Context& config);

  // Opens the library at path and resolves every entry; a failure leaves
  // nothing open.
  void load(const std::string& path);

  void* handle = nullptr;
  rknn::InputsSetFn rknn_inputs_set = nullptr;
  rknn::OutputsGetFn rknn_outputs_get = nullptr;
  rknn::RunFn rknn_run = nullptr;
  rknn::InitFn rknn_init = nullptr;
  rknn::QueryFn rknn_query = nullptr;
  rknn::OutputsReleaseFn rknn_outputs_release = nullptr;
  rknn::DestroyFn rknn_destroy = nullptr;

 private:
  void unload() noexcept;
};

// A negative runtime result throws std::runtime_error "rknn error".
void checkRknn(int result);

}  // namespace inference
}  // namespace nyx
