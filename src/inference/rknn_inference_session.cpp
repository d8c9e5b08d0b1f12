/*
 * Wraps one runtime context built from an in-memory model. The constructor gets the process-wide
 * RknnRuntime, creates a context from the model bytes, queries the input and output tensors,
 * records their shapes and element counts and prepares the single input record. infer then binds
 * the caller's buffer to that record, runs the model and copies every output, as floats, into one
 * contiguous buffer. Any negative runtime result throws, and the context is destroyed either when
 * the constructor fails or when the session is destroyed.
 */
#include "inference/rknn_inference_session.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "data/context.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace inference {

using nyx::data::context::v2::Context;

// The model bytes are passed to rknn_init with a 32-bit size, so a buffer larger than the 32-bit
// range is rejected before the call.
RknnInferenceSession::RknnInferenceSession(const Context& config) {
  _runtime = &RknnRuntime::get(config);
  const unsigned long model_size = config["model_buffer_size"].get<unsigned long>();
  char* model = config["model_buffer"].get<char*>();
  _float_input = config["use_float_input"].get<bool>();
  if (model_size > std::numeric_limits<std::uint32_t>::max())
    throw NYX_FAIL_D(0x7f780070, "ERROR: model of " << model_size << " bytes is too large");

  checkRknn(_runtime->rknn_init(&_context, model, static_cast<std::uint32_t>(model_size), 0,
                                nullptr));
  // Set only after a successful init, because the destructor destroys the context only when this
  // flag is set. The catch below destroys the context itself, since a constructor that throws
  // never reaches the destructor.
  _has_context = true;
  try {
    rknn::InOutCount counts{};
    checkRknn(_runtime->rknn_query(_context, rknn::kQueryInOutCount, &counts, sizeof(counts)));
    _input_count = counts.inputs;
    _output_count = counts.outputs;
    // One input record is handed to the runtime, and the result is the first
    // output: other models cannot be run.
    if (_input_count != 1 || _output_count == 0)
      throw NYX_FAIL_D(0x7f780071, "ERROR: the model has " << _input_count << " inputs and "
                                                           << _output_count
                                                           << " outputs; one input and at least "
                                                              "one output are supported");

    for (std::uint32_t i = 0; i < _input_count; ++i) {
      rknn::TensorAttr attr;
      // The record is zeroed and given only its index; the runtime fills in the rest for that
      // tensor.
      std::memset(&attr, 0, sizeof(attr));
      attr.index = i;
      checkRknn(_runtime->rknn_query(_context, rknn::kQueryInputAttr, &attr, sizeof(attr)));
      // Only the first four dimensions are used as the input shape.
      if (attr.n_dims < 4)
        throw NYX_FAIL_D(0x7f780072, "ERROR: input " << i << " has " << attr.n_dims
                                                     << " dimensions, 4 expected");
      std::vector<std::int64_t> shape;
      // Shapes are stored in N,C,H,W order, and any layout other than NCHW is read as NHWC. For
      // example, dims {1,224,224,3} become {1,3,224,224}.
      if (attr.layout == rknn::kLayoutNCHW)
        shape = {attr.dims[0], attr.dims[1], attr.dims[2], attr.dims[3]};
      else
        shape = {attr.dims[0], attr.dims[3], attr.dims[1], attr.dims[2]};
      // The input size is fixed by the model, which is why setInputDimension refuses every change.
      _dynamic_inputs.push_back(false);
      _input_counts.push_back(checkedElementCount(shape));
      _input_shapes.push_back(std::move(shape));
    }
    for (std::uint32_t j = 0; j < _output_count; ++j) {
      rknn::TensorAttr attr;
      std::memset(&attr, 0, sizeof(attr));
      attr.index = j;
      checkRknn(_runtime->rknn_query(_context, rknn::kQueryOutputAttr, &attr, sizeof(attr)));
      if (attr.n_dims > rknn::kMaxDims)
        throw NYX_FAIL_D(0x7f780072, "ERROR: output " << j << " has " << attr.n_dims
                                                      << " dimensions");
      std::vector<std::int64_t> shape(attr.dims, attr.dims + attr.n_dims);
      // The same type code is recorded for every output, because infer asks the runtime for floats
      // only.
      _output_types.push_back(1);
      const std::int64_t count = checkedElementCount(shape);
      // A negative result is treated as an output whose byte size is too large.
      if (checkedProduct(count, sizeof(float)) < 0)
        throw NYX_FAIL_D(0x7f780072, "ERROR: output " << j << " is too large");
      _output_counts.push_back(count);
      _output_shapes.push_back(std::move(shape));
    }

    // For example, 150528 elements take 150528 bytes as unsigned 8-bit input and 602112 bytes as
    // float input. The result must fit the record's 32-bit size field.
    const std::int64_t bytes = checkedProduct(_input_counts[0], inputElementSize());
    if (bytes < 0 || bytes > std::numeric_limits<std::uint32_t>::max())
      throw NYX_FAIL_D(0x7f780072, "ERROR: input of " << bytes << " bytes is too large");
    _input.index = 0;
    _input.buf = nullptr;
    _input.pass_through = 0;
    // The buffer is left unset here; infer sets it for each run and clears it afterwards.
    _input.layout = rknn::kLayoutNHWC;
    _input.type = _float_input ? rknn::kTypeFloat32 : rknn::kTypeUInt8;
    _input.size = static_cast<std::uint32_t>(bytes);
  } catch (...) {
    _runtime->rknn_destroy(_context);
    throw;
  }
}

RknnInferenceSession::~RknnInferenceSession() {
  if (_has_context) _runtime->rknn_destroy(_context);
}

// Matches the element type chosen for the input record in the constructor.
std::int32_t RknnInferenceSession::inputElementSize() { return _float_input ? 4 : 1; }

std::int64_t RknnInferenceSession::inputByteCount(std::size_t index) {
  // Only input 0 exists, so any other index yields -1.
  return index == 0 ? static_cast<std::int64_t>(_input.size) : -1;
}

std::shared_ptr<unsigned char> RknnInferenceSession::infer(std::vector<void*> inputs) {
  if (inputs.empty() || !inputs[0])
    throw NYX_FAIL_D(0x7f780073, "ERROR: no input data given");
  // The guard below clears this pointer on return or throw, so the record never keeps a caller's
  // buffer between runs.
  _input.buf = inputs[0];
  struct ClearInput {
    rknn::Input& input;
    ~ClearInput() { input.buf = nullptr; }
  } clear_input{_input};
  checkRknn(_runtime->rknn_inputs_set(_context, _input_count, &_input));

  std::vector<rknn::Output> outputs(_output_count);
  for (std::uint32_t j = 0; j < _output_count; ++j) {
    std::memset(&outputs[j], 0, sizeof(rknn::Output));
    // want_float asks the runtime to convert each output to floats, which the byte counts and the
    // copy below rely on.
    outputs[j].want_float = 1;
    outputs[j].index = j;
  }
  checkRknn(_runtime->rknn_run(_context, nullptr));
  checkRknn(_runtime->rknn_outputs_get(_context, _output_count, outputs.data(), nullptr));

  // The runtime's output data is handed back on every path.
  struct Release {
    RknnRuntime* runtime;
    rknn::ContextHandle context;
    std::vector<rknn::Output>& outputs;
    bool done = false;
    // finish returns the release status so that a failing release still throws through checkRknn.
    // The destructor releases only when an earlier throw skipped finish.
    int finish() {
      done = true;
      return runtime->rknn_outputs_release(context, static_cast<std::uint32_t>(outputs.size()),
                                           outputs.data());
    }
    ~Release() {
      if (!done)
        runtime->rknn_outputs_release(context, static_cast<std::uint32_t>(outputs.size()),
                                      outputs.data());
    }
  } release{_runtime, _context, outputs};

  // Every output as floats, one after the other, as outputShapes lists them.
  std::size_t total = 0;
  for (std::uint32_t j = 0; j < _output_count; ++j) {
    const std::size_t bytes = static_cast<std::size_t>(_output_counts[j]) * sizeof(float);
    // An output with zero elements skips this check; otherwise the runtime's buffer must hold at
    // least the expected number of float bytes.
    if (bytes && (!outputs[j].buf || outputs[j].size < bytes))
      throw std::runtime_error("rknn error: output " + std::to_string(j) + " holds " +
                               std::to_string(outputs[j].size) + " bytes, " +
                               std::to_string(bytes) + " expected");
    // For example, outputs of 10 and 4 floats give a total of 56 bytes, copied at offsets 0 and
    // 40.
    if (__builtin_add_overflow(total, bytes, &total))
      throw std::runtime_error("rknn error: the outputs are too large");
  }
  // At least one byte is allocated, even when every output is empty.
  std::shared_ptr<unsigned char> result(new unsigned char[total ? total : 1],
                                        std::default_delete<unsigned char[]>());
  std::size_t offset = 0;
  for (std::uint32_t j = 0; j < _output_count; ++j) {
    const std::size_t bytes = static_cast<std::size_t>(_output_counts[j]) * sizeof(float);
    if (bytes) std::memcpy(result.get() + offset, outputs[j].buf, bytes);
    offset += bytes;
  }
  // Released only after the copy, since the loop above reads the runtime's output buffers.
  checkRknn(release.finish());
  return result;
}

}  // namespace inference
}  // namespace nyx
