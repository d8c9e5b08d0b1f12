#pragma once
// The engine module that runs a TFLite model embedded in a network file.
//
// Record after the tag: the size record; int32 length (>= 0); length bytes of
// TFLite flat-buffer model; four int32 check values over those bytes
// (utils::integrity::tfliteCheckValues). Interpreters are built lazily, one
// per pool (kept in the pool) or one per call without a pool.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cnn/module.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace cnn {
namespace tflite_common_details {
class ModelBuffer;
}  // namespace tflite_common_details

class AdapterTFLite : public Module {
 public:
  // Reads the record from the stream (after the tag). A changed model fails
  // with the code of the first check value that differs (0xe1526d2e,
  // 0xbacf1016, 0x3ab64359, 0x8c529849) before TFLite sees the bytes.
  AdapterTFLite(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);
  ~AdapterTFLite() override;

  const std::shared_ptr<tflite_common_details::ModelBuffer>& modelBuffer() const {
    return _model_buffer;
  }

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;
  // Resizes the pool's interpreter (unless the size is the current one),
  // hands the output shapes to the caller and sets the output size to the
  // general packing's (n + sum of the outputs' element counts, 1, 1).
  void resize_input_impl(const Size& new_input_size,
                         std::vector<std::vector<std::int32_t>>& output_shapes,
                         BufferPool* pool) override;

 private:
  std::shared_ptr<std::mutex> _mutex;
  std::shared_ptr<tflite_common_details::ModelBuffer> _model_buffer;
  utils::InferenceSettings _settings;
  std::vector<std::vector<std::int32_t>> _output_shapes;
};

}  // namespace cnn
}  // namespace nyx
