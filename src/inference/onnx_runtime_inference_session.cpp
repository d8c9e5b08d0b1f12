/*
 * Runs an in-memory ONNX model through the ONNX Runtime C API. The constructor reads its settings
 * from a Context and builds session options with an optional TensorRT or CUDA provider. It then
 * creates the session and records each input's name, type and shape and each output's name and
 * type. infer wraps the caller's input buffers as tensors, runs the session, and copies the tensor
 * outputs one after the other into a single malloc'd buffer, recording their shapes.
 * setInputDimension changes a dynamic first dimension between runs. A process-wide shared mutex
 * keeps session creation from overlapping any run.
 */
#include "inference/onnx_runtime_inference_session.hpp"

#include <boost/thread/shared_mutex.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "data/context.hpp"
#include "inference/ort_runtime.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace inference {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

// Held exclusively while any session is being created, shared around every
// run of any session.
boost::shared_mutex& sessionsLock() {
  // Function-local static, built on first use and shared by every session in the process.
  static boost::shared_mutex lock;
  return lock;
}

// Owns the OrtValues of one run.
class Values {
 public:
  // Starts with n null slots that Run fills. The destructor releases whatever slots still hold
  // values, including outputs left behind when an exception ends infer early.
  Values(const OrtApi* api, std::size_t n) : _api(api), _values(n, nullptr) {}
  ~Values() {
    for (OrtValue* v : _values)
      if (v) _api->ReleaseValue(v);
  }
  OrtValue** data() { return _values.data(); }
  OrtValue*& operator[](std::size_t i) { return _values[i]; }
  std::size_t size() const { return _values.size(); }

 private:
  const OrtApi* _api;
  std::vector<OrtValue*> _values;
};

// Releases the type info at scope end, so each loop iteration frees its own info even when a later
// check throws.
struct TypeInfoGuard {
  const OrtApi* api;
  OrtTypeInfo* info = nullptr;
  ~TypeInfoGuard() {
    if (info) api->ReleaseTypeInfo(info);
  }
};

}  // namespace

// The status is released before throwing because nothing would free it after the throw; only its
// message is carried into the exception.
void OnnxRuntimeInferenceSession::checkStatus(OrtStatus* status) const {
  if (!status) return;
  std::string message = _api->GetErrorMessage(status);
  _api->ReleaseStatus(status);
  throw nyx::utils::rassert::Error(0xa9c6bf42, message);
}

// A throw anywhere in the body runs release() before rethrowing, because the destructor does not
// run for a constructor that failed.
OnnxRuntimeInferenceSession::OnnxRuntimeInferenceSession(const Context& config) {
  try {
    OrtRuntime& runtime = OrtRuntime::get(config);
    _api = runtime.api();

    const bool enable_trace = getContextValue<bool>(config, "enable_trace", false);
    const long intra_op_num_threads = getContextValue<long>(config, "intra_op_num_threads", 1);
    const long execution_mode = getContextValue<long>(config, "execution_mode", 0);
    const long inter_op_num_threads = getContextValue<long>(config, "inter_op_num_threads", 1);
    // Unlike the optional settings above, the model buffer and its size are read without a
    // default. They go to CreateSessionFromArray below.
    char* model_buffer = config["model_buffer"].get<char*>();
    const unsigned long model_buffer_size = config["model_buffer_size"].get<unsigned long>();
    const bool use_fp16 = getContextValue<bool>(config, "use_fp16", false);
    const bool use_cache = getContextValue<bool>(config, "use_cache", false);
    const std::string cache_path = getContextValue<std::string>(config, "cache_path", "");
    const bool enable_session_log = getContextValue<bool>(config, "enable_session_log", false);
    const bool enable_run_log = getContextValue<bool>(config, "enable_run_log", false);

    checkStatus(_api->CreateSessionOptions(&_session_options));
    checkStatus(_api->SetIntraOpNumThreads(_session_options, static_cast<int>(intra_op_num_threads)));
    // Mode 0 is sequential and keeps the default. The mode and the inter-op thread count are set
    // only for another mode.
    if (execution_mode != 0) {
      checkStatus(_api->SetSessionExecutionMode(_session_options,
                                                static_cast<ExecutionMode>(execution_mode)));
      checkStatus(
          _api->SetInterOpNumThreads(_session_options, static_cast<int>(inter_op_num_threads)));
    }
    // Profiling output files are named with the prefix "profile".
    if (enable_trace) checkStatus(_api->EnableProfiling(_session_options, "profile"));
    checkStatus(_api->SetSessionGraphOptimizationLevel(_session_options, ORT_ENABLE_ALL));
    // Severity and verbosity 0 are the most detailed logging levels.
    if (enable_session_log) {
      checkStatus(_api->SetSessionLogId(_session_options, "OnnxRuntime"));
      checkStatus(_api->SetSessionLogVerbosityLevel(_session_options, 0));
      checkStatus(_api->SetSessionLogSeverityLevel(_session_options, 0));
    }
    // Without run logging, _run_options stays null and Run is called with null run options.
    if (enable_run_log) {
      checkStatus(_api->CreateRunOptions(&_run_options));
      checkStatus(_api->RunOptionsSetRunTag(_run_options, "OnnxRuntime"));
      checkStatus(_api->RunOptionsSetRunLogSeverityLevel(_run_options, 0));
      checkStatus(_api->RunOptionsSetRunLogVerbosityLevel(_run_options, 0));
    }

    // Held until the try block ends, covering provider setup, session creation and the metadata
    // reads, so no run of any session overlaps them.
    std::unique_lock<boost::shared_mutex> exclusive(sessionsLock());

    // use_tensorrt and use_cuda have no defaults. TensorRT is chosen when both are set, and with
    // neither the session runs on the default CPU provider.
    const bool use_tensorrt = config["use_tensorrt"].get<bool>();
    if (use_tensorrt) {
      const long device_id = getContextValue<long>(config, "device_id", 0);
      // The engine cache is enabled only when use_cache is set and cache_path is non-empty;
      // otherwise its path value is empty.
      const bool engine_cache = use_cache && !cache_path.empty();
      const std::string device = std::to_string(device_id);
      const char* keys[] = {
          "device_id",
          "trt_max_partition_iterations",
          "trt_min_subgraph_size",
          "trt_max_workspace_size",
          "trt_fp16_enable",
          "trt_int8_enable",
          "trt_int8_calibration_table_name",
          "trt_int8_use_native_calibration_table",
          "trt_dla_enable",
          "trt_dla_core",
          "trt_dump_subgraphs",
          "trt_engine_cache_enable",
          "trt_engine_cache_path",
          "trt_engine_decryption_enable",
          "trt_engine_decryption_lib_path",
          "trt_force_sequential_engine_build",
      };
      // Values pair with keys by position: the device id, 1000 partition iterations, a minimum
      // subgraph size of 1, a 1073741824-byte (1 GiB) workspace, fp16 from use_fp16, and the
      // engine cache from engine_cache. Every other option is off.
      const char* values[] = {
          device.c_str(),
          "1000",
          "1",
          "1073741824",
          use_fp16 ? "1" : "0",
          "0",
          "",
          "0",
          "0",
          "0",
          "0",
          engine_cache ? "1" : "0",
          engine_cache ? cache_path.c_str() : "",
          "0",
          "",
          "0",
      };
      // Both arrays hold const char* elements, so equal byte sizes mean equal counts.
      static_assert(sizeof(keys) == sizeof(values), "one value per key");
      OrtTensorRTProviderOptionsV2* trt = nullptr;
      checkStatus(_api->CreateTensorRTProviderOptions(&trt));
      // Frees the TensorRT provider options when this block is left, whether normally or by a
      // throw from the update or append below.
      struct TrtGuard {
        const OrtApi* api;
        OrtTensorRTProviderOptionsV2* options;
        ~TrtGuard() { api->ReleaseTensorRTProviderOptions(options); }
      } trt_guard{_api, trt};
      checkStatus(_api->UpdateTensorRTProviderOptions(trt, keys, values,
                                                      sizeof(keys) / sizeof(keys[0])));
      checkStatus(_api->SessionOptionsAppendExecutionProvider_TensorRT_V2(_session_options, trt));
    } else if (config["use_cuda"].get<bool>()) {
      const long device_id = getContextValue<long>(config, "device_id", 0);
      // use_legacy goes through OrtRuntime's device-id call instead of filling the options struct
      // below.
      const bool use_legacy = config["use_legacy"].get<bool>();
      if (use_legacy) {
        checkStatus(runtime.SessionOptionsAppendExecutionProvider_CUDA(
            _session_options, static_cast<std::int32_t>(device_id)));
      } else {
        OrtCUDAProviderOptions cuda{};
        cuda.device_id = static_cast<int>(device_id);
        cuda.cudnn_conv_algo_search = OrtCudnnConvAlgoSearchExhaustive;
        // 2147483648 bytes caps the provider's GPU memory at 2 GiB. Exhaustive search benchmarks
        // the cuDNN convolution algorithms.
        cuda.gpu_mem_limit = 2147483648ull;
        cuda.arena_extend_strategy = 0;
        cuda.do_copy_in_default_stream = 1;
        cuda.has_user_compute_stream = 0;
        cuda.user_compute_stream = nullptr;
        cuda.default_memory_arena_cfg = nullptr;
        checkStatus(_api->SessionOptionsAppendExecutionProvider_CUDA(_session_options, &cuda));
      }
    }

    // The default allocator owns the input and output name strings fetched below, and release()
    // frees them through it.
    checkStatus(_api->GetAllocatorWithDefaultOptions(&_allocator));
    checkStatus(_api->CreateSessionFromArray(runtime.env(), model_buffer, model_buffer_size,
                                             _session_options, &_session));

    std::size_t input_count = 0, output_count = 0;
    checkStatus(_api->SessionGetInputCount(_session, &input_count));
    checkStatus(_api->SessionGetOutputCount(_session, &output_count));

    for (std::size_t i = 0; i < input_count; ++i) {
      char* name = nullptr;
      checkStatus(_api->SessionGetInputName(_session, i, _allocator, &name));
      // The name pointers are kept in the array form that Run takes. They stay valid until
      // release() frees them.
      _input_names.push_back(name);
      TypeInfoGuard type_info{_api};
      checkStatus(_api->SessionGetInputTypeInfo(_session, i, &type_info.info));
      const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
      checkStatus(_api->CastTypeInfoToTensorInfo(type_info.info, &tensor_info));
      // A sequence or map cannot be fed from the caller's bytes.
      if (!tensor_info)
        throw NYX_FAIL_D(0xa9c6bf46, "ERROR: input " << i << " of the model is not a tensor");
      ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      std::size_t dims_count = 0;
      std::vector<std::int64_t> shape;
      checkStatus(_api->GetTensorElementType(tensor_info, &type));
      checkStatus(_api->GetDimensionsCount(tensor_info, &dims_count));
      shape.resize(dims_count);
      checkStatus(_api->GetDimensions(tensor_info, shape.data(), dims_count));
      _input_types.push_back(static_cast<std::int32_t>(type));
      // Only a first dimension of -1 counts as dynamic. It starts at the config's batch_size and
      // setInputDimension can change it later. A second dimension of -1 is fixed at 1 and cannot
      // be changed. Example: {-1,-1,224} with batch_size 4 becomes {4,1,224}, which is 896
      // elements. A -1 in any later position stays, and the count becomes -1.
      const bool dynamic = !shape.empty() && shape[0] == -1;
      _dynamic_inputs.push_back(dynamic);
      if (dynamic) shape[0] = config["batch_size"].get<long>();
      if (shape.size() >= 2 && shape[1] == -1) shape[1] = 1;
      // -1 (refused by infer) while a dimension is unset or the count
      // overflows.
      _input_counts.push_back(checkedElementCount(shape));
      _input_shapes.push_back(std::move(shape));
    }

    for (std::size_t i = 0; i < output_count; ++i) {
      char* name = nullptr;
      checkStatus(_api->SessionGetOutputName(_session, i, _allocator, &name));
      _output_names.push_back(name);
      TypeInfoGuard type_info{_api};
      checkStatus(_api->SessionGetOutputTypeInfo(_session, i, &type_info.info));
      const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
      checkStatus(_api->CastTypeInfoToTensorInfo(type_info.info, &tensor_info));
      // The result buffer and its shapes describe tensors only: a sequence
      // or map output would pair the types with the wrong shapes.
      if (!tensor_info)
        throw NYX_FAIL_D(0xa9c6bf45, "ERROR: output " << i << " of the model is not a tensor");
      ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      checkStatus(_api->GetTensorElementType(tensor_info, &type));
      // infer sizes each output's copy from _output_element_types; both vectors get the same code.
      _output_element_types.push_back(static_cast<std::int32_t>(type));
      _output_types.push_back(static_cast<std::int32_t>(type));
    }

    // Describes the caller's input buffers as CPU memory when infer wraps them as tensors.
    checkStatus(_api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &_memory_info));
  } catch (...) {
    release();
    throw;
  }
}

OnnxRuntimeInferenceSession::~OnnxRuntimeInferenceSession() { release(); }

// Does nothing while _api is unset. Otherwise it frees the names and then the memory info, session
// and option objects, nulling each one so a second call frees nothing again.
void OnnxRuntimeInferenceSession::release() noexcept {
  if (!_api) return;
  // Status errors are dropped unread, because release is noexcept and runs from the destructor and
  // from the constructor's catch.
  auto ignore = [this](OrtStatus* status) {
    if (status) _api->ReleaseStatus(status);
  };
  for (char* name : _input_names)
    if (name && _allocator) ignore(_api->AllocatorFree(_allocator, name));
  for (char* name : _output_names)
    if (name && _allocator) ignore(_api->AllocatorFree(_allocator, name));
  _input_names.clear();
  _output_names.clear();
  if (_memory_info) _api->ReleaseMemoryInfo(_memory_info);
  if (_session) _api->ReleaseSession(_session);
  if (_session_options) _api->ReleaseSessionOptions(_session_options);
  if (_run_options) _api->ReleaseRunOptions(_run_options);
  _memory_info = nullptr;
  _session = nullptr;
  _session_options = nullptr;
  _run_options = nullptr;
}

std::int32_t OnnxRuntimeInferenceSession::inputElementSize() {
  // Returns the size of the first input's type, or 4 when the model has no inputs. For models
  // whose inputs differ in type, inputByteCount gives each input its own size.
  return _input_types.empty() ? 4 : onnxElementSize(_input_types[0]);
}

// Uses each input's own element size and the count that setInputDimension keeps current. Example:
// a float input of 3x224x224 is 150528 elements times 4 = 602112 bytes.
std::int64_t OnnxRuntimeInferenceSession::inputByteCount(std::size_t index) {
  if (index >= _input_counts.size()) return -1;
  return checkedProduct(_input_counts[index], onnxElementSize(_input_types[index]));
}

std::shared_ptr<unsigned char> OnnxRuntimeInferenceSession::infer(std::vector<void*> inputs) {
  const std::size_t input_count = _input_names.size();
  const std::size_t output_count = _output_names.size();
  // Pointers beyond the model's input count are ignored.
  if (inputs.size() < input_count)
    throw NYX_FAIL_D(0xa9c6bf43, "ERROR: " << inputs.size() << " input pointers for a model with "
                                           << input_count << " inputs");

  // Both holders exist before the first tensor is made, so a throw further down releases every
  // value created so far.
  Values input_values(_api, input_count);
  Values output_values(_api, output_count);
  for (std::size_t i = 0; i < input_count; ++i) {
    const std::int64_t count = _input_counts[i];
    // A -1 count means an unset dynamic dimension or an overflowing product.
    if (count < 0)
      throw NYX_FAIL_D(0xa9c6bf44, "ERROR: input " << i << " has an unset dynamic dimension");
    const std::size_t bytes =
        static_cast<std::size_t>(onnxElementSize(_input_types[i])) * static_cast<std::size_t>(count);
    // The tensor wraps inputs[i] without copying, so the caller's buffer must hold at least bytes
    // and stay valid until Run returns.
    checkStatus(_api->CreateTensorWithDataAsOrtValue(
        _memory_info, inputs[i], bytes, _input_shapes[i].data(), _input_shapes[i].size(),
        static_cast<ONNXTensorElementDataType>(_input_types[i]), &input_values[i]));
  }

  OrtStatus* status = nullptr;
  {
    // The shared lock covers only Run. Runs of different sessions can proceed together, but each
    // waits while any session is being created.
    boost::shared_lock<boost::shared_mutex> shared(sessionsLock());
    status = _api->Run(_session, _run_options, _input_names.data(), input_values.data(), input_count,
                       _output_names.data(), output_count, output_values.data());
  }
  // Checked after the scope ends, so the lock is already released when an error is thrown.
  checkStatus(status);

  // Only the last run is described. _output_shapes and _output_counts get one entry per tensor
  // output, in output order.
  _output_shapes.clear();
  _output_counts.clear();
  std::vector<bool> is_tensor(output_count, false);
  for (std::size_t i = 0; i < output_count; ++i) {
    int tensor = 0;
    checkStatus(_api->IsTensor(output_values[i], &tensor));
    is_tensor[i] = tensor != 0;
    if (!tensor) continue;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    checkStatus(_api->GetTensorTypeAndShape(output_values[i], &info));
    std::size_t dims_count = 0;
    std::vector<std::int64_t> shape;
    // The shape info is released before checkStatus can throw, so a failing dimension query does
    // not leak it.
    OrtStatus* s = _api->GetDimensionsCount(info, &dims_count);
    if (!s) {
      shape.resize(dims_count);
      s = _api->GetDimensions(info, shape.data(), dims_count);
    }
    _api->ReleaseTensorTypeAndShapeInfo(info);
    checkStatus(s);
    const std::int64_t count = checkedElementCount(shape);
    if (count < 0)
      throw NYX_FAIL_D(0xa9c6bf47, "ERROR: output " << i << " has no valid element count");
    _output_counts.push_back(count);
    _output_shapes.push_back(std::move(shape));
  }

  std::size_t total = 0;
  // i walks all outputs while t indexes _output_counts, which only has entries for tensor outputs.
  for (std::size_t i = 0, t = 0; i < output_count; ++i) {
    if (!is_tensor[i]) continue;
    total += static_cast<std::size_t>(onnxElementSize(_output_element_types[i])) *
             static_cast<std::size_t>(_output_counts[t++]);
  }
  // Asks for one byte when total is 0, because malloc(0) may return null; a null result then
  // always means out of memory.
  void* raw = std::malloc(total ? total : 1);
  if (!raw) throw std::bad_alloc();
  // The deleter calls free to match the malloc above.
  std::shared_ptr<unsigned char> result(static_cast<unsigned char*>(raw),
                                        [](unsigned char* p) { std::free(p); });

  std::size_t offset = 0;
  for (std::size_t i = 0, t = 0; i < output_count; ++i) {
    if (!is_tensor[i]) continue;
    const std::size_t bytes = static_cast<std::size_t>(onnxElementSize(_output_element_types[i])) *
                              static_cast<std::size_t>(_output_counts[t++]);
    // Outputs of zero bytes, from no elements or a type of size 0, are skipped without asking for
    // their data but still released.
    if (bytes) {
      void* data = nullptr;
      checkStatus(_api->GetTensorMutableData(output_values[i], &data));
      std::memcpy(result.get() + offset, data, bytes);
    }
    // Released as soon as it is copied. Nulling the slot keeps Values from releasing it again.
    _api->ReleaseValue(output_values[i]);
    output_values[i] = nullptr;
    offset += bytes;
  }
  // Layout example: a float {1,4} output followed by an int64 {1,2} output gives 16 bytes at
  // offset 0 and 16 bytes at offset 16, 32 in all.
  return result;
}

bool OnnxRuntimeInferenceSession::setInputDimension(std::uint64_t index, std::int64_t value) {
  // Only inputs whose model shape started with -1 can change.
  if (index >= _input_shapes.size() || !_dynamic_inputs[index]) return false;
  std::vector<std::int64_t>& shape = _input_shapes[index];
  // The same value skips recounting.
  if (shape[0] == value) return true;
  shape[0] = value;
  // Recounted here so infer and inputByteCount see the new batch. A negative value makes the count
  // -1, and infer then refuses the input.
  _input_counts[index] = checkedElementCount(shape);
  return true;
}

}  // namespace inference
}  // namespace nyx
