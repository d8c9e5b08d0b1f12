/*
 * Explicitly instantiates the chunk and counted-pointer templates for both element types, to match
 * the header's extern declarations.
 */
#include "recognition/feature_chunk.hpp"

namespace zorb {
namespace lumivex {

template struct FeatureChunk<int4_template_type>;
template struct FeatureChunk<float32_template_type>;
template class FeatureChunkPtr<int4_template_type>;
template class FeatureChunkPtr<float32_template_type>;

}  // namespace lumivex
}  // namespace zorb
