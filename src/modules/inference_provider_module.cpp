/*
 * Implements the request-per-input pair. start turns each element of working["input"] into a
 * server request and parks its future, and collect later blocks on each future in order and puts
 * each result back in place. The two share state only through the working Context, so collect must
 * follow start on the same Context.
 */
#include "modules/inference_provider_module.hpp"

#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nyx {
namespace modules {
namespace request_per_input {

using nyx::data::context::v2::Context;
using ResultFuture = std::shared_ptr<std::future<Context>>;

void start(nyx::inference::ProcessingServer& server, nyx::inference::Client& client, Context& working) {
  Context& in = working["input"];
  Context& futures = working["__result_futures"];
  // Reset before the empty check, so a later collect never meets futures left from an earlier
  // call.
  futures = std::vector<Context>();
  if (in.isEmpty()) return;
  for (std::size_t i = 0; i < in.size(); ++i) {
    Context request(std::move(in[static_cast<std::int64_t>(i)]));
    ResultFuture future = server.process(client, request);
    futures.push_back(std::move(future));
  }
}

void collect(Context& working) {
  Context& in = working["input"];
  Context& futures = working["__result_futures"];
  if (in.size() != futures.size()) throw std::runtime_error("invalid futures size!");
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::int64_t index = static_cast<std::int64_t>(i);
    const ResultFuture future = futures[index].get<ResultFuture>();
    if (!future) throw std::runtime_error("invalid future pointer");
    if (!future->valid()) throw std::runtime_error("invalid future");
    // get() rethrows a request's stored exception; later elements then stay unreplaced and
    // "__result_futures" is not erased.
    in[index] = future->get();
  }
  working.erase("__result_futures");
}

}  // namespace request_per_input
}  // namespace modules
}  // namespace nyx
