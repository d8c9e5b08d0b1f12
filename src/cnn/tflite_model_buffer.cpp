/*
 * Keeps a TFLite model together with what it depends on. ModelBuffer copies the caller's bytes,
 * then verifies and builds the flat-buffer model over that copy through Verifier. Every TensorFlow
 * Lite message goes to QuietErrorReporter, which formats it and appends it under a mutex, so a
 * failure can carry the collected text.
 */
#include "cnn/tflite_model_buffer.hpp"

#include <cstdio>

#include <tensorflow/lite/core/tools/verifier.h>
#include <tensorflow/lite/kernels/register.h>

#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace tflite_common_details {

QuietErrorReporter::~QuietErrorReporter() = default;

int QuietErrorReporter::Report(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  // A va_list can be consumed only once, so each vsnprintf pass gets its own copy; this first pass
  // writes nothing and returns the length the message needs.
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n == 0) {
    append("0x0b284276");
    return 0;
  }
  if (n < 0) {
    // The message cannot be formatted: keep what it was about.
    append(format ? format : "");
    return 0;
  }
  // The extra byte is for the terminating null that vsnprintf writes; the string then takes only
  // the n message characters.
  std::vector<char> text(static_cast<std::size_t>(n) + 1);
  va_list format_args;
  va_copy(format_args, args);
  const int written = std::vsnprintf(text.data(), text.size(), format, format_args);
  va_end(format_args);
  NYX_ASSERT_ANON(written == n, 0xa3780f9e);
  append(std::string(text.data(), static_cast<std::size_t>(n)));
  return 0;
}

void QuietErrorReporter::append(const std::string& message) {
  std::lock_guard<std::mutex> lock(_mutex);
  // The separator goes only between messages: reports "a" then "b" give "a : b".
  if (!_text.empty()) _text += " : ";
  _text += message;
}

std::string QuietErrorReporter::messages() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _text;
}

Verifier::~Verifier() = default;

bool Verifier::Verify(const char* data, int length, tflite::ErrorReporter* reporter) {
  // A negative length is refused before the cast to size_t, where it would become a huge count.
  if (length < 0) return false;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  return tflite::Verify(data, static_cast<std::size_t>(length), resolver, reporter);
}

ModelBuffer::ModelBuffer(const std::vector<char>& bytes) : ModelBuffer(bytes.data(), bytes.size()) {}

// Members are initialised in declaration order (reporter, verifier, bytes, model), so the copy
// exists before the model is built over it, and the caller's data may be freed once construction
// returns.
ModelBuffer::ModelBuffer(const char* data, std::size_t size) : _bytes(data, data + size) {
  _model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(_bytes.data(), _bytes.size(),
                                                            &_verifier, &_reporter);
  NYX_ASSERT_ANON_D(_model != nullptr, 0x7ba441d8, _reporter.messages());
}

ModelBuffer::~ModelBuffer() {
  // The model reads the bytes in place and reports to the reporter: it goes
  // first (members are destroyed in reverse order of declaration anyway).
  _model.reset();
}

}  // namespace tflite_common_details
}  // namespace cnn
}  // namespace nyx
