#pragma once
// An embedded TFLite model as the adapter keeps it: its own copy of the
// bytes, the verified flat-buffer model that reads them in place, and a quiet
// error reporter that collects TensorFlow Lite's messages for our errors.

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tensorflow/lite/core/api/error_reporter.h>
#include <tensorflow/lite/core/api/verifier.h>
#include <tensorflow/lite/model_builder.h>

namespace nyx {
namespace cnn {
namespace tflite_common_details {

// Collects every message TensorFlow Lite reports, joined by " : ", and never
// prints anything. The text is never cleared. Thread-safe.
class QuietErrorReporter : public tflite::ErrorReporter {
 public:
  QuietErrorReporter() = default;
  ~QuietErrorReporter() override;

  using tflite::ErrorReporter::Report;
  // Appends the formatted message; an empty message is recorded as
  // "0x0b284276", a message that cannot be formatted as its format text.
  // Two formatting passes of different lengths fail with 0xa3780f9e.
  int Report(const char* format, va_list args) override;

  // A copy of the collected text.
  std::string messages() const;

 private:
  void append(const std::string& message);

  mutable std::mutex _mutex;
  std::string _text;
};

// Accepts only valid TFLite flat buffers whose every operator the built-in
// operator resolver provides.
class Verifier : public tflite::TfLiteVerifier {
 public:
  bool Verify(const char* data, int length, tflite::ErrorReporter* reporter) override;
  ~Verifier() override;
};

// Held by shared pointers. Construction copies the bytes and verifies and
// builds the model over that copy (0x7ba441d8 with the reporter's text when
// it cannot). Members are destroyed model first, then bytes, then reporter.
class ModelBuffer {
 public:
  explicit ModelBuffer(const std::vector<char>& bytes);
  ModelBuffer(const char* data, std::size_t size);
  ~ModelBuffer();
  ModelBuffer(const ModelBuffer&) = delete;
  ModelBuffer& operator=(const ModelBuffer&) = delete;

  const tflite::FlatBufferModel& model() const { return *_model; }
  QuietErrorReporter& reporter() { return _reporter; }
  // The reporter's collected text.
  std::string errors() const { return _reporter.messages(); }

 private:
  QuietErrorReporter _reporter;
  Verifier _verifier;
  std::vector<char> _bytes;
  std::unique_ptr<tflite::FlatBufferModel> _model;
};

}  // namespace tflite_common_details
}  // namespace cnn
}  // namespace nyx
