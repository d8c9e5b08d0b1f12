#pragma once
// Reading and writing the results of the estimation blocks: the first network
// output as a vector of scores, and the pattern every estimation block writes
// its result in (into the object under processing, or into new face objects).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "data/context.hpp"

namespace nyx {
namespace modules {
namespace estimation_output {

// The N floats of the first output of a session's last run: the output must
// be of 32-bit floats (else the library error 0xed26ca12 "unsupported output
// type"), of batch 1 (else `batchCode` with "batch output not supported yet")
// and at least of rank 2, N being its second dimension and no more than the
// output holds (else 0x7b64809c "unsupported output shape").
std::vector<float> readFirstOutputScores(const std::shared_ptr<unsigned char>& output,
                                         const std::vector<std::vector<std::int64_t>>& shapes,
                                         const std::vector<std::int32_t>& types, std::uint32_t batchCode);

// Refuses (library error 0x6e0f3a1b) scores that are NaN or infinite: nothing
// sound can be written for them.
void requireFiniteScores(const std::vector<float>& scores);

// With a non-empty "objects" array, runs write(target, j) for j = 0 ..
// count - 1 on the object at "objects@current_id" (a 32-bit integer).
// Otherwise "objects" becomes an array of `count` new objects, object i being
// {"id": i (64-bit integer), "class": "face"} passed to write(object, i).
void writeEstimationResults(nyx::data::context::v2::Context& working, std::size_t count,
                            const std::function<void(nyx::data::context::v2::Context&, std::size_t)>& write);

}  // namespace estimation_output
}  // namespace modules
}  // namespace nyx
