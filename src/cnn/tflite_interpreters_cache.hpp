#pragma once
// TFLite interpreters kept in a caller's buffer pool: one per model buffer
// and pool, built on first use and kept as long as the pool.

#include <memory>
#include <utility>
#include <vector>

#include "cnn/buffer_pool.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace tflite_common_details {
class ModelBuffer;
}  // namespace tflite_common_details
namespace tflite_adapter_details {
class ModelInterpreter;
}  // namespace tflite_adapter_details

// What a BufferPool holds in its interpreter slot.
class ITFLiteInterpretersCache {
 public:
  virtual ~ITFLiteInterpretersCache();
};

namespace tflite_adapter_details {

class TFLiteInterpretersCache : public ITFLiteInterpretersCache {
 public:
  using Entry = std::pair<std::shared_ptr<tflite_common_details::ModelBuffer>,
                          std::shared_ptr<ModelInterpreter>>;
  ~TFLiteInterpretersCache() override;

  // Entries in insertion order; an entry keeps its model buffer alive.
  std::vector<Entry> entries;
};

// The interpreter of buffer in pool: the cached one (found by the identity of
// the buffer) or a new one, which is cached when a pool is given. The first
// caller fixes an interpreter's thread count. A pool whose slot holds
// another kind of cache fails with 0x8dc5a149.
std::shared_ptr<ModelInterpreter> getModelInterpreter(
    const std::shared_ptr<tflite_common_details::ModelBuffer>& buffer,
    const utils::InferenceSettings& settings, BufferPool* pool);

}  // namespace tflite_adapter_details
}  // namespace cnn
}  // namespace nyx
