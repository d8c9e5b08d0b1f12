/*
 * Tests InferenceProviderModule through RequestBlock, which prepares one 48-float input per
 * request and copies the echo model's output back, and through GatedBlock, which covers
 * destruction during a run. process passes the caller's Context through a MultiInputAdapter. start
 * queues one request per input and stores result futures under __result_futures. collect waits on
 * those futures in order and replaces each input with its result. The tests cover single, array
 * and empty inputs, the request_per_input start and collect helpers and their errors, hook
 * failures, a ProcessingServer shared by two blocks and across threads, and server creation
 * failure.
 */
#include "modules/inference_provider_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "inference/processing_server.hpp"
#include "inference/timing_statistics.hpp"
#include "modules/block_test_util.hpp"
#include "modules/multi_input_adapter.hpp"
#include "support/error_capture.hpp"

namespace {

using block_test::blockConfig;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::inference::ProcessingServer;
using nyx::inference::ProcessingServerImpl;
using nyx::inference::TimingStatistics;
using nyx::modules::InferenceProviderModule;
using nyx::modules::MultiInputAdapter;

using ResultFuture = std::shared_ptr<std::future<Context>>;

// One request per input over the 4x4 echo model: the request's "value" v
// becomes the input v, v + 1, ... v + 47 and the output comes back as "echo".
// A request naming a hook under "fail" makes that hook throw.
class RequestBlock : public InferenceProviderModule<RequestBlock> {
 public:
  // Supplies a key length of 0; sharedServer passes this same function to
  // ProcessingServerImpl::create.
  static void modelKeyProvider(std::int32_t& keyLen, const unsigned char*&, std::int32_t) { keyLen = 0; }

  // With a null server the block builds its own; the test of the own server relies on that.
  explicit RequestBlock(const std::shared_ptr<ProcessingServer>& server_ = nullptr,
                        const std::shared_ptr<TimingStatistics>& statistics_ = nullptr)
      : InferenceProviderModule<RequestBlock>(blockConfig("identity_static_3x4x4"), server_, statistics_,
                                              std::make_shared<MultiInputAdapter>()) {}

  // Routes the block's start and collect to the per-input helpers.
  void start(Context& working) override { startRequestPerInput(working); }
  void collect(Context& working) override { collectRequestPerInput(working); }

  void preprocessSingle(Context& request, Context& prepared) override {
    // Counts preprocess calls; the empty-array and two-thread tests check this count.
    ++prepareCount;
    if (failsIn(request, "pre")) throw std::runtime_error("preprocess failed");
    // retype_as lets the numeric "value" be read as a double.
    const float v = static_cast<float>(request["value"].retype_as<double>());
    cv::Mat input(1, 48, CV_32F);
    for (int k = 0; k < 48; ++k) input.at<float>(0, k) = v + static_cast<float>(k);
    // The pointer that inputBlob returns stays valid only while prepared holds this Mat.
    prepared["img_blob"] = input;
  }
  void* inputBlob(Context& prepared) override { return prepared["img_blob"].get<cv::Mat>().data; }
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& request, Context& prepared,
                         std::int64_t index) override {
    if (failsIn(request, "post")) throw std::runtime_error("postprocess failed");
    const auto& shape = prepared["output_shapes"].get<std::vector<std::vector<std::int64_t>>>().at(0);
    // The per-item count is the total element count divided by the batch dimension. For the output
    // shape {1, 3, 4, 4}, that is 48 floats.
    const std::size_t perItem = block_test::elementCount(shape) / static_cast<std::size_t>(shape.at(0));
    // index selects this request's slice of a batched output; index 0 reads the first perItem
    // floats.
    request["echo"] = block_test::floatsAt(output.get() + index * perItem * sizeof(float), perItem);
  }

  const std::shared_ptr<ProcessingServer>& blockServer() const { return server; }
  std::atomic<int> prepareCount{0};

 private:
  static bool failsIn(const Context& request, const char* hook) {
    // Only a "fail" string equal to the hook name makes that hook throw.
    return request.contains("fail") && request["fail"].get<std::string>() == hook;
  }
};

std::vector<float> echoOf(float v) {
  // The model echoes its input, so the expected output equals what preprocessSingle wrote.
  std::vector<float> out(48);
  for (int k = 0; k < 48; ++k) out[k] = v + static_cast<float>(k);
  return out;
}

Context item(double value) {
  Context c;
  c["value"] = value;
  c["keep"] = std::string("kept");
  return c;
}

std::shared_ptr<ProcessingServer> sharedServer() {
  // The server is built outside any block, so several blocks can be handed the same one.
  return std::make_shared<ProcessingServer>(ProcessingServerImpl::create(
      blockConfig("identity_static_3x4x4"), nullptr, &RequestBlock::modelKeyProvider, false, nullptr));
}

TEST(InferenceProviderModule, SingleRequestComesBackSingle) {
  RequestBlock block;
  Context r = item(2.0);
  block.process(r);
  ASSERT_TRUE(r.isMap());
  EXPECT_EQ(r["echo"].get<std::vector<float>>(), echoOf(2.0f));
  EXPECT_EQ(r["keep"].get<std::string>(), "kept");
  EXPECT_EQ(r["value"].get<double>(), 2.0);
  // Neither the adapter's keys nor the futures key leak back into the caller's Context.
  for (const char* key : {"input", "input_type", "__result_futures"}) EXPECT_FALSE(r.contains(key)) << key;
}

TEST(InferenceProviderModule, ArrayOfTwoComesBackInOrder) {
  RequestBlock block;
  Context r;
  r.push_back(item(1.0));
  r.push_back(item(10.0));
  block.process(r);
  ASSERT_TRUE(r.isArray());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["echo"].get<std::vector<float>>(), echoOf(1.0f));
  EXPECT_EQ(r[1]["echo"].get<std::vector<float>>(), echoOf(10.0f));
}

TEST(InferenceProviderModule, EmptyArraySendsNothingAndComesBackEmpty) {
  RequestBlock block;
  Context r;
  // reserve(0) makes the root an empty array rather than an empty map.
  r.reserve(0);
  block.process(r);
  EXPECT_TRUE(r.isArray());
  EXPECT_EQ(r.size(), 0u);
  // No request was prepared for the empty array.
  EXPECT_EQ(block.prepareCount.load(), 0);
}

TEST(InferenceProviderModule, OwnServerHasAPacketAndTheTimingStatistics) {
  auto statistics = std::make_shared<TimingStatistics>();
  RequestBlock block(nullptr, statistics);
  // A block that builds its own server gets exactly one free packet.
  EXPECT_EQ(block.blockServer()->implementation().freePacketCount(), 1u);
  Context r = item(0.0);
  block.process(r);
  std::vector<std::string> names;
  // The statistics object passed in receives timings named pre, infer and post.
  for (const auto& s : statistics->summaries()) names.push_back(s.name);
  for (const char* step : {"pre", "infer", "post"})
    EXPECT_NE(std::find(names.begin(), names.end(), step), names.end()) << step;
}

TEST(InferenceProviderModule, StartRefusesAScalarInput) {
  RequestBlock block;
  Context working;
  working["input"] = 3L;
  // A scalar "input" fails as soon as start asks for its size.
  EXPECT_EQ(messageOf([&] { nyx::modules::request_per_input::start(*block.blockServer(), block, working); }),
            "size() is not applicable for the scalar Context");
}

struct CollectCase {
  const char* name;
  std::function<void(Context& futures)> fill;  // for an "input" of two
  const char* message;
};

class CollectFailures : public ::testing::TestWithParam<CollectCase> {};

TEST_P(CollectFailures, ReportTheBadFuture) {
  Context working;
  working["input"].push_back(item(1.0));
  working["input"].push_back(item(2.0));
  // reserve(0) starts the futures as an empty array, so each fill function only appends to it.
  working["__result_futures"].reserve(0);
  GetParam().fill(working["__result_futures"]);
  // Two inputs are present, so each case breaks one of the two futures or their count.
  EXPECT_EQ(messageOf([&] { nyx::modules::request_per_input::collect(working); }), GetParam().message);
}

ResultFuture ready(Context value) {
  std::promise<Context> promise;
  promise.set_value(std::move(value));
  return std::make_shared<std::future<Context>>(promise.get_future());
}

const CollectCase kCollectFailures[] = {
    {"FewerFutures", [](Context& f) { f.push_back(ready(item(1.0))); }, "invalid futures size!"},
    {"NotAFuture",
     [](Context& f) {
       f.push_back(ready(item(1.0)));
       // A value that is not a shared future fails the typed read. The expected message holds the
       // type's mangled name as typeid reports it.
       f.push_back(std::string("later"));
     },
     "Context type mismatch: St10shared_ptrISt6futureIN3nyx4data7context2v27ContextEEE was requested"},
    {"NullPointer",
     [](Context& f) {
       // A null future pointer is reported before the second, valid, future is read.
       f.push_back(ResultFuture());
       f.push_back(ready(item(1.0)));
     },
     "invalid future pointer"},
    {"NoSharedState",
     [](Context& f) {
       f.push_back(ready(item(1.0)));
       // A default-constructed future has no shared state.
       f.push_back(std::make_shared<std::future<Context>>());
     },
     "invalid future"},
    {"StoredException",
     [](Context& f) {
       std::promise<Context> promise;
       // An exception stored in the promise is rethrown by collect with its own message.
       promise.set_exception(std::make_exception_ptr(std::runtime_error("request failed")));
       f.push_back(std::make_shared<std::future<Context>>(promise.get_future()));
       f.push_back(ready(item(1.0)));
     },
     "request failed"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CollectFailures, ::testing::ValuesIn(kCollectFailures),
                         [](const ::testing::TestParamInfo<CollectCase>& info) { return info.param.name; });

TEST(InferenceProviderModule, CollectStoresResultsInOrderAndDropsTheFutures) {
  Context working;
  working["input"].push_back(item(1.0));
  working["input"].push_back(item(2.0));
  working["__result_futures"].push_back(ready(item(5.0)));
  working["__result_futures"].push_back(ready(item(6.0)));
  nyx::modules::request_per_input::collect(working);
  // collect removes the futures once their results are stored.
  EXPECT_FALSE(working.contains("__result_futures"));
  EXPECT_EQ(working["input"][0]["value"].get<double>(), 5.0);
  EXPECT_EQ(working["input"][1]["value"].get<double>(), 6.0);
}

class HookFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(HookFailure, LeavesTheRequestAsItWasAndTheBlockUsable) {
  auto block = std::make_unique<RequestBlock>();
  Context r;
  r.push_back(item(1.0));
  r.push_back(item(2.0));
  // Only the second of the two requests fails.
  r[1]["fail"] = std::string(GetParam());
  const Context original = r;
  // The hook name followed by "process failed" gives "preprocess failed" or "postprocess failed".
  EXPECT_EQ(messageOf([&] { block->process(r); }), std::string(GetParam()) + "process failed");
  // On failure, the caller's array is left exactly as it was, including the first request that
  // succeeded.
  EXPECT_EQ(r, original);

  Context good = item(3.0);
  block->process(good);
  EXPECT_EQ(good["echo"].get<std::vector<float>>(), echoOf(3.0f));
  block.reset();  // does not wait: the failed call cleared the busy flag
}

INSTANTIATE_TEST_SUITE_P(Hooks, HookFailure, ::testing::Values("pre", "post"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(InferenceProviderModule, BlocksSharingAServerOutliveEachOther) {
  std::shared_ptr<ProcessingServer> server = sharedServer();
  auto first = std::make_unique<RequestBlock>(server);
  auto second = std::make_unique<RequestBlock>(server);
  EXPECT_EQ(first->blockServer().get(), server.get());
  EXPECT_EQ(second->blockServer().get(), server.get());
  // The count of 3 is the local pointer plus one held by each block.
  EXPECT_EQ(server.use_count(), 3);
  Context a = item(1.0);
  first->process(a);
  first.reset();
  // Destroying one block releases only its own reference.
  EXPECT_EQ(server.use_count(), 2);
  Context b = item(4.0);
  second->process(b);
  EXPECT_EQ(b["echo"].get<std::vector<float>>(), echoOf(4.0f));
}

TEST(InferenceProviderModule, BlocksSharingAServerRunOnTwoThreads) {
  std::shared_ptr<ProcessingServer> server = sharedServer();
  RequestBlock first(server), second(server);
  std::atomic<int> wrong{0};
  // Each thread sends 20 two-item requests through its own block. wrong counts any item whose echo
  // does not match its own value, so crossed results would show up there.
  auto work = [&wrong](RequestBlock& block, float base) {
    for (int i = 0; i < 20; ++i) {
      Context r;
      r.push_back(item(base + static_cast<float>(i)));
      r.push_back(item(base - static_cast<float>(i)));
      block.process(r);
      if (r[0]["echo"].get<std::vector<float>>() != echoOf(base + static_cast<float>(i)) ||
          r[1]["echo"].get<std::vector<float>>() != echoOf(base - static_cast<float>(i)))
        ++wrong;
    }
  };
  std::thread t1(work, std::ref(first), 100.0f);
  std::thread t2(work, std::ref(second), -100.0f);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
  // 2 threads x 20 calls x 2 items = 80 preprocess calls.
  EXPECT_EQ(first.prepareCount.load() + second.prepareCount.load(), 80);
}

// Holds its run inside `start` until released, then uses a member of its own.
class GatedBlock : public InferenceProviderModule<GatedBlock> {
 public:
  static void modelKeyProvider(std::int32_t& keyLen, const unsigned char*&, std::int32_t) { keyLen = 0; }

  GatedBlock(std::promise<void>& entered_, std::shared_future<void> release_)
      : InferenceProviderModule<GatedBlock>(blockConfig("identity_static_3x4x4"), nullptr, nullptr,
                                            std::make_shared<MultiInputAdapter>()),
        entered(entered_),
        release(std::move(release_)) {}
  ~GatedBlock() override {
    // The wait must come before the members are changed. The base destructor runs only after this
    // body, so a wait there would come too late for start, which reads alive and seen.
    waitUntilIdle();
    alive = false;
    seen.clear();
  }

  // Signals that the run has started, blocks until released, and then records whether the block is
  // still alive.
  void start(Context& working) override {
    entered.set_value();
    release.wait();
    seen.push_back(alive.load());
    working["input"][0]["seen_alive"] = alive.load();
  }

  std::atomic<bool> alive{true};
  std::vector<bool> seen;

 private:
  // entered refers to a promise that belongs to the test.
  std::promise<void>& entered;
  std::shared_future<void> release;
};

TEST(InferenceProviderModule, DestructionWaitsForARunningCallBeforeTheBlocksMembersGo) {
  std::promise<void> entered, release;
  // release is shared so the block can hold its own copy of the future.
  auto block = std::make_unique<GatedBlock>(entered, release.get_future().share());
  GatedBlock* const raw = block.get();
  bool sawAlive = false;
  std::thread runner([raw, &sawAlive] {
    Context r = item(1.0);
    raw->process(r);
    // The single input comes back as the root, so seen_alive is read from r directly.
    sawAlive = r.at("seen_alive").get<bool>();
  });
  // The destroyer starts only once the runner is inside start.
  entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&block, &destroyed] {
    block.reset();
    destroyed = true;
  });
  // Lets the destroyer reach its wait; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The destroyer is still blocked in ~GatedBlock while start is held.
  EXPECT_FALSE(destroyed.load());
  release.set_value();
  runner.join();
  destroyer.join();
  // start ran with the members still alive.
  EXPECT_TRUE(sawAlive);
  EXPECT_TRUE(destroyed.load());
}

TEST(InferenceProviderModule, ServerCreationFailurePropagates) {
  class MissingModel : public InferenceProviderModule<MissingModel> {
   public:
    static void modelKeyProvider(std::int32_t& keyLen, const unsigned char*&, std::int32_t) { keyLen = 0; }
    MissingModel()
        : InferenceProviderModule<MissingModel>(blockConfig("no_such_model"), nullptr, nullptr,
                                                std::make_shared<MultiInputAdapter>()) {}
  };
  // The failure to create the server escapes the constructor.
  EXPECT_EQ(messageOf([] { MissingModel block; }), "model file not found");
}

}  // namespace
