/*
 * Hands out one ModelInterpreter per model buffer and BufferPool. Without a pool, each call builds
 * a fresh interpreter that is not cached. With a pool, its interpreter slot gets a
 * TFLiteInterpretersCache on first use. That cache is searched for the buffer and extended when no
 * entry matches.
 */
#include "cnn/tflite_interpreters_cache.hpp"

#include "cnn/tflite_model_buffer.hpp"
#include "cnn/tflite_model_interpreter.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {

ITFLiteInterpretersCache::~ITFLiteInterpretersCache() = default;

namespace tflite_adapter_details {

TFLiteInterpretersCache::~TFLiteInterpretersCache() = default;

std::shared_ptr<ModelInterpreter> getModelInterpreter(
    const std::shared_ptr<tflite_common_details::ModelBuffer>& buffer,
    const utils::InferenceSettings& settings, BufferPool* pool) {
  if (!pool) return std::make_shared<ModelInterpreter>(buffer, settings);

  if (!pool->interpreters_cache)
    pool->interpreters_cache = std::make_shared<TFLiteInterpretersCache>();
  auto* cache = dynamic_cast<TFLiteInterpretersCache*>(pool->interpreters_cache.get());
  NYX_ASSERT_ANON(cache != nullptr, 0x8dc5a149);
  // The match is by shared_ptr identity, not by contents, so two ModelBuffers built from the same
  // bytes get separate interpreters; the scan is linear in the number of cached buffers.
  for (const auto& entry : cache->entries)
    if (entry.first == buffer) return entry.second;

  auto interpreter = std::make_shared<ModelInterpreter>(buffer, settings);
  cache->entries.emplace_back(buffer, interpreter);
  return interpreter;
}

}  // namespace tflite_adapter_details
}  // namespace cnn
}  // namespace nyx
