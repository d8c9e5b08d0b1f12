/*
 * Drives processing blocks through the NYX C functions, both as front-end blocks that run a
 * request Context in place and as block cells that run JSON text. TestBlock picks its behaviour
 * from the request's "mode" entry and can hold a run open until released, which lets a second
 * thread meet a busy block. ReportingBlock records its failures in its last-error field. Request
 * and FrontEnd own the Context and the block for one scope and release them through the C
 * functions. The tests check each failure's wrap code and message, that a failed run gives the
 * request back unchanged, and who frees what.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "utils/api_object.hpp"
#include "capi/nyx_processing_block_capi.hpp"
#include "capi_test_util.hpp"
#include "data/context.hpp"
#include "estimators/ospk_processing_block.hpp"
#include "lumivex/nyx_processing_block.h"
#include "modules/xev_processing_block.hpp"
#include "utils/error.hpp"

using capi_test::ExceptionVar;
using capi_test::suffix;
using nyx::data::context::v2::Context;

namespace {

// Test-only block: behaviour chosen by the request's "mode" entry.
//   "ok"     writes "done": true
//   "check"  throws a check error with its own code
//   "api"    throws an apiException
//   "int"    throws an int
//   "gate"   signals that it runs, then waits until released
class TestBlock : public nyx::modules::ProcessingBlock {
 public:
  // destroyed, when given, counts destructions, so tests can see when the C functions free the
  // block.
  explicit TestBlock(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~TestBlock() override {
    if (destroyed_) ++*destroyed_;
  }

  void process(Context& ctx) override {
    const std::string mode = nyx::data::context::v2::getContextValue<std::string>(ctx, "mode", "ok");
    // Written before any failure, so tests can see whether a failed run's partial result survives.
    ctx["objects"].push_back(Context());  // partial result before any failure
    if (mode == "check") NYX_ASSERT(mode == "fine", 0x1234abcd);
    if (mode == "api") throw zorb::lumivex::apiException(0x0badc0de, "api failure text");
    if (mode == "int") throw 42;
    // running and released are guarded by mutex; the block announces that it is inside process(),
    // then blocks until release() is called.
    if (mode == "gate") {
      std::unique_lock<std::mutex> lock(mutex);
      running = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }
    ctx["done"] = true;
  }

  // Returns only once a gate run is inside process().
  void waitRunning() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return running; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  std::atomic<int>* destroyed_;
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool released = false;
};

// The block is passed by its ProcessingBlock base address; every test here makes its handles this
// way.
HPBlock handleOf(nyx::modules::ProcessingBlock* block) { return reinterpret_cast<HPBlock>(block); }

struct Request {
  HContext h;
  // Creates a Context with only "mode" set to the given text.
  explicit Request(const char* mode) {
    ExceptionVar e;
    h = NYXContext_create(e());
    NYXContext_putStr(NYXContext_getOrInsertByKey(h, "mode", e()), mode, e());
  }
  ~Request() {
    ExceptionVar e;
    NYXContext_destroy(h, e());
  }
  // Reads the handle as the Context object itself, so tests can inspect what the C call did to it.
  Context& cpp() const { return *reinterpret_cast<Context*>(h); }
};

struct FrontEnd {
  TestBlock* inner;
  zorb::lumivex::xev::ProcessingBlock* block;
  // Ownership of the TestBlock moves into the front end; inner stays valid while block lives.
  FrontEnd() {
    auto owned = std::make_unique<TestBlock>();
    inner = owned.get();
    block = new zorb::lumivex::xev::ProcessingBlock("TEST_UNIT", std::move(owned));
  }
  ~FrontEnd() {
    ExceptionVar e;
    // destroyBlock frees the front end and the TestBlock it owns.
    NYXProcessingBlock_destroyBlock(handle(), e());
  }
  HPBlock handle() const { return handleOf(block); }
};

// Test-only block of a block cell: records failures in its last-error field.
class ReportingBlock : public nyx::OSPKProcessingBlock {
 public:
  explicit ReportingBlock(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~ReportingBlock() override { ++*destroyed_; }
  // A "fail" key stores an apiException as the last error and returns normally; any other run
  // clears the last error.
  void process(Context& ctx) override {
    if (ctx.contains("fail")) {
      setLastError(std::make_unique<zorb::lumivex::apiException>(0xc6733cfc, "run failed"));
      return;
    }
    ctx["done"] = true;
    setLastError(nullptr);
  }

 private:
  std::atomic<int>* destroyed_;
};

// Copies a returned string and frees it with nyxFreeStr; null reads as "<null>".
std::string takeText(char* text) {
  std::string out = text ? text : "<null>";
  nyxFreeStr(text);
  return out;
}

}  // namespace

TEST(NyxProcessingBlockCapiTest, RunsBlockInPlace) {
  FrontEnd fe;
  Request req("ok");
  ExceptionVar e;
  NYXProcessingBlock_processContext(fe.handle(), req.h, e());
  EXPECT_FALSE(e.failed());
  // The block ran on the caller's Context: "done" and the one pushed entry are visible through the
  // same handle.
  EXPECT_TRUE(req.cpp()["done"].get<bool>());
  EXPECT_EQ(req.cpp()["objects"].size(), 1u);
}

TEST(NyxProcessingBlockCapiTest, FailuresOfTheWork) {
  FrontEnd fe;
  ExceptionVar e;
  {
    Request req("check");
    NYXProcessingBlock_processContext(fe.handle(), req.h, e());
    // The check's own code stays inside the message, while the call reports the processContext
    // wrap code.
    EXPECT_EQ(e.code(), 0x9398017au);
    EXPECT_EQ(e.message(), "Assertion 'mode == \"fine\"' failed, error code: 0x1234abcd." +
                               suffix(0x9398017a));
    // The request is given back as it was passed: the block's partial result is gone.
    EXPECT_FALSE(req.cpp().contains("objects"));
    EXPECT_EQ(req.cpp()["mode"].get<std::string>(), "check");
  }
  {
    Request req("api");  // the front end turns it into a runtime_error
    NYXProcessingBlock_processContext(fe.handle(), req.h, e());
    EXPECT_EQ(e.code(), 0x9398017au);
    EXPECT_EQ(e.message(), "api failure text" + suffix(0x9398017a));
  }
  {
    Request req("int");  // becomes the front end's own exception object, unchanged
    NYXProcessingBlock_processContext(fe.handle(), req.h, e());
    EXPECT_EQ(e.code(), 0x5f356979u);
    EXPECT_EQ(e.message(), "Error: '...' exception, wrap code: 0x5f356979");
  }
  Request req("ok");  // the busy flag was cleared on every way out
  NYXProcessingBlock_processContext(fe.handle(), req.h, e());
  EXPECT_FALSE(e.failed());
}

// Without the front end, an apiException passes through with its own code and its bare message.
TEST(NyxProcessingBlockCapiTest, ForeignExceptionsOfABareBlockStayInside) {
  std::atomic<int> destroyed{0};
  auto* bare = new TestBlock(&destroyed);
  ExceptionVar e;
  {
    Request req("api");  // an apiException keeps its code and message
    NYXProcessingBlock_processContext(handleOf(bare), req.h, e());
    EXPECT_EQ(e.code(), 0x0badc0deu);
    EXPECT_EQ(e.message(), "api failure text");
  }
  {
    Request req("int");
    NYXProcessingBlock_processContext(handleOf(bare), req.h, e());
    // Any other exception is reported under the processContext wrap code.
    EXPECT_EQ(e.code(), 0x9398017au);
    EXPECT_EQ(e.message(), "Error: '...' exception" + suffix(0x9398017a));
  }
  NYXProcessingBlock_processContext(handleOf(bare), nullptr, nullptr);  // no eh: nothing runs
  // stale points at something that is no exception handle; destroyBlock on null still sets the
  // out-parameter to null.
  ErrorHandler* stale = reinterpret_cast<ErrorHandler*>(&e);
  NYXProcessingBlock_destroyBlock(nullptr, &stale);
  EXPECT_EQ(stale, nullptr);
  NYXProcessingBlock_destroyBlock(handleOf(bare), e());
  EXPECT_FALSE(e.failed());
  // One destruction: destroyBlock on a bare block frees it directly.
  EXPECT_EQ(destroyed.load(), 1);
}

// One thread keeps the front end busy in a gate run; a second run on the same object must be
// refused at once instead of waiting.
TEST(NyxProcessingBlockCapiTest, SecondConcurrentRunIsRefused) {
  FrontEnd fe;
  Request first("gate");
  Request second("ok");
  ExceptionVar firstError;
  ExceptionVar secondError;
  // The pointer is taken on this thread before the runner starts, so the runner only writes
  // through it.
  ErrorHandler** firstEh = firstError();
  std::thread runner([&] { NYXProcessingBlock_processContext(fe.handle(), first.h, firstEh); });
  // Waiting here makes sure the second call arrives while the first is inside process().
  fe.inner->waitRunning();
  std::thread refused([&] { NYXProcessingBlock_processContext(fe.handle(), second.h, secondError()); });
  // Joined before release(): a refusal that waited for the first run would hang here.
  refused.join();
  fe.inner->release();
  runner.join();

  EXPECT_FALSE(firstError.failed());
  EXPECT_TRUE(first.cpp()["done"].get<bool>());
  ASSERT_TRUE(secondError.failed());
  EXPECT_EQ(secondError.code(), 0x9398017au);
  EXPECT_EQ(secondError.message(),
            "Assertion 'success' failed (ProcessingBlock TEST_UNIT can't be run in two threads by "
            "the same object in the same time. ), error code: 0xff837ac1." +
                suffix(0x9398017a));
  EXPECT_FALSE(second.cpp().contains("objects"));  // the refused run did not start
}

// A cell parses JSON text, runs its block on it and returns the result serialized; a null text
// runs on an empty request.
TEST(NyxProcessingBlockCapiTest, CellRunsJsonText) {
  std::atomic<int> destroyed{0};
  HPBlockCell cell = nyx::capi::allocHandle(new ReportingBlock(&destroyed));
  EXPECT_EQ(NYXProcessingBlock_getException(cell), nullptr);
  EXPECT_EQ(takeText(NYXProcessingBlock_processSparse(cell, nullptr)), "{\"done\":true}");
  EXPECT_EQ(takeText(NYXProcessingBlock_processSparse(cell, "{\"a\":[1,\"x\"]}")),
            "{\"a\":[1,\"x\"],\"done\":true}");
  EXPECT_EQ(NYXProcessingBlock_getException(cell), nullptr);

  // A failed run: the text is still returned, the error is handed over once.
  EXPECT_EQ(takeText(NYXProcessingBlock_processSparse(cell, "{\"fail\":1}")), "{\"fail\":1}");
  // getException hands the stored error to the caller, who deletes it; the next call gives null.
  auto* error = reinterpret_cast<zorb::lumivex::apiException*>(NYXProcessingBlock_getException(cell));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 0xc6733cfcu);
  EXPECT_EQ(error->message, "run failed");
  EXPECT_EQ(NYXProcessingBlock_getException(cell), nullptr);
  delete error;

  // An untaken error is freed when replaced or when the block goes.
  takeText(NYXProcessingBlock_processSparse(cell, "{\"fail\":1}"));
  takeText(NYXProcessingBlock_processSparse(cell, "{\"fail\":2}"));

  NYXProcessingBlock_destroy(cell);
  EXPECT_EQ(destroyed.load(), 1);
  // Destroying a null cell does nothing.
  NYXProcessingBlock_destroy(nullptr);
}

TEST(NyxProcessingBlockCapiTest, CellReportsTextsThatDoNotParse) {
  std::atomic<int> destroyed{0};
  HPBlockCell cell = nyx::capi::allocHandle(new ReportingBlock(&destroyed));
  // Text that does not parse gives null and stores a parse-error exception for getException.
  EXPECT_EQ(NYXProcessingBlock_processSparse(cell, "{not json"), nullptr);
  auto* error = reinterpret_cast<zorb::lumivex::apiException*>(NYXProcessingBlock_getException(cell));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 0x3b5e9d21u);
  EXPECT_NE(error->message.find("parse error"), std::string::npos) << error->message;
  EXPECT_NE(error->message.find(suffix(0x3b5e9d21)), std::string::npos);
  delete error;
  NYXProcessingBlock_destroy(cell);

  // A block without a last-error field: the failure only gives null.
  HPBlockCell bare = nyx::capi::allocHandle(new TestBlock(&destroyed));
  EXPECT_EQ(NYXProcessingBlock_processSparse(bare, "{\"mode\":\"int\"}"), nullptr);
  EXPECT_EQ(NYXProcessingBlock_getException(bare), nullptr);
  NYXProcessingBlock_destroy(bare);
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(NyxProcessingBlockCapiTest, DestroyBlockReleasesWithoutExceptionArgument) {
  std::atomic<int> destroyed{0};
  auto* block = new zorb::lumivex::xev::ProcessingBlock("TEST_UNIT", std::make_unique<TestBlock>(&destroyed));
  // No exception argument is needed to free the front end and the block inside it.
  NYXProcessingBlock_destroyBlock(handleOf(block), nullptr);
  EXPECT_EQ(destroyed.load(), 1);
  NYXProcessingBlock_destroyBlock(nullptr, nullptr);  // nothing to release, nothing to report
}
