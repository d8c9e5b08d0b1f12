/*
 * Serves inference requests by packing each client's preprocessed input into fixed-size packets
 * (batches), running each full or timed-out packet on one of a pool of inference sessions, and
 * handing every item's share of the output back to its client, which settles that request's
 * future. With an InferencePipeline, preparation, inference and postprocessing run as tasks on
 * three TaskQueues' worker threads; a dispatcher thread moves ready packets to idle sessions, and
 * a flusher thread sends partly filled packets once their oldest item is batch_timeout old.
 * Without a pipeline the same steps run on the caller's thread, with a batch of one and a single
 * session. The free packet list (free_mutex), the ready packet list (ready_mutex) and the session
 * pool (sessions_mutex) are shared between these threads. The stop flag and the pending_requests
 * counter decide when shutdown may finish.
 */
#include "inference/processing_server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "inference/onnx_runtime_inference_session.hpp"
#include "inference/rknn_inference_session.hpp"
#include "utils/binary_io.hpp"

namespace nyx {
namespace inference {

using nyx::data::context::v2::getContextValue;

namespace {

// A file whose first four bytes, read little-endian, equal this value has an 8-byte header: these
// four bytes, then the network's byte count, followed by the network and then extra data.
constexpr std::uint32_t kModelMagic = 0x8034dbe2u;
// Upper bound in bytes for a key, checked for a configured key and for one given by the key
// provider.
constexpr std::int64_t kMaxKeyLength = 256;
// 24 × 3600 × 1000 = 86,400,000 milliseconds, the largest batch_timeout kept.
constexpr std::int64_t kMaxBatchTimeout = 24LL * 3600 * 1000;  // milliseconds

// Steady clock, so request ages used by the flusher do not jump when the wall clock is changed.
std::int64_t monotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Builds the value byte by byte, so the result is the same on any host byte order: bytes 01 02 00
// 00 give 0x201 = 513.
std::uint32_t readLe32(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// The whole model file, deciphered when a key is given.
std::unique_ptr<char[]> readModelFile(const std::string& path, std::int64_t key_length, const unsigned char* key,
                                      std::int32_t& size) {
  // The size comes from the file's metadata; sizes above INT32_MAX are refused because the size is
  // handed on as a 32-bit value.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("model file not found");
  if (status.st_size > INT32_MAX) throw std::runtime_error("model file is too large");
  size = static_cast<std::int32_t>(status.st_size);

  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("model file cannot be read");
  // Room for the file's bytes plus one.
  std::unique_ptr<char[]> bytes(new char[static_cast<std::size_t>(size) + 1]);
  // A key length of 0 reads the bytes as stored; otherwise the bifstream wraps the file with the
  // key and deciphers while reading.
  if (key_length == 0) {
    file.read(bytes.get(), size);
  } else {
    nyx::utils::binaryio::bifstream stream(file, static_cast<std::uint32_t>(key_length), key);
    stream.read(bytes.get(), static_cast<std::size_t>(size));
  }
  // A short read sets failbit on the underlying stream in either branch, so one check covers both.
  if (file.fail()) throw std::runtime_error("model file cannot be read");
  return bytes;
}

// Declared here so the first create overload can pass it as the default factory; it is defined at
// the end.
std::shared_ptr<InferenceSession> makeSession(const ServerContext& options, bool use_rknn);

// Fails a request's promise; a promise already satisfied keeps its result.
void failPromise(const std::shared_ptr<std::promise<ServerContext>>& promise, std::exception_ptr error) {
  // set_exception throws future_error when the promise already holds a value or error; that is
  // swallowed, so a late failure neither replaces a delivered result nor escapes.
  try {
    promise->set_exception(std::move(error));
  } catch (const std::future_error&) {
  }
}

}  // namespace

Client::~Client() = default;

// ---------------------------------------------------------------------------
// TaskQueue and InferencePipeline

TaskQueue::TaskQueue(std::uint64_t capacity_) : capacity(capacity_ == 0 ? 1 : capacity_) {}

// Blocks while the queue holds capacity tasks, so a producer waits until a worker pops one.
void TaskQueue::push(Task task) {
  std::unique_lock<std::mutex> lock(mutex);
  not_full.wait(lock, [&] { return tasks.size() < capacity; });
  tasks.push_back(std::move(task));
  not_empty.notify_one();
}

// Returns false only when the queue is closed and empty, so workers run every task queued before
// close before they exit. Each pop wakes one blocked pusher.
bool TaskQueue::pop(Task& task) {
  std::unique_lock<std::mutex> lock(mutex);
  not_empty.wait(lock, [&] { return closed || !tasks.empty(); });
  if (tasks.empty()) return false;
  task = std::move(tasks.front());
  tasks.pop_front();
  not_full.notify_one();
  return true;
}

// Wakes every waiting worker so each can see the closed flag; pushers waiting for room are not
// woken here.
void TaskQueue::close() {
  std::lock_guard<std::mutex> lock(mutex);
  closed = true;
  not_empty.notify_all();
}

// Each of the three queues gets workers_per_queue threads, stored in stage order (preprocessing,
// inference, postprocessing); the destructor joins them in that order.
InferencePipeline::InferencePipeline(std::uint64_t queue_capacity, std::size_t workers_per_queue)
    : preprocessing(queue_capacity), inference(queue_capacity), postprocessing(queue_capacity) {
  if (workers_per_queue == 0) workers_per_queue = 1;
  // A worker loops until pop reports a closed, empty queue; exceptions from a task are swallowed
  // so the thread keeps serving.
  auto serve = [](TaskQueue* queue) {
    TaskQueue::Task task;
    while (queue->pop(task)) {
      try {
        task();
      } catch (...) {
        // The server's tasks report their own failures; nothing is left to tell.
      }
      // Releases what the finished task captured (packets, promises, requests) before blocking in
      // the next pop.
      task = nullptr;
    }
  };
  // If starting a thread throws partway, the queues are closed and the started threads joined, so
  // no joinable std::thread is destroyed, which would call std::terminate.
  try {
    for (TaskQueue* queue : {&preprocessing, &inference, &postprocessing})
      for (std::size_t i = 0; i < workers_per_queue; ++i) workers.emplace_back(serve, queue);
  } catch (...) {
    preprocessing.close();
    inference.close();
    postprocessing.close();
    for (auto& worker : workers) worker.join();
    throw;
  }
}

// With 2 workers per queue there are 6 threads and per_queue is 2: the first two are the
// preprocessing workers, the next two inference, the last two postprocessing. A stage's workers
// finish before the next queue closes, so the tasks they push are still served.
InferencePipeline::~InferencePipeline() {
  // Tasks queued earlier may push into the later queues: close in order.
  const std::size_t per_queue = workers.size() / 3;
  std::size_t next = 0;
  for (TaskQueue* queue : {&preprocessing, &inference, &postprocessing}) {
    queue->close();
    for (std::size_t i = 0; i < per_queue; ++i) workers[next++].join();
  }
}

// ---------------------------------------------------------------------------
// Construction

std::unique_ptr<ProcessingServerImpl> ProcessingServerImpl::create(const ServerContext& config,
                                                                   std::shared_ptr<InferencePipeline> pipeline,
                                                                   ModelKeyProvider key_provider, bool without_packets,
                                                                   std::shared_ptr<TimingStatistics> statistics) {
  // makeSession is the default factory: RKNN or ONNX Runtime sessions.
  return create(config, std::move(pipeline), key_provider, without_packets, std::move(statistics), makeSession);
}

std::unique_ptr<ProcessingServerImpl> ProcessingServerImpl::create(const ServerContext& config,
                                                                   std::shared_ptr<InferencePipeline> pipeline,
                                                                   ModelKeyProvider key_provider, bool without_packets,
                                                                   std::shared_ptr<TimingStatistics> statistics,
                                                                   const SessionFactory& factory) {
  return std::unique_ptr<ProcessingServerImpl>(new ProcessingServerImpl(
      config, std::move(pipeline), key_provider, without_packets, std::move(statistics), factory));
}

ProcessingServerImpl::ProcessingServerImpl(const ServerContext& config, std::shared_ptr<InferencePipeline> pipeline_,
                                           ModelKeyProvider key_provider, bool without_packets,
                                           std::shared_ptr<TimingStatistics> statistics_,
                                           const SessionFactory& factory)
    : pipeline(std::move(pipeline_)), statistics(std::move(statistics_)) {
  // The model path is required; every other key read below is optional with a default.
  const std::string model_path = config["model_path"].get<std::string>();

  // The key: from the configuration, or from the block's provider.
  std::int64_t key_length = 0;
  const unsigned char* key = nullptr;
  std::string key_bytes;
  // An explicit key_len of 0 means the file is not enciphered. Otherwise key_data must hold
  // exactly key_len bytes, 1 to 256: key_len 16 with 16 bytes passes, with 17 bytes it is refused.
  if (config.contains("key_len")) {
    key_length = config["key_len"].get<long>();
    if (key_length != 0) {
      key_bytes = config["key_data"].get<std::string>();
      if (key_length < 1 || key_length > kMaxKeyLength || static_cast<std::size_t>(key_length) != key_bytes.size())
        throw std::runtime_error("key_len must equal the length of key_data (1 to 256 bytes)");
      key = reinterpret_cast<const unsigned char*>(key_bytes.data());
    }
  } else {
    // Without key_len the provider gives the key for model_version (1 by default); a missing
    // provider throws bad_function_call, as calling an empty std::function would.
    const std::int32_t model_version = static_cast<std::int32_t>(getContextValue<long>(config, "model_version", 1));
    if (key_provider == nullptr) throw std::bad_function_call();
    std::int32_t provided_length = 0;
    key_provider(provided_length, key, model_version);
    key_length = provided_length;
    // A provided length of 0 means no deciphering; any other length must lie in 1 to 256 with a
    // non-null key.
    if (key_length != 0 && (key_length < 1 || key_length > kMaxKeyLength || key == nullptr))
      throw std::runtime_error("invalid model key");
  }

  std::int32_t file_size = 0;
  std::unique_ptr<char[]> file = readModelFile(model_path, key_length, key, file_size);
  // The key's copy is not needed any more.
  if (!key_bytes.empty()) std::memset(&key_bytes[0], 0, key_bytes.size());

  // use_rknn picks the session type in the factory; use_float_input is passed on to every session.
  const bool use_rknn = getContextValue<bool>(config, "use_rknn", false);
  const bool use_float_input = getContextValue<bool>(config, "use_float_input", false);

  ServerContext options;
  // The sessions' options start as the ONNXRuntime section. The keys written below replace any key
  // of the same name in that section, for example use_cuda always comes from the top level.
  if (config.contains("ONNXRuntime")) options = config.at("ONNXRuntime");

  char* model_buffer = file.get();
  std::uint64_t model_buffer_size = static_cast<std::uint64_t>(file_size);
  // With the header, a 1000-byte file whose network size is 900 has the network at bytes 8 to 907
  // and 1000 − 8 − 900 = 92 bytes of extra data after it.
  if (file_size >= 4 && readLe32(file.get()) == kModelMagic) {
    if (file_size < 8) throw std::runtime_error("model file header is truncated");
    const std::int32_t network_size = static_cast<std::int32_t>(readLe32(file.get() + 4));
    // A network size whose top bit is set turns negative in the cast and is refused, like one
    // larger than the bytes after the header.
    if (network_size < 0 || network_size > file_size - 8)
      throw std::runtime_error("model file header does not match the file size");
    const std::size_t extra_size = static_cast<std::size_t>(file_size - 8 - network_size);
    // The buffer has at least one byte, so extra_data is non-null even when extra_size is 0; the
    // array deleter matches new[].
    extra_data = std::shared_ptr<char>(new char[extra_size + 1], std::default_delete<char[]>());
    std::memcpy(extra_data.get(), file.get() + 8 + network_size, extra_size);
    extra_data_size = extra_size;
    model_buffer = file.get() + 8;
    model_buffer_size = static_cast<std::uint64_t>(network_size);
  }
  // The pointer is into the local file buffer, freed when the constructor returns, so it is valid
  // only while the sessions are made below.
  options["model_buffer"] = model_buffer;
  options["model_buffer_size"] = static_cast<unsigned long>(model_buffer_size);

  options["use_tensorrt"] = getContextValue<bool>(config, "use_tensorrt", false);
  options["use_cuda"] = getContextValue<bool>(config, "use_cuda", false);
  options["use_legacy"] = getContextValue<bool>(config, "use_legacy", false);

  // Without a pipeline every packet holds a single item.
  long batch_size = getContextValue<long>(config, "batch_size", 1);
  if (!pipeline) batch_size = 1;
  options["batch_size"] = batch_size;

  // Devices come from device_ids (a list), else from a single device_id, else device 0.
  ServerContext devices;
  if (config.contains("device_ids")) devices = config.at("device_ids");
  if (!devices.isEmpty() && !devices.isArray()) throw std::runtime_error("device_ids must be a list of device numbers");
  if (devices.size() == 0 && config.contains("device_id")) devices.push_back(ServerContext(config.at("device_id")));
  if (devices.size() == 0) devices.push_back(static_cast<long>(0));
  const std::size_t device_count = devices.size();

  for (std::size_t i = 0; i < device_count; ++i) {
    const ServerContext& entry = devices[static_cast<std::int64_t>(i)];
    // An entry that does not hold a long number means device 0.
    const long device = entry.is<long>() ? entry.get<long>() : 0;
    options["device_id"] = device;
    options["use_float_input"] = use_float_input;
    std::shared_ptr<InferenceSession> session = factory(options, use_rknn);
    if (!session) throw std::runtime_error("no inference session was made");
    sessions.push_back(std::move(session));
    // Without a pipeline only the first device gets a session.
    if (!pipeline) break;
  }
  // first_session answers shape and size queries and stays in the idle pool as well.
  first_session = sessions.front();

  input_shapes = first_session->inputShapes();
  if (input_shapes.size() != 1) throw std::runtime_error("Only single input models are supported!");

  // Bytes per item in 64 bits: a shape whose count overflows, or whose item
  // does not fit the 32-bit sizes of a packet, is refused, and so is a
  // session that would read another number of bytes than a packet holds.
  const std::vector<std::int64_t>& shape = input_shapes[0];
  // For an input shape [4, 3, 224, 224] of 4-byte elements, one item is 3 × 224 × 224 × 4 =
  // 602,112 bytes, and the whole input 4 × 602,112 = 2,408,448 bytes, which must equal what the
  // session reports.
  bytes_per_item = checkedProduct(checkedElementCount(shape, 1), first_session->inputElementSize());
  if (bytes_per_item <= 0 || bytes_per_item > INT32_MAX)
    throw std::runtime_error("the model's input size is invalid");
  const std::int64_t model_bytes = checkedProduct(bytes_per_item, shape.empty() ? 1 : shape[0]);
  if (model_bytes < 0 || model_bytes != first_session->inputByteCount(0))
    throw std::runtime_error("the model's input size does not match its session");

  // Up to a day; a value below 0 counts as 0 (flush at the next check).
  const std::int64_t timeout = getContextValue<long>(config, "batch_timeout", 1000);
  // Clamped: −5 becomes 0 and 100,000,000 becomes 86,400,000.
  batch_timeout = std::min(std::max<std::int64_t>(timeout, 0), kMaxBatchTimeout);
  const long packets_per_device = getContextValue<long>(config, "packets_per_device", 2);

  std::size_t per_device = 0;
  // Packets per device: none when without_packets, one without a pipeline, else
  // packets_per_device, with values of 0 or less counted as 1. Two devices with the default of 2
  // give 4 packets.
  if (!without_packets) per_device = !pipeline ? 1 : (packets_per_device > 0 ? packets_per_device : 1);
  std::int64_t capacity = 0;
  if (per_device > 0) {
    // A negative batch size is refused before it is turned into a size_t for reserve below.
    if (batch_size < 0) throw std::length_error("vector::reserve");
    // A packet's capacity is the bytes of a full batch, for example 4 × 602,112 = 2,408,448.
    capacity = checkedProduct(bytes_per_item, batch_size);
    if (capacity < 0) throw std::runtime_error("the model's input size is invalid");
  }
  for (std::size_t i = 0; i < device_count * per_device; ++i) {
    auto packet = std::make_shared<Packet>();
    packet->capacity = capacity;
    packet->batch_size = batch_size;
    packet->bytes_per_item = bytes_per_item;
    packet->data.reserve(static_cast<std::size_t>(packet->capacity));
    packet->entries.reserve(static_cast<std::size_t>(batch_size));
    free_packets.push_back(std::move(packet));
  }
  // The destructor waits until this many packets are free again.
  packet_count = free_packets.size();

  // The batch size must equal the model's first dimension, so without a pipeline (batch size 1)
  // only a model whose first dimension is 1 is accepted.
  if (input_shapes[0].empty() || batch_size != input_shapes[0][0] || batch_size < 1)
    throw std::runtime_error("invalid batch size!");

  // The dispatcher and flusher threads exist only with a pipeline.
  if (pipeline) {
    dispatcher = std::thread(&ProcessingServerImpl::dispatchLoop, this);
    try {
      flusher = std::thread(&ProcessingServerImpl::flushLoop, this);
    } catch (...) {
      {
        // If the flusher cannot start, stop and flusher_done are set under ready_mutex so
        // dispatchLoop's wait ends at once and the dispatcher can be joined before rethrowing.
        std::lock_guard<std::mutex> lock(ready_mutex);
        stop.store(true, std::memory_order_release);
        flusher_done = true;
        ready_cv.notify_all();
      }
      dispatcher.join();
      throw;
    }
  }
}

ProcessingServerImpl::~ProcessingServerImpl() {
  {
    // Setting stop under ready_mutex means neither loop can check its condition and then miss the
    // notification.
    std::lock_guard<std::mutex> lock(ready_mutex);
    stop.store(true, std::memory_order_release);
    ready_cv.notify_all();
    flush_cv.notify_all();
  }
  // The flusher is joined first: it keeps flushing until pending requests are packed, and the
  // dispatcher exits only after the flusher sets flusher_done and the ready list is empty.
  if (flusher.joinable()) flusher.join();
  if (dispatcher.joinable()) dispatcher.join();
  if (pipeline) {
    // Batches still with the pipeline refer to this server: wait until every
    // packet is back.
    std::unique_lock<std::mutex> lock(free_mutex);
    while (free_packets.size() < packet_count) free_cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  // Members are released explicitly once every thread and packet is done.
  statistics.reset();
  ready_packets.clear();
  free_packets.clear();
  pipeline.reset();
  first_session.reset();
  sessions.clear();
  input_shapes.clear();
  extra_data.reset();
  extra_data_size = 0;
}

std::shared_ptr<InferenceSession> ProcessingServerImpl::legacyAccessToInferSession() {
  // Only without a pipeline; otherwise the session is lent to inference workers.
  if (pipeline) throw std::runtime_error("legacyAccessToInferSession disabled when not in singleThreadMode");
  return first_session;
}

std::size_t ProcessingServerImpl::freePacketCount() {
  std::lock_guard<std::mutex> lock(free_mutex);
  return free_packets.size();
}

std::size_t ProcessingServerImpl::idleSessionCount() {
  std::lock_guard<std::mutex> lock(sessions_mutex);
  // Counts only idle sessions; those lent to an inference step are not in the pool.
  return sessions.size();
}

// ---------------------------------------------------------------------------
// Request path

std::shared_ptr<std::future<ServerContext>> ProcessingServerImpl::process(Client& client, ServerContext request) {
  auto promise = std::make_shared<std::promise<ServerContext>>();
  auto result = std::make_shared<std::future<ServerContext>>(promise->get_future());
  // Once stopping, a request is not processed: its future resolves at once with the unchanged
  // request.
  if (stop.load(std::memory_order_acquire)) {
    promise->set_value(std::move(request));
    return result;
  }
  // Without a pipeline the request runs to its end on the caller's thread, and errors reach the
  // caller as exceptions.
  if (!pipeline) {
    handleRequest(client, request, promise);
    return result;
  }
  // The request is moved into a shared_ptr so the task holding it stays copyable, as std::function
  // requires.
  auto shared_request = std::make_shared<ServerContext>(std::move(request));
  Client* client_ptr = &client;
  // Counted before the push so the flusher cannot end while a request is queued but not yet in a
  // packet; the count drops after the handler, or here when push throws.
  pending_requests.fetch_add(1);
  try {
    pipeline->preprocessing.push([this, client_ptr, shared_request, promise] {
      std::exception_ptr error;
      try {
        handleRequest(*client_ptr, *shared_request, promise);
      } catch (...) {
        error = std::current_exception();
      }
      // The promise is failed once the handler has ended: from then on the
      // error object belongs to whoever holds it, not to this thread.
      if (error) failPromise(promise, std::move(error));
      pending_requests.fetch_sub(1);
    });
  } catch (...) {
    pending_requests.fetch_sub(1);
    throw;
  }
  return result;
}

void ProcessingServerImpl::handleRequest(Client& client, ServerContext& request, const Promise& promise) {
  ServerContext prepared;
  {
    ScopedTimer timer(statistics, "pre");
    client.preprocessSingle(request, prepared);
  }
  // The blob must hold at least bytes_per_item bytes: submitInput copies exactly that many.
  const void* input = client.inputBlob(prepared);
  if (!input) throw std::runtime_error("client gave no input blob");

  // The completion owns its own copy of the request, because it can run on another thread after
  // this call has returned.
  auto request_copy = std::make_shared<ServerContext>(request);
  std::shared_ptr<TimingStatistics> stats = statistics;
  Client* client_ptr = &client;
  const bool pipelined = static_cast<bool>(pipeline);
  PacketEntry entry;
  entry.enqueue_time = monotonicNanoseconds();
  entry.completion = [client_ptr, request_copy, promise, stats, pipelined](std::shared_ptr<unsigned char> output,
                                                                            ServerContext prepared_item,
                                                                            std::int64_t index) {
    std::exception_ptr error;
    try {
      {
        ScopedTimer timer(stats, "post");
        client_ptr->postprocessSingle(std::move(output), *request_copy, prepared_item, index);
      }
      promise->set_value(std::move(*request_copy));
    } catch (...) {
      // Without a pipeline the error goes up through runInference to the caller; with one the
      // worker would swallow it, so it fails the promise instead.
      if (!pipelined) throw;
      error = std::current_exception();
    }
    if (error) failPromise(promise, std::move(error));
  };
  // Called for each item when inference of its whole packet fails.
  entry.failure = [promise](std::exception_ptr error) { failPromise(promise, std::move(error)); };
  entry.prepared = std::move(prepared);
  submitInput(input, std::move(entry));
}

void ProcessingServerImpl::submitInput(const void* input, PacketEntry entry) {
  std::shared_ptr<Packet> full;
  {
    std::unique_lock<std::mutex> lock(free_mutex);
    // Waits while every packet is out at inference, which holds producers back. Only the front
    // free packet is filled.
    free_cv.wait(lock, [&] { return !free_packets.empty(); });
    Packet& packet = *free_packets.front();
    const unsigned char* bytes = static_cast<const unsigned char*>(input);
    packet.data.insert(packet.data.end(), bytes, bytes + packet.bytes_per_item);
    packet.entries.push_back(std::move(entry));
    if (static_cast<std::int64_t>(packet.entries.size()) < packet.batch_size) {
      // The packet is not full yet: the next waiting producer may add to it.
      free_cv.notify_one();
      return;
    }
    // A full packet leaves the free list; it comes back through returnPacket.
    full = std::move(free_packets.front());
    free_packets.pop_front();
    if (!free_packets.empty()) free_cv.notify_one();
  }
  if (!pipeline) {
    dispatchPacket(std::move(full));
    return;
  }
  std::lock_guard<std::mutex> lock(ready_mutex);
  ready_packets.push_back(std::move(full));
  ready_cv.notify_all();
}

void ProcessingServerImpl::dispatchPacket(std::shared_ptr<Packet> packet) {
  if (statistics) statistics->add("packet_size", static_cast<double>(packet->entries.size()));
  std::shared_ptr<InferenceSession> session;
  {
    std::unique_lock<std::mutex> lock(sessions_mutex);
    // Waits for an idle session; in pipeline mode this blocks the single dispatcher thread until a
    // session is returned.
    sessions_cv.wait(lock, [&] { return !sessions.empty(); });
    session = std::move(sessions.front());
    sessions.pop_front();
  }
  if (!pipeline) {
    runInference(std::move(session), std::move(packet));
    return;
  }
  pipeline->inference.push([this, session, packet] { runInference(session, packet); });
}

void ProcessingServerImpl::returnSession(std::shared_ptr<InferenceSession> session) {
  std::lock_guard<std::mutex> lock(sessions_mutex);
  sessions.push_back(std::move(session));
  sessions_cv.notify_one();
}

std::vector<PacketEntry> ProcessingServerImpl::returnPacket(const std::shared_ptr<Packet>& packet) {
  // The entries are moved out, then the packet is emptied and its entry capacity restored before
  // another thread can fill it again.
  std::vector<PacketEntry> entries = std::move(packet->entries);
  packet->entries.clear();
  packet->data.clear();
  packet->entries.reserve(static_cast<std::size_t>(packet->batch_size));
  std::lock_guard<std::mutex> lock(free_mutex);
  // Returned packets go to the back, so the front packet being filled is not displaced.
  free_packets.push_back(packet);
  free_cv.notify_one();
  return entries;
}

void ProcessingServerImpl::runInference(std::shared_ptr<InferenceSession> session, std::shared_ptr<Packet> packet) {
  // Once the packet is back in its pool the server may be destroyed: nothing
  // below that point touches its members. The pipeline outlives this task.
  InferencePipeline* const pipe = pipeline.get();
  std::shared_ptr<unsigned char> output;
  std::vector<std::vector<std::int64_t>> output_shapes;
  std::vector<std::int32_t> output_types;
  std::exception_ptr error;
  try {
    // A partly filled batch: the items not filled are zero.
    packet->data.resize(static_cast<std::size_t>(packet->capacity), 0);
    {
      ScopedTimer timer(statistics, "infer");
      output = session->infer({static_cast<void*>(packet->data.data())});
    }
    // Shapes and types are copied before the session goes back to the pool, where another thread
    // may use it next.
    output_shapes = session->outputShapes();
    output_types = session->outputTypes();
  } catch (...) {
    error = std::current_exception();
  }
  // The promises are failed after the handler has ended, so this thread no
  // longer holds the error object once the last promise has it.
  if (error) {
    // The session and packet are returned before any promise is failed.
    returnSession(std::move(session));
    std::vector<PacketEntry> entries = returnPacket(packet);
    // Without a pipeline every item's promise fails and the error is rethrown to the caller of
    // process.
    if (!pipe) {
      for (PacketEntry& entry : entries)
        if (entry.failure) entry.failure(error);
      std::rethrow_exception(error);
    }
    // The last promise takes this thread's reference: the error object is
    // released where its last reader is done with it.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Every entry but the last gets a copy; the last takes this thread's own reference.
      std::exception_ptr copy = i + 1 < entries.size() ? error : std::move(error);
      if (entries[i].failure) entries[i].failure(std::move(copy));
    }
    return;
  }
  returnSession(std::move(session));
  std::vector<PacketEntry> entries = returnPacket(packet);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    PacketEntry& entry = entries[i];
    // Every item gets the same output buffer, shapes and types; its index is its place in the
    // batch.
    entry.prepared["output_shapes"] = output_shapes;
    entry.prepared["output_types"] = output_types;
    const std::int64_t index = static_cast<std::int64_t>(i);
    if (!pipe) {
      entry.completion(output, ServerContext(entry.prepared), index);
      continue;
    }
    // The prepared context moves into a shared_ptr so the queued task stays copyable.
    auto prepared = std::make_shared<ServerContext>(std::move(entry.prepared));
    PacketEntry::Completion completion = std::move(entry.completion);
    pipe->postprocessing.push(
        [completion, output, prepared, index] { completion(output, std::move(*prepared), index); });
  }
}

void ProcessingServerImpl::dispatchLoop() {
  for (;;) {
    std::shared_ptr<Packet> packet;
    {
      std::unique_lock<std::mutex> lock(ready_mutex);
      ready_cv.wait(lock, [&] {
        // The loop ends only when nothing is ready and the flusher is done, so packets flushed
        // during shutdown are still dispatched.
        return !ready_packets.empty() || (stop.load(std::memory_order_acquire) && flusher_done);
      });
      if (ready_packets.empty()) return;
      packet = std::move(ready_packets.front());
      ready_packets.pop_front();
    }
    dispatchPacket(std::move(packet));
  }
}

void ProcessingServerImpl::flushLoop() {
  // A tenth of the timeout between checks, at least 100 microseconds. The
  // wait ends early when the server stops; from then on a partly filled
  // packet is flushed at once, and the checks repeat every millisecond until
  // the requests still being prepared are in packets.
  const std::chrono::microseconds pause(std::max<std::int64_t>(batch_timeout * 100, 100));
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(ready_mutex);
      if (!stop.load(std::memory_order_acquire))
        flush_cv.wait_for(lock, pause, [&] { return stop.load(std::memory_order_acquire); });
      else
        flush_cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    const bool stopping = stop.load(std::memory_order_acquire);
    std::shared_ptr<Packet> aged;
    bool end = false;
    {
      std::lock_guard<std::mutex> lock(free_mutex);
      // With batch_timeout 1000, a front packet whose oldest item waited 1,200 ms is sent partly
      // filled; once stopping it is sent whatever its age.
      if (!free_packets.empty() && !free_packets.front()->entries.empty()) {
        const std::int64_t age_ms =
            (monotonicNanoseconds() - free_packets.front()->entries.front().enqueue_time) / 1000000;
        if (stopping || age_ms >= batch_timeout) {
          aged = std::move(free_packets.front());
          free_packets.pop_front();
        }
      }
      // Returning packets come back empty: only the front free packet can
      // still hold requests.
      end = stopping && pending_requests.load() == 0 &&
            (free_packets.empty() || free_packets.front()->entries.empty());
    }
    // ready_mutex is taken only after free_mutex was released, as in submitInput, so the two locks
    // are never held together.
    if (aged || end) {
      std::lock_guard<std::mutex> lock(ready_mutex);
      if (aged) ready_packets.push_back(std::move(aged));
      if (end) flusher_done = true;
      ready_cv.notify_all();
    }
    if (end) return;
  }
}

// ---------------------------------------------------------------------------

ProcessingServer::ProcessingServer(std::unique_ptr<ProcessingServerImpl> impl_) : impl(std::move(impl_)) {}

ProcessingServer::~ProcessingServer() = default;

std::shared_ptr<std::future<ServerContext>> ProcessingServer::process(Client& client, const ServerContext& request) {
  // The request is copied; the caller's object is left unchanged.
  return impl->process(client, ServerContext(request));
}

namespace {

std::shared_ptr<InferenceSession> makeSession(const ServerContext& options, bool use_rknn) {
  // use_rknn chooses an RKNN session; otherwise an ONNX Runtime session, which reads the runtime
  // keys set in options.
  if (use_rknn) return std::make_shared<RknnInferenceSession>(options);
  return std::make_shared<OnnxRuntimeInferenceSession>(options);
}

}  // namespace

}  // namespace inference
}  // namespace nyx
