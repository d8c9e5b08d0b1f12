/*
 * Runs an ONNX model carried in a network stream. The AdapterONNX constructor reads the sizes and
 * the model bytes, hashes the bytes, and builds an OnnxModelSession. That session gets the runtime
 * through OrtRuntime, using the settings' library path or the process-wide folder, sets up threads
 * and CUDA, and records the first input and output shapes. Under the adapter's mutex, forward_impl
 * copies or reorders the input into an aligned work tensor, allocates the output and calls run.
 * Run wraps the buffer as a tensor, runs the session and copies the output floats out. A failed
 * session construction releases what it had acquired and rethrows.
 */
#include "inference/adapter_onnx.hpp"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "cnn/network_labels.hpp"
#include "cnn/network_reader.hpp"
#include "data/context.hpp"
#include "inference/ort_runtime.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/integrity_constants.hpp"

namespace nyx {
namespace cnn {

using utils::binaryio::bifstream;
using utils::binaryio::loadIntBin;

namespace {

// A function-local static is created on first use, so the lock works even when called during
// static initialisation of other files.
std::mutex& directoryMutex() {
  static std::mutex m;
  return m;
}

// Read and written only while directoryMutex is held.
std::string& directory() {
  static std::string d;
  return d;
}

// For example, {1, 3, 112, 112} gives "(1, 3, 112, 112)".
std::string dimsText(const std::vector<std::int64_t>& dims) {
  std::ostringstream out;
  out << "(";
  for (std::size_t i = 0; i < dims.size(); ++i) out << (i ? ", " : "") << dims[i];
  out << ")";
  return out.str();
}

std::string sizeText(const Size& s) {
  std::ostringstream out;
  out << "(" << s.channels << ", " << s.rows << ", " << s.cols << ")";
  return out.str();
}

// An empty range gives 1. A dynamic dimension (-1) left in dims makes the product negative, and
// the callers reject that.
std::int64_t product(const std::vector<std::int64_t>& dims, std::size_t from) {
  std::int64_t p = 1;
  for (std::size_t i = from; i < dims.size(); ++i) p *= dims[i];
  return p;
}

}  // namespace

void setOnnxLibraryDirectory(const std::string& library_path) {
  std::string dir = library_path;
  // For example, "/opt/lib/libort.so" keeps "/opt/lib/". "libort.so" (no slash) and "/libort.so"
  // (slash at 0) both give "".
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0)
    dir.resize(slash + 1);
  else
    dir.clear();
  // Only the assignment is locked; the folder is computed outside the lock.
  std::lock_guard<std::mutex> lock(directoryMutex());
  directory() = std::move(dir);
}

std::string onnxLibraryDirectory() {
  // Returns a copy, so callers hold no reference into the shared string.
  std::lock_guard<std::mutex> lock(directoryMutex());
  return directory();
}

// ---------------------------------------------------------------------------

void OnnxModelSession::check(OrtStatus* status) const {
  // A null status means success.
  if (!status) return;
  // The message is copied before the status that owns it is released.
  std::string message = _api->GetErrorMessage(status);
  _api->ReleaseStatus(status);
  throw NYX_FAIL_D(0xaade2e30, message);
}

OnnxModelSession::OnnxModelSession(const char* model, std::size_t length, const Size& input_size,
                                   const utils::InferenceSettings& settings,
                                   const std::string& library_directory)
    : _input_channels(input_size.channels),
      _input_rows(input_size.rows),
      _input_cols(input_size.cols) {
  // The settings' folder wins over the process-wide one. When both are empty, library_path is left
  // unset.
  nyx::data::context::v2::Context config;
  config["use_cuda"] = settings.use_cuda;
  config["use_legacy"] = settings.use_legacy;
  if (!settings.path_to_lib_dir.empty())
    config["library_path"] = settings.path_to_lib_dir;
  else if (!library_directory.empty())
    config["library_path"] = library_directory;
  // _api is set before the try block, so release() in the handler can free what was created.
  inference::OrtRuntime& runtime = inference::OrtRuntime::get(config);
  _api = runtime.api();

  try {
    check(_api->CreateSessionOptions(&_session_options));
    check(_api->SetIntraOpNumThreads(_session_options, settings.num_threads));
    // Mode 0 keeps the default mode, and the inter-op thread count is then never set.
    if (settings.execution_mode != 0) {
      check(_api->SetSessionExecutionMode(_session_options,
                                          static_cast<ExecutionMode>(settings.execution_mode)));
      check(_api->SetInterOpNumThreads(_session_options, settings.inter_op_num_threads));
    }
    check(_api->SetSessionGraphOptimizationLevel(_session_options, ORT_ENABLE_ALL));
    if (settings.use_cuda) {
      // The legacy path goes through the runtime's own wrapper. The other path fills a
      // value-initialised options struct, so every field not named is zero.
      if (settings.use_legacy) {
        check(runtime.SessionOptionsAppendExecutionProvider_CUDA(_session_options,
                                                                 settings.gpu_index));
      } else {
        OrtCUDAProviderOptions cuda{};
        cuda.device_id = settings.gpu_index;
        cuda.cudnn_conv_algo_search =
            static_cast<OrtCudnnConvAlgoSearch>(settings.cudnn_conv_algo_search);
        cuda.gpu_mem_limit = static_cast<std::size_t>(settings.gpu_mem_limit);
        cuda.arena_extend_strategy = settings.arena_extend_strategy;
        cuda.do_copy_in_default_stream = settings.do_copy_in_default_stream;
        cuda.has_user_compute_stream = 0;
        cuda.user_compute_stream = nullptr;
        cuda.default_memory_arena_cfg = nullptr;
        check(_api->SessionOptionsAppendExecutionProvider_CUDA(_session_options, &cuda));
      }
    }
    // This allocator allocates the input and output names, and release() frees them through it.
    check(_api->GetAllocatorWithDefaultOptions(&_allocator));
    check(_api->CreateSessionFromArray(runtime.env(), model, length, _session_options, &_session));

    std::size_t input_count = 0, output_count = 0;
    check(_api->SessionGetInputCount(_session, &input_count));
    check(_api->SessionGetOutputCount(_session, &output_count));

    // Releases the type info when the lambda leaves, including when a check throws.
    struct TypeInfo {
      const OrtApi* api;
      OrtTypeInfo* info = nullptr;
      ~TypeInfo() {
        if (info) api->ReleaseTypeInfo(info);
      }
    };
    // Element type of the model's first input or output; its dimensions are
    // read into `dims` only when it is a float tensor.
    auto describeTensor = [&](bool input, std::vector<std::int64_t>& dims) {
      TypeInfo type_info{_api};
      check(input ? _api->SessionGetInputTypeInfo(_session, 0, &type_info.info)
                  : _api->SessionGetOutputTypeInfo(_session, 0, &type_info.info));
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      check(_api->CastTypeInfoToTensorInfo(type_info.info, &tensor));
      ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      // A non-tensor input or output leaves tensor null and type UNDEFINED, so the following
      // assert fails.
      if (tensor) check(_api->GetTensorElementType(tensor, &type));
      if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return type;
      std::size_t count = 0;
      check(_api->GetDimensionsCount(tensor, &count));
      dims.resize(count);
      check(_api->GetDimensions(tensor, dims.data(), count));
      return type;
    };

    check(_api->SessionGetInputName(_session, 0, _allocator, &_input_name));
    NYX_ASSERT_ANON(describeTensor(true, _input_dims) == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 0xa5c5e00c);
    // A dynamic batch becomes 1, so the product and the tensor created in run use a concrete
    // shape; other dimensions are kept.
    if (!_input_dims.empty() && _input_dims[0] == -1) _input_dims[0] = 1;
    NYX_ASSERT_ANON(_input_dims.size() == 4, 0xa5c5e00b);

    check(_api->SessionGetOutputName(_session, 0, _allocator, &_output_name));
    NYX_ASSERT_ANON(describeTensor(false, _output_dims) == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 0xa5c5e04c);
    // The first output dimension is forced to 1 whatever the model declares, before the count is
    // taken.
    if (!_output_dims.empty()) _output_dims[0] = 1;
    _output_count = product(_output_dims, 0);
    // run uses this CPU memory info to wrap the caller's buffer.
    check(_api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &_memory_info));

    // The input is fed as the adapter's input floats: both must agree.
    const std::int64_t model_input = product(_input_dims, 0);
    // For example, dims (1, 3, 112, 112) give 37632, which must equal the total of an input_size
    // of (3, 112, 112).
    if (model_input < 0 ||
        static_cast<std::uint64_t>(model_input) != input_size.total())
      throw NYX_FAIL_D(0xaade2e31, "ERROR: the input size " << sizeText(input_size)
                                       << " does not match the model's first input "
                                       << dimsText(_input_dims));
  } catch (...) {
    // The destructor does not run for a constructor that throws, so partial handles are freed
    // here.
    release();
    throw;
  }
}

OnnxModelSession::~OnnxModelSession() { release(); }

// Every pointer is reset after it is freed, so a second call frees nothing again. Statuses from
// the frees are dropped, to keep the function noexcept.
void OnnxModelSession::release() noexcept {
  if (!_api) return;
  auto ignore = [this](OrtStatus* status) {
    if (status) _api->ReleaseStatus(status);
  };
  // The names are freed through the allocator that returned them.
  if (_input_name && _allocator) ignore(_api->AllocatorFree(_allocator, _input_name));
  if (_output_name && _allocator) ignore(_api->AllocatorFree(_allocator, _output_name));
  _input_name = nullptr;
  _output_name = nullptr;
  if (_memory_info) _api->ReleaseMemoryInfo(_memory_info);
  if (_session) _api->ReleaseSession(_session);
  if (_session_options) _api->ReleaseSessionOptions(_session_options);
  _memory_info = nullptr;
  _session = nullptr;
  _session_options = nullptr;
}

// Value releases both tensors on every exit path, including a throwing check.
void OnnxModelSession::run(const float* input, float* output) {
  struct Value {
    const OrtApi* api;
    OrtValue* value = nullptr;
    ~Value() {
      if (value) api->ReleaseValue(value);
    }
  } in{_api}, out{_api};
  // Equals the model input's element count in bytes, because the constructor required the two
  // counts to match.
  const std::size_t bytes = sizeof(float) * _input_channels * _input_rows * _input_cols;
  // The tensor wraps the caller's memory without copying it, so input must stay valid until Run
  // returns; the API takes a non-const pointer.
  check(_api->CreateTensorWithDataAsOrtValue(_memory_info, const_cast<float*>(input), bytes,
                                             _input_dims.data(), _input_dims.size(),
                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in.value));
  const char* input_names[] = {_input_name};
  const char* output_names[] = {_output_name};
  check(_api->Run(_session, nullptr, input_names, &in.value, 1, output_names, 1, &out.value));
  // The input value is released right after Run, and the pointer is cleared so Value does not
  // release it again.
  _api->ReleaseValue(in.value);
  in.value = nullptr;

  int is_tensor = 0;
  check(_api->IsTensor(out.value, &is_tensor));
  NYX_ASSERT_T(is_tensor, "isTensor", 0x9f4ec448);
  // The run's real output must hold the floats the adapter copies.
  OrtTensorTypeAndShapeInfo* info = nullptr;
  check(_api->GetTensorTypeAndShape(out.value, &info));
  std::size_t elements = 0;
  // The status is held until the shape info is released, so a failing count does not leak the
  // info.
  OrtStatus* status = _api->GetTensorShapeElementCount(info, &elements);
  _api->ReleaseTensorTypeAndShapeInfo(info);
  check(status);
  // Guards the memcpy below: the output buffer holds exactly _output_count floats.
  if (elements != static_cast<std::size_t>(_output_count))
    throw NYX_FAIL_D(0xaade2e33, "ERROR: the model gave " << elements << " output values, "
                                                          << _output_count << " expected");
  void* data = nullptr;
  check(_api->GetTensorMutableData(out.value, &data));
  std::memcpy(output, data, sizeof(float) * static_cast<std::size_t>(_output_count));
}

// ---------------------------------------------------------------------------

std::int32_t AdapterONNX::modelHash(const unsigned char* bytes, std::size_t length) {
  using namespace utils::integrity;
  // A polynomial rolling hash over the bytes; zero bytes return the initial value unchanged.
  std::uint32_t h = kOnnxModelHashInitial;
  for (std::size_t i = 0; i < length; ++i)
    h = (h * kOnnxModelHashMultiplier + bytes[i]) % kOnnxModelHashModulus;
  return static_cast<std::int32_t>(h);
}

AdapterONNX::AdapterONNX(bifstream& stream, const utils::InferenceSettings& settings)
    : _mutex(std::make_shared<std::mutex>()) {
  // The sizes come first in the stream, before the model length.
  loadSizes(stream);
  const std::int32_t length = loadIntBin(stream);
  // Rejected before any allocation.
  if (length < 0)
    throw std::length_error("ONNX model length " + std::to_string(length) + " is negative");
  const std::int64_t remaining = stream.remaining();
  // A negative remaining count skips the bound check.
  NYX_ASSERT_TD(remaining < 0 || length <= remaining, "model_bytes <= remaining_bytes", 0x00000000,
                "the model needs " << length << " bytes, the stream holds " << remaining);
  std::vector<char> model(static_cast<std::size_t>(length));
  if (length > 0) stream.read(model.data(), model.size());
  // Catches a read that ended early.
  NYX_ASSERT_T(stream.stream().good(), "file.good()", 0x00000000);
  // The hash covers the bytes exactly as read.
  _mini_hash = modelHash(reinterpret_cast<const unsigned char*>(model.data()), model.size());

  // The process-wide folder is read once here; later changes do not affect this adapter.
  _session = std::make_unique<OnnxModelSession>(model.data(), model.size(), _input_size, settings,
                                                onnxLibraryDirectory());
  // Forward copies exactly the model's output count into the output tensor.
  if (static_cast<std::uint64_t>(_session->outputCount()) != _output_size.total() ||
      _session->outputCount() < 0)
    throw NYX_FAIL_D(0xaade2e32, "ERROR: the output size " << sizeText(_output_size)
                                     << " does not match the model's first output "
                                     << dimsText(_session->outputDims()));
}

AdapterONNX::~AdapterONNX() = default;

void AdapterONNX::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  // Serialises runs on this adapter's single session.
  std::lock_guard<std::mutex> lock(*_mutex);
  const Size& in = _input_size;
  Tensor work;
  // The work tensor holds exactly the input's channels * rows * cols floats.
  allocateAlignedFloats(work, in, pool);
  const float* src = input.data();
  float* dst = work.data();
  const std::uint64_t C = in.channels, H = in.rows, W = in.cols;
  // Interleaved element (r, c, ch) moves from (r * W + c) * C + ch to ch * H * W + r * W + c. For
  // example, r = 0, c = 2, ch = 1 moves from index 7 to 12546.
  if (in.total() == 37632) {
    // The size of a 3 x 112 x 112 image: fed in planar order.
    for (std::uint64_t ch = 0; ch < C; ++ch)
      for (std::uint64_t r = 0; r < H; ++r)
        for (std::uint64_t c = 0; c < W; ++c)
          dst[ch * H * W + r * W + c] = src[(r * W + c) * C + ch];
  } else {
    // Any other size is copied as it is and must already be in the model's order.
    std::memcpy(dst, src, sizeof(float) * in.total());
  }
  // Its total equals the session's output count, as checked in the constructor, so run fills it
  // completely.
  allocateAlignedFloats(output, _output_size, pool);
  _session->run(work.data(), output.data());
}

namespace {

// The trailing int32 argument is ignored.
cv::Ptr<Module> readAdapterOnnx(bifstream& stream, const utils::InferenceSettings& settings,
                                std::int32_t) {
  return cv::Ptr<Module>(new AdapterONNX(stream, settings));
}

// A namespace-scope object, so the reader for the adapter_onnx label is registered during static
// initialisation.
const ModuleReaderRegistration registration(labels::adapter_onnx, &readAdapterOnnx);

}  // namespace

}  // namespace cnn
}  // namespace nyx
