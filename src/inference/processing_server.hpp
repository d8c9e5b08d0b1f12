#pragma once
// The processing server of an inference block: reads the block's model file
// (RC4-deciphered when keyed; optional header with the network size and extra
// data after the network), builds one inference session per device and runs
// the block's requests in batches through packets and futures.
//
// Without an inference pipeline every request runs on the calling thread and
// its future is ready when process returns. With a pipeline, preprocessing,
// inference and postprocessing run as tasks on the pipeline's three queues,
// and a dispatcher and a flusher thread move full or aged packets to free
// sessions.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/context.hpp"
#include "inference/inference_session.hpp"
#include "inference/model_key_providers.hpp"
#include "inference/timing_statistics.hpp"

namespace nyx {
namespace inference {

using ServerContext = nyx::data::context::v2::Context;

// The block side of a request: the server calls it back to prepare an item,
// to find the item's input bytes and to decode the packet's output.
class Client {
 public:
  virtual ~Client();
  // Fills the empty prepared Context from the request.
  virtual void preprocessSingle(ServerContext& request, ServerContext& prepared) = 0;
  // Address of the item's input bytes (exactly the server's bytes per item are read).
  virtual void* inputBlob(ServerContext& prepared) = 0;
  // Decodes item `index` of the packet's output into the request. The prepared
  // Context carries "output_shapes" and "output_types".
  virtual void postprocessSingle(std::shared_ptr<unsigned char> output, ServerContext& request,
                                 ServerContext& prepared, std::int64_t index) = 0;
};

// One queued request inside a packet.
struct PacketEntry {
  using Completion = std::function<void(std::shared_ptr<unsigned char>, ServerContext, std::int64_t)>;
  std::int64_t enqueue_time = 0;  // monotonic nanoseconds
  Completion completion;
  ServerContext prepared;
  // Fails the request's promise (a batch whose inference failed).
  std::function<void(std::exception_ptr)> failure;
};

// One batch buffer: items' input bytes back to back in entry order.
struct Packet {
  std::int64_t capacity = 0;
  std::int64_t batch_size = 0;
  std::int64_t bytes_per_item = 0;
  std::vector<unsigned char> data;
  std::vector<PacketEntry> entries;
};

// A bounded FIFO of tasks.
class TaskQueue {
 public:
  using Task = std::function<void()>;
  explicit TaskQueue(std::uint64_t capacity);

  // Waits while the queue is full, then appends the task.
  void push(Task task);
  // Waits for a task; false once the queue is closed and empty.
  bool pop(Task& task);
  // Wakes every waiter; pop still hands out the tasks left.
  void close();

 private:
  std::deque<Task> tasks;
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::uint64_t capacity;
  bool closed = false;
};

// The executor of a pipelined server: three task queues, each served by its
// own worker threads. A task that throws is dropped (the server's tasks
// report their failures through the request's promise). Destruction runs the
// tasks still queued, then joins the workers.
class InferencePipeline {
 public:
  explicit InferencePipeline(std::uint64_t queue_capacity = 64, std::size_t workers_per_queue = 1);
  ~InferencePipeline();
  InferencePipeline(const InferencePipeline&) = delete;
  InferencePipeline& operator=(const InferencePipeline&) = delete;

  TaskQueue preprocessing;
  TaskQueue inference;
  TaskQueue postprocessing;

 private:
  std::vector<std::thread> workers;
};

// Builds the session of one device from the session options; the flag
// selects the RKNN back end.
using SessionFactory = std::function<std::shared_ptr<InferenceSession>(const ServerContext& options, bool use_rknn)>;

class ProcessingServerImpl {
 public:
  // Reads the configuration (model_path, key_len/key_data or the key
  // provider with model_version, use_rknn, use_float_input, ONNXRuntime,
  // use_tensorrt, use_cuda, use_legacy, batch_size, device_ids/device_id,
  // batch_timeout, packets_per_device) and builds the server. Every failure
  // is an exception.
  static std::unique_ptr<ProcessingServerImpl> create(const ServerContext& config,
                                                      std::shared_ptr<InferencePipeline> pipeline,
                                                      ModelKeyProvider key_provider, bool without_packets,
                                                      std::shared_ptr<TimingStatistics> statistics);
  // The same with the sessions made by `factory` instead of the ONNX Runtime
  // and RKNN sessions.
  static std::unique_ptr<ProcessingServerImpl> create(const ServerContext& config,
                                                      std::shared_ptr<InferencePipeline> pipeline,
                                                      ModelKeyProvider key_provider, bool without_packets,
                                                      std::shared_ptr<TimingStatistics> statistics,
                                                      const SessionFactory& factory);
  ~ProcessingServerImpl();
  ProcessingServerImpl(const ProcessingServerImpl&) = delete;
  ProcessingServerImpl& operator=(const ProcessingServerImpl&) = delete;

  const std::vector<std::vector<std::int64_t>>& inputShapes() const { return input_shapes; }
  const char* extraData() const { return extra_data.get(); }
  std::size_t extraDataSize() const { return extra_data_size; }
  std::shared_ptr<InferenceSession> legacyAccessToInferSession();
  std::shared_ptr<std::future<ServerContext>> process(Client& client, ServerContext request);

  // Packets in the free pool and sessions in the session pool (for tests and
  // diagnostics).
  std::size_t freePacketCount();
  std::size_t idleSessionCount();

 private:
  using Promise = std::shared_ptr<std::promise<ServerContext>>;

  ProcessingServerImpl(const ServerContext& config, std::shared_ptr<InferencePipeline> pipeline,
                       ModelKeyProvider key_provider, bool without_packets,
                       std::shared_ptr<TimingStatistics> statistics, const SessionFactory& factory);

  void handleRequest(Client& client, ServerContext& request, const Promise& promise);
  void submitInput(const void* input, PacketEntry entry);
  void dispatchPacket(std::shared_ptr<Packet> packet);
  void runInference(std::shared_ptr<InferenceSession> session, std::shared_ptr<Packet> packet);
  void dispatchLoop();
  void flushLoop();
  void returnSession(std::shared_ptr<InferenceSession> session);
  std::vector<PacketEntry> returnPacket(const std::shared_ptr<Packet>& packet);

  std::shared_ptr<char> extra_data;
  std::size_t extra_data_size = 0;
  std::vector<std::vector<std::int64_t>> input_shapes;

  std::deque<std::shared_ptr<InferenceSession>> sessions;
  std::mutex sessions_mutex;
  std::condition_variable sessions_cv;

  std::shared_ptr<InferencePipeline> pipeline;

  std::deque<std::shared_ptr<Packet>> free_packets;
  std::mutex free_mutex;
  std::condition_variable free_cv;

  std::deque<std::shared_ptr<Packet>> ready_packets;
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  // Wakes the flusher when the server stops (with ready_mutex).
  std::condition_variable flush_cv;

  std::int64_t batch_timeout = 1000;  // milliseconds, 0 to a day
  std::thread dispatcher;
  std::thread flusher;
  std::atomic<bool> stop{false};
  std::shared_ptr<TimingStatistics> statistics;

  std::shared_ptr<InferenceSession> first_session;
  std::int64_t bytes_per_item = 0;
  std::size_t packet_count = 0;
  // Pipelined mode: requests queued for preprocessing and not yet in a packet.
  std::atomic<std::int64_t> pending_requests{0};
  bool flusher_done = false;  // under ready_mutex
};

class ProcessingServer {
 public:
  explicit ProcessingServer(std::unique_ptr<ProcessingServerImpl> impl);
  ~ProcessingServer();
  ProcessingServer(const ProcessingServer&) = delete;
  ProcessingServer& operator=(const ProcessingServer&) = delete;

  const std::vector<std::vector<std::int64_t>>& inputShapes() const { return impl->inputShapes(); }
  // First extra-data byte after the network, or null when the file has none.
  // Readers stay within extraDataSize() bytes (0 without extra data).
  const char* extraData() const { return impl->extraData(); }
  std::size_t extraDataSize() const { return impl->extraDataSize(); }
  // The single session of a server without a pipeline.
  std::shared_ptr<InferenceSession> legacyAccessToInferSession() { return impl->legacyAccessToInferSession(); }
  // Runs one request; the client is used until the request completes.
  std::shared_ptr<std::future<ServerContext>> process(Client& client, const ServerContext& request);

  ProcessingServerImpl& implementation() { return *impl; }

 private:
  std::unique_ptr<ProcessingServerImpl> impl;
};

}  // namespace inference
}  // namespace nyx
