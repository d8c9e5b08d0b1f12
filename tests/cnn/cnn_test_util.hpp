#pragma once
// Helpers shared by the CNN engine's suites: loading a network from bytes,
// filling and reading tensors, checking errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/network_reader.hpp"
#include "cnn/tensor.hpp"
#include "support/network_file_writer.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace cnn_test {

inline cv::Ptr<nyx::cnn::Module> loadBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  return nyx::cnn::loadNetwork(stream, nyx::utils::InferenceSettings());
}

inline nyx::cnn::Tensor makeTensor(const nyx::cnn::Size& size, const std::vector<float>& values) {
  nyx::cnn::Tensor t(size);
  EXPECT_EQ(values.size(), size.total());
  for (std::size_t i = 0; i < values.size() && i < size.total(); ++i) t.data()[i] = values[i];
  return t;
}

inline std::vector<float> values(const nyx::cnn::Tensor& t) {
  return std::vector<float>(t.data(), t.data() + t.size().total());
}

// Runs f and checks that it throws the error type with exactly this message and code.
template <class F>
void expectError(F&& f, const std::string& message, std::uint32_t code) {
  try {
    f();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_EQ(e.code, code) << std::hex << e.code;
  }
}

inline void expectLoadError(const std::string& bytes, const std::string& message, std::uint32_t code = 0) {
  expectError([&] { loadBytes(bytes); }, message, code);
}

// "Assertion '<expr>' failed, error code: 0x00000000."
inline std::string assertion(const std::string& expression) {
  return "Assertion '" + expression + "' failed, error code: 0x00000000.";
}

}  // namespace cnn_test
