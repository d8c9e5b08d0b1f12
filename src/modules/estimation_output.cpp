/*
 * Shared steps of the estimation blocks' postprocess. readFirstOutputScores checks the first
 * output's type and shape before copying as many floats as its second dimension.
 * requireFiniteScores refuses NaN and infinite scores. writeEstimationResults passes each score's
 * writer either the object under processing or newly made face objects.
 */
#include "modules/estimation_output.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "utils/error.hpp"

namespace nyx {
namespace modules {
namespace estimation_output {

using nyx::data::context::v2::Context;

namespace {

constexpr std::int32_t kFloatElements = 1;  // ONNX element type of 32-bit floats

// Eight hex digits plus the terminator fill text exactly, so 0x7b64809c gives "7b64809c".
std::string hexCode(std::uint32_t code) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", code);
  return text;
}

}  // namespace

std::vector<float> readFirstOutputScores(const std::shared_ptr<unsigned char>& output,
                                         const std::vector<std::vector<std::int64_t>>& shapes,
                                         const std::vector<std::int32_t>& types, std::uint32_t batchCode) {
  if (types.empty() || types[0] != kFloatElements)
    throw nyx::utils::rassert::Error(0xed26ca12, "unsupported output type");
  NYX_ASSERT_ANON_D(!shapes.empty() && !shapes[0].empty(), 0x7b64809c, "unsupported output shape");
  const std::vector<std::int64_t>& shape = shapes[0];
  // The message is built by hand so that it carries the caller's batchCode.
  if (shape[0] != 1)
    throw nyx::utils::rassert::Error(
        batchCode, "Assertion failed (batch output not supported yet), error code: 0x" + hexCode(batchCode) + ".");
  NYX_ASSERT_ANON_D(shape.size() >= 2 && shape[1] >= 0, 0x7b64809c, "unsupported output shape");
  // The output holds the product of its dimensions; N may not exceed it.
  std::uint64_t held = 1;
  for (const std::int64_t d : shape) {
    NYX_ASSERT_ANON_D(d >= 0, 0x7b64809c, "unsupported output shape");
    // The product saturates at the largest 64-bit value instead of wrapping. A zero dimension
    // makes it 0, so shape [1, 5, 0] holds nothing and N = 5 is refused.
    held = d == 0 || held <= std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(d)
               ? held * static_cast<std::uint64_t>(d)
               : std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t n = static_cast<std::uint64_t>(shape[1]);
  // N is also capped at 2^32, which bounds the vector allocated below.
  NYX_ASSERT_ANON_D(n <= held && n <= (std::uint64_t{1} << 32), 0x7b64809c, "unsupported output shape");
  std::vector<float> scores(static_cast<std::size_t>(n));
  // The copy is skipped when N is 0.
  if (n) std::memcpy(scores.data(), output.get(), scores.size() * sizeof(float));
  return scores;
}

void requireFiniteScores(const std::vector<float>& scores) {
  for (const float s : scores)
    NYX_ASSERT_ANON_D(std::isfinite(s), 0x6e0f3a1b, "network output is not a finite number");
}

void writeEstimationResults(Context& working, std::size_t count,
                            const std::function<void(Context&, std::size_t)>& write) {
  Context& objects = working["objects"];
  // A non-empty array selects the existing-object path, and every score is written into that one
  // object.
  if (objects.size() > 0) {
    // The current index is read as a 32-bit integer.
    Context& target = objects[working["objects@current_id"].get<std::int32_t>()];
    for (std::size_t j = 0; j < count; ++j) write(target, j);
    return;
  }
  Context created;
  created.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Context object;
    object["id"] = static_cast<std::int64_t>(i);
    object["class"] = std::string("face");
    write(object, i);
    created.push_back(std::move(object));
  }
  // "objects" is assigned only after every writer has returned, so a writer that throws leaves it
  // as it was.
  objects = std::move(created);
}

}  // namespace estimation_output
}  // namespace modules
}  // namespace nyx
