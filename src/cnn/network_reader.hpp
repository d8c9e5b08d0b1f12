#pragma once
// Reading networks in the engine's tagged file format into a tree of modules.
//
// The reader never knows whether the stream is enciphered: callers with
// enciphered models key the model stream and use the bifstream entry point.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {

// Opens the file at path as a binary stream, loads the network from it and
// checks that the stream is still good afterwards; the file is closed on
// every path.
cv::Ptr<Module> loadNetwork(const std::string& path, const utils::InferenceSettings& settings);
// Loads from a plain stream (wrapped in an unkeyed model stream).
cv::Ptr<Module> loadNetwork(std::istream& stream, const utils::InferenceSettings& settings);
// Loads from a model stream, keyed or not.
cv::Ptr<Module> loadNetwork(utils::binaryio::bifstream& stream,
                            const utils::InferenceSettings& settings);

// The root of a network file: a Sequential between the start and end labels,
// or a lone ONNX adapter.
cv::Ptr<Module> readNetworkFile(utils::binaryio::bifstream& stream,
                                const utils::InferenceSettings& settings);

// Reads one module tag and the record it selects.
cv::Ptr<Module> createModule(utils::binaryio::bifstream& stream,
                             const utils::InferenceSettings& settings);

// Reads a size list record; every entry is > 0.
void readTorchLongStorage(utils::binaryio::bifstream& stream, std::vector<std::uint64_t>& sizes);

// Reads a weight tensor record: sizes receives the dimensions, values their
// product of floats. Returns the checksum of the values.
std::int32_t readTorchTensor(utils::binaryio::bifstream& stream, std::vector<std::uint64_t>& sizes,
                             std::vector<float>& values);

// Module readers that live outside the reader's own file (convolution, the
// ONNX and TFLite adapters) register themselves for their tags here, from a
// static initialiser of their own source file:
//
//   static const nyx::cnn::ModuleReaderRegistration registration(
//       nyx::cnn::labels::spatial_convolution, &readSpatialConvolution);
//
// The reader gets the stream positioned after the tag, a copy of the
// settings and the tag (which selects the record's form).
using ModuleReader = cv::Ptr<Module> (*)(utils::binaryio::bifstream& stream,
                                         const utils::InferenceSettings& settings,
                                         std::int32_t tag);

// Returns false (and changes nothing) when the tag already has a reader.
bool registerModuleReader(std::int32_t tag, ModuleReader reader);

struct ModuleReaderRegistration {
  ModuleReaderRegistration(std::int32_t tag, ModuleReader reader) {
    registerModuleReader(tag, reader);
  }
};

}  // namespace cnn
}  // namespace nyx
