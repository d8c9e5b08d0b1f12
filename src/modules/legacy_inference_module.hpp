#pragma once
// nyx::modules::LegacyInferenceModule<T>: base of the blocks that run their
// model once per call, synchronously, on the calling thread.
//
// `process` moves the caller's Context into a working Context (through a
// DefaultInputAdapter), lets the block write its network inputs under
// "objects@input" (`preprocess`), runs the session once, lets the block decode
// the output (`postprocess`), removes "objects@input" and moves the working
// Context back. When any step fails, the caller gets back the Context it
// passed and the exception propagates unchanged.
//
// Working Context keys written by `preprocess`:
//   "objects@input"  array, one map per model input in input order, with
//     "input_ptr"   std::shared_ptr<unsigned char>: the input tensor bytes as
//                   the session reads them (handed over by address, no copy)
//     "input_bytes" unsigned long: the bytes "input_ptr" holds; may be left
//                   out for a buffer whose deleter records its size
//                   (nyx::data::makeOwnedBlob)
//     "batch_size"  optional unsigned long: items stacked in "input_ptr" (1)
// Before the session runs, the bytes it will read for each input (its shape
// with the batch set, times the element size) are checked against
// "input_bytes": a shorter or unsized buffer fails with the library error
// 0x2f6b91c5 and nothing is read.
//
// T (the concrete block) names its model key provider as
// `T::modelKeyProvider`: a static function or a static constant of type
// nyx::inference::ModelKeyProvider.

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "inference/processing_server.hpp"
#include "modules/block_server.hpp"
#include "modules/context_restore.hpp"
#include "modules/default_input_adapter.hpp"
#include "modules/input_adapter.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

namespace legacy_inference {

// Steps of the batch driver between `preprocess` and `postprocess`: reads
// "objects@input" (a missing key is the Context's lookup error), sets each
// dynamic input's batch (a static input refuses a batch above 1 with
// "model input type is static but requested dynamic batch"), checks each
// buffer's size against what the session reads (0x2f6b91c5), and runs the
// session on the entries' addresses (only as many entries as the model has
// inputs are used). Returns the session's output.
std::shared_ptr<unsigned char> runSession(nyx::inference::ProcessingServer& server,
                                          const nyx::data::context::v2::Context& working);

// Removes "objects@input" ("erase() is not valid for for the called Context"
// for a working Context that is not a map).
void eraseNetworkInput(nyx::data::context::v2::Context& working);

}  // namespace legacy_inference

template <class T>
class LegacyInferenceModule : public ProcessingBlock {
 public:
  using Context = nyx::data::context::v2::Context;

  // Creates the block's server from the configuration (model_path and the
  // server keys) with T's key provider, without packets and without timing
  // statistics. A failure propagates and no block exists.
  explicit LegacyInferenceModule(const Context& config)
      : inputAdapter(std::make_shared<DefaultInputAdapter>()),
        server(createBlockServer(config, T::modelKeyProvider, true, nullptr)) {}

  ~LegacyInferenceModule() override = default;

  void process(Context& context) override {
    runRestoringOnFailure(context, [&] {
      Context working;
      inputAdapter->prepare(context, working);
      preprocess(working);
      std::shared_ptr<unsigned char> output = legacy_inference::runSession(*server, working);
      postprocess(std::move(output), working);
      legacy_inference::eraseNetworkInput(working);
      inputAdapter->writeBack(working, context);
    });
  }

  // Writes "objects@input" into the working Context.
  virtual void preprocess(Context& working) { (void)working; }
  // Decodes the session's whole output buffer into the working Context; the
  // output shapes and types come from the session
  // (server->legacyAccessToInferSession()).
  virtual void postprocess(std::shared_ptr<unsigned char> output, Context& working) {
    (void)output;
    (void)working;
  }

 protected:
  std::shared_ptr<InputAdapter> inputAdapter;
  std::shared_ptr<nyx::inference::ProcessingServer> server;
};

}  // namespace modules
}  // namespace nyx
