#pragma once
// nyx::modules::InferenceProviderModule<T>: base of the blocks that hand their
// work to their processing server as requests and collect the results through
// futures. The block is the server's client: the server calls it back to
// prepare a request's network input (`preprocessSingle`), to find the input
// bytes (`inputBlob`) and to decode the output (`postprocessSingle`).
//
// `process` builds a working Context through the block's input adapter, runs
// `start` then `collect`, and writes the working Context back. While a call
// runs the block is busy; destruction waits until it is not. A derived block
// calls waitUntilIdle() first in its own destructor, so that a running call
// never meets its members destroyed. When any step fails, the caller gets
// back the Context it passed and the exception propagates unchanged.
//
// The request-per-input pair (startRequestPerInput / collectRequestPerInput)
// sends one request per element of working["input"] and keeps the futures
// under "__result_futures" (std::shared_ptr<std::future<Context>> each), then
// replaces each element by its result.
//
// T (the concrete block) names its model key provider as
// `T::modelKeyProvider`, used when the block creates its own server.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "data/context.hpp"
#include "inference/processing_server.hpp"
#include "inference/timing_statistics.hpp"
#include "modules/block_server.hpp"
#include "modules/context_restore.hpp"
#include "modules/input_adapter.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

namespace request_per_input {

// One request per element of working["input"] (each element is moved out
// into its request), submitted to `server` with `client`; the futures go to a
// new working["__result_futures"] array in the same order. An empty "input"
// sends nothing; a single value fails with "size() is not applicable for the
// scalar Context".
void start(nyx::inference::ProcessingServer& server, nyx::inference::Client& client,
           nyx::data::context::v2::Context& working);

// Waits for every future and stores its result at the same position of
// working["input"], then erases "__result_futures". Fails with "invalid futures
// size!", the type mismatch of a non-future entry, "invalid future pointer",
// "invalid future", or the exception stored for a request.
void collect(nyx::data::context::v2::Context& working);

}  // namespace request_per_input

template <class T>
class InferenceProviderModule : public ProcessingBlock, public nyx::inference::Client {
 public:
  using Context = nyx::data::context::v2::Context;

  // Keeps the three pointers. Without a server the block creates its own
  // from the configuration (no pipeline, T's key provider, with packets, the
  // given timing statistics); a given server is shared as it is.
  InferenceProviderModule(const Context& config, const std::shared_ptr<nyx::inference::ProcessingServer>& server_,
                          const std::shared_ptr<nyx::inference::TimingStatistics>& statistics_,
                          const std::shared_ptr<InputAdapter>& inputAdapter_)
      : inputAdapter(inputAdapter_),
        server(server_ ? server_ : createBlockServer(config, T::modelKeyProvider, false, statistics_)),
        statistics(statistics_) {}

  ~InferenceProviderModule() override { waitUntilIdle(); }

  void process(Context& context) override {
    {
      std::lock_guard<std::mutex> lock(busyMutex);
      busy = true;
    }
    struct ClearBusy {
      InferenceProviderModule* self;
      ~ClearBusy() {
        std::lock_guard<std::mutex> lock(self->busyMutex);
        self->busy = false;
        self->idle.notify_all();
      }
    } clearBusy{this};
    runRestoringOnFailure(context, [&] {
      Context working;
      inputAdapter->prepare(context, working);
      start(working);
      collect(working);
      inputAdapter->writeBack(working, context);
    });
  }

  virtual void start(Context& working) { (void)working; }
  virtual void collect(Context& working) { (void)working; }

  void preprocessSingle(Context& request, Context& prepared) override {
    (void)request;
    (void)prepared;
  }
  void* inputBlob(Context& prepared) override {
    (void)prepared;
    return nullptr;
  }
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& request, Context& prepared,
                         std::int64_t index) override {
    (void)output;
    (void)request;
    (void)prepared;
    (void)index;
  }

 protected:
  // Returns once no `process` call runs on this block. Derived destructors
  // call it before anything of theirs is destroyed.
  void waitUntilIdle() {
    std::unique_lock<std::mutex> lock(busyMutex);
    idle.wait(lock, [this] { return !busy; });
  }

  // The request-per-input pair over this block's server.
  void startRequestPerInput(Context& working) {
    std::shared_ptr<nyx::inference::ProcessingServer> holder = server;
    request_per_input::start(*holder, *this, working);
  }
  void collectRequestPerInput(Context& working) { request_per_input::collect(working); }

  std::shared_ptr<InputAdapter> inputAdapter;
  std::shared_ptr<nyx::inference::ProcessingServer> server;
  std::shared_ptr<nyx::inference::TimingStatistics> statistics;
  bool busy = false;  // under busyMutex
  std::mutex busyMutex;
  std::condition_variable idle;
};

}  // namespace modules
}  // namespace nyx
