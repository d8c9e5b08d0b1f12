/*
 * Tests ProcessingServerImpl and its ProcessingServer wrapper by writing model files to a
 * temporary directory and building servers whose sessions come from a FakeSession factory. Each
 * FakeSession shares a FakeSessionLog with the test, so the test can inspect what the server did:
 * the network bytes passed to sessions, the devices, the session options, the batches and the run
 * counts. Model files may carry a magic-plus-length header that splits the network from trailing
 * extra data, and may be enciphered with rc4 under a key from the configuration or from a key
 * provider. Requests go through Client subclasses, either synchronously or through an
 * InferencePipeline that batches items into packets. The last two tests load real ONNX and RKNN
 * back ends instead of the fake factory.
 */
#include "inference/processing_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/context.hpp"
#include "inference/fake_inference_session.hpp"
#include "inference/model_key_providers.hpp"
#include "inference/model_keys.hpp"
#include "inference/timing_statistics.hpp"
#include "support/file_bytes.hpp"
#include "support/rknn_standin_model.hpp"
#include "support/test_paths.hpp"

namespace {

using lumivex_test::FakeSession;
using lumivex_test::FakeSessionLog;
using nyx::data::context::v2::Context;
using nyx::inference::Client;
using nyx::inference::InferencePipeline;
using nyx::inference::ProcessingServer;
using nyx::inference::ProcessingServerImpl;
using nyx::inference::TimingStatistics;

// Symmetric stream cipher, so applying it twice with the same key returns the input. This lets the
// tests encipher files the server must decipher. key_len must be nonzero, because the schedule
// reads key[i % key_len].
std::string rc4(const std::string& data, const unsigned char* key, std::size_t key_len) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  // Key schedule: each of the 256 positions is swapped with one chosen by the running sum of state
  // and key bytes, so the permutation depends on every key byte.
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key_len]) & 255;
    std::swap(s[i], s[j]);
  }
  // The output starts as a copy of the input, and each byte is XORed with the next keystream byte
  // taken from the evolving permutation.
  std::string out(data);
  for (std::size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    out[k] = static_cast<char>(out[k] ^ s[(s[i] + s[j]) & 255]);
  }
  return out;
}

// Writes the bytes and returns the full path. Every call shares one directory, so each test passes
// a distinct name to avoid overwriting another test's file.
std::string writeFile(const std::string& name, const std::string& bytes) {
  // The function-local static creates the temporary directory once per process, on first use.
  static const std::string dir = lumivex_test::makeTempDir();
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Builds the 8-byte model header: four fixed magic bytes, then n in little-endian order. For
// example, header(100) ends with 0x64 0x00 0x00 0x00, and header(-1) ends with four 0xff bytes.
std::string header(std::int32_t n) {
  std::string h = "\xe2\xdb\x34\x80";
  // Casting to uint32 first makes the shifts well defined for negative n, so header(-1) still
  // emits its two's-complement bytes.
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((static_cast<std::uint32_t>(n) >> (8 * i)) & 0xff));
  return h;
}

// Deterministic filler whose byte i is (i * 31 + seed) mod 256. With seed 1 the first bytes are 1,
// 32 and 63, so different seeds give contents that can be told apart.
std::string patternBytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

// Globals read back by the provider tests, which reset g_provider_calls before building.
int g_provider_calls = 0;
std::int32_t g_provider_version = 0;
// Records the call and the version but leaves the length and key outputs untouched.
void countingProvider(std::int32_t&, const unsigned char*&, std::int32_t version) {
  ++g_provider_calls;
  g_provider_version = version;
}

// Keeps the log alive independently of the server, so the test can read what the sessions recorded
// and can preset shapes, input bytes and failures.
struct Built {
  std::shared_ptr<FakeSessionLog> log = std::make_shared<FakeSessionLog>();
  std::unique_ptr<ProcessingServerImpl> server;
};

// Builds a server with countingProvider, packets enabled and one input of shape {1, 2} unless the
// caller overrides them. Every session the server creates logs into b.log.
Built build(const Context& config, std::shared_ptr<InferencePipeline> pipeline = nullptr,
            nyx::inference::ModelKeyProvider provider = countingProvider, bool without_packets = false,
            std::shared_ptr<TimingStatistics> stats = nullptr,
            std::vector<std::vector<std::int64_t>> shapes = {{1, 2}}) {
  Built b;
  b.log->input_shapes = std::move(shapes);
  auto log = b.log;
  // The factory lambda captures the log by value, so sessions keep it alive even after the server
  // or the Built value is gone.
  b.server = ProcessingServerImpl::create(config, std::move(pipeline), provider, without_packets, std::move(stats),
                                          [log](const Context& options, bool use_rknn) {
                                            return std::make_shared<FakeSession>(options, use_rknn, log);
                                          });
  return b;
}

// key_len 0 marks the file as not enciphered, so building never consults the provider.
Context plainConfig(const std::string& path) {
  Context c;
  c["model_path"] = path;
  // Stored as long, the integer type the configuration values use throughout these tests.
  c["key_len"] = static_cast<long>(0);
  return c;
}

// Passes only if f throws std::runtime_error with exactly this message. Returning normally records
// a failure, and any other exception type propagates and fails the test.
template <class F>
void expectRuntimeError(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// ---------------------------------------------------------------------------
// Model file

TEST(ProcessingServerModelFile, HeaderSplitsNetworkAndExtraData) {
  // 100 network bytes behind header(100), then 42 bytes the server must expose as extra data.
  const std::string network = patternBytes(100, 1);
  const std::string extra = patternBytes(42, 7);
  const std::string path = writeFile("with_header.bin", header(100) + network + extra);
  Built b = build(plainConfig(path));
  ASSERT_EQ(b.log->models.size(), 1u);
  EXPECT_EQ(b.log->models[0], network);  // bytes 8 to 107
  ASSERT_NE(b.server->extraData(), nullptr);
  EXPECT_EQ(std::string(b.server->extraData(), extra.size()), extra);  // from byte 108
  EXPECT_EQ(b.server->extraDataSize(), extra.size());
}

TEST(ProcessingServerModelFile, FileWithoutMagicIsTheWholeNetwork) {
  // Only the last magic byte differs, 0x81 instead of 0x80, so the file is not recognised as
  // headed and all 64 bytes go to the session.
  const std::string bytes = "\xe2\xdb\x34\x81" + patternBytes(60, 3);
  Built b = build(plainConfig(writeFile("plain.bin", bytes)));
  EXPECT_EQ(b.log->models[0], bytes);
  EXPECT_EQ(b.server->extraData(), nullptr);
  EXPECT_EQ(b.server->extraDataSize(), 0u);
}

// A headed file fails on a header shorter than 8 bytes, a negative length, or a length larger than
// the remaining bytes (21 declared against 20 present). A missing path fails with its own message.
TEST(ProcessingServerModelFile, BadFilesAreRefused) {
  struct Case {
    std::string name, bytes, message;
  };
  // The explicit length 6 keeps the embedded 0x00 bytes in the string, which a plain C-string
  // literal would cut at the first one.
  const std::vector<Case> cases = {
      {"short_header.bin", std::string("\xe2\xdb\x34\x80\x01\x00", 6), "model file header is truncated"},
      {"negative_n.bin", header(-1) + patternBytes(20, 0), "model file header does not match the file size"},
      {"long_n.bin", header(21) + patternBytes(20, 0), "model file header does not match the file size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeFile(c.name, c.bytes);
    expectRuntimeError([&] { build(plainConfig(path)); }, c.message);
  }
  expectRuntimeError([&] { build(plainConfig(lumivex_test::makeTempDir() + "/absent.onnx")); },
                     "model file not found");
  // A network exactly up to the end: extra data present but empty.
  Built b = build(plainConfig(writeFile("exact.bin", header(20) + patternBytes(20, 5))));
  EXPECT_EQ(b.log->models[0], patternBytes(20, 5));
  EXPECT_NE(b.server->extraData(), nullptr);
  EXPECT_EQ(b.server->extraDataSize(), 0u);
}

// With key_len 0 the provider counter must stay at zero after a build.
TEST(ProcessingServerModelFile, KeyLenZeroNeverCallsTheProvider) {
  g_provider_calls = 0;
  build(plainConfig(writeFile("k0.bin", patternBytes(30, 2))));
  EXPECT_EQ(g_provider_calls, 0);
}

// Without key_len the provider supplies the key. The version passed to it is model_version, which
// is 1 when the key is absent and 7 once set.
TEST(ProcessingServerModelFile, ProviderIsCalledOnceWithTheModelVersion) {
  const std::string path = writeFile("kp.bin", patternBytes(30, 2));
  Context config;
  config["model_path"] = path;
  g_provider_calls = 0;
  build(config);
  EXPECT_EQ(g_provider_calls, 1);
  EXPECT_EQ(g_provider_version, 1);
  config["model_version"] = static_cast<long>(7);
  build(config);
  EXPECT_EQ(g_provider_calls, 2);
  EXPECT_EQ(g_provider_version, 7);
  // A null ModelKeyProvider is still invoked, so the test expects the std::function call to throw
  // bad_function_call.
  EXPECT_THROW(build(config, nullptr, nullptr), std::bad_function_call);
}

TEST(ProcessingServerModelFile, EncipheredFileGivesThePlainBytes) {
  // The plain layout is an 8-byte header with n = 50, then 50 network bytes, then 13 extra bytes.
  // After deciphering, the network is bytes 8 to 57 and the extra data starts at byte 58.
  const std::string plain = header(50) + patternBytes(50, 9) + patternBytes(13, 4);
  // Key from the configuration.
  const std::string key = "a key of the configuration";
  Context config;
  config["model_path"] = writeFile("conf_key.bin",
                                   rc4(plain, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  config["key_len"] = static_cast<long>(key.size());
  config["key_data"] = key;
  Built a = build(config);
  EXPECT_EQ(a.log->models[0], plain.substr(8, 50));
  EXPECT_EQ(std::string(a.server->extraData(), 13), plain.substr(58));

  // Key of a block's provider, chosen by model_version.
  std::int32_t len = 0;
  const unsigned char* provided = nullptr;
  // Asks the provider directly for the version 4 key, so the test can encipher the file with the
  // same 128 bytes the server will get.
  nyx::inference::key_providers::faceDetection(len, provided, 4);
  ASSERT_EQ(len, 128);
  Context by_provider;
  by_provider["model_path"] = writeFile("provider_key.bin", rc4(plain, provided, 128));
  by_provider["model_version"] = static_cast<long>(4);
  Built b = build(by_provider, nullptr, nyx::inference::key_providers::faceDetection);
  EXPECT_EQ(b.log->models[0], plain.substr(8, 50));
  EXPECT_EQ(std::string(b.server->extraData(), 13), plain.substr(58));
  EXPECT_EQ(b.server->extraDataSize(), 13u);
}

// key_len must equal key_data's length and lie between 1 and 256. The cases are 5 against 4 bytes,
// 3 against 4, -4, and 300 with 300 bytes, which is above the limit.
TEST(ProcessingServerModelFile, KeyLengthMustMatchKeyData) {
  const std::string path = writeFile("klen.bin", patternBytes(30, 2));
  for (long len : {5L, 3L, -4L, 300L}) {
    SCOPED_TRACE(len);
    Context config;
    config["model_path"] = path;
    config["key_len"] = len;
    config["key_data"] = std::string(len == 300 ? 300 : 4, 'k');
    try {
      build(config);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The key never shows in the message.
      EXPECT_EQ(std::string(e.what()), "key_len must equal the length of key_data (1 to 256 bytes)");
    }
  }
}

// ---------------------------------------------------------------------------
// Construction

TEST(ProcessingServerConstruction, DevicesAndPackets) {
  // The file is 16 plain bytes. The cases check which device the single session lands on when the
  // server runs without a pipeline.
  const std::string path = writeFile("devices.bin", patternBytes(16, 1));
  struct Case {
    const char* name;
    std::function<void(Context&)> set;
    std::vector<long> devices;
  };
  // Without a pipeline only the first entry of device_ids is used. A non-integer entry falls back
  // to device 0, and an empty list falls back to device_id.
  const std::vector<Case> cases = {
      {"none", [](Context&) {}, {0}},
      {"device_id", [](Context& c) { c["device_id"] = 5L; }, {5}},
      {"device_ids", [](Context& c) { c["device_ids"].push_back(2L); c["device_ids"].push_back(3L); }, {2}},
      {"non-integer entry", [](Context& c) { c["device_ids"].push_back(std::string("x")); }, {0}},
      {"empty list and device_id", [](Context& c) { c["device_ids"].reserve(1); c["device_id"] = 6L; }, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context config = plainConfig(path);
    c.set(config);
    Built b = build(config);
    EXPECT_EQ(b.log->devices, c.devices);
    EXPECT_EQ(b.server->idleSessionCount(), 1u);
  }
  // [2, 3] without a pipeline: one session on device 2, two packets.
  Context config = plainConfig(path);
  config["device_ids"].push_back(2L);
  config["device_ids"].push_back(3L);
  // With packets the count follows the two listed devices even though only one session exists.
  // Passing without_packets true leaves none.
  EXPECT_EQ(build(config).server->freePacketCount(), 2u);
  EXPECT_EQ(build(config, nullptr, countingProvider, true).server->freePacketCount(), 0u);

  // A scalar device_ids is refused, not read as a one-entry list.
  Context scalar = plainConfig(path);
  scalar["device_ids"] = 2L;
  expectRuntimeError([&] { build(scalar); }, "device_ids must be a list of device numbers");
}

// With a pipeline every listed device gets a session. packets_per_device of 0 or -3 acts as 1,
// giving 2 packets for two devices, while 3 gives 3 * 2 = 6.
TEST(ProcessingServerConstruction, PipelinedPacketsAndSessions) {
  const std::string path = writeFile("pipelined.bin", patternBytes(16, 1));
  auto pipeline = std::make_shared<InferencePipeline>();
  for (long per_device : {0L, -3L, 3L}) {
    SCOPED_TRACE(per_device);
    Context config = plainConfig(path);
    config["device_ids"].push_back(2L);
    config["device_ids"].push_back(3L);
    config["packets_per_device"] = per_device;
    config["batch_timeout"] = 20L;
    Built b = build(config, pipeline);
    EXPECT_EQ(b.log->devices, (std::vector<long>{2, 3}));
    EXPECT_EQ(b.server->freePacketCount(), per_device > 0 ? 6u : 2u);
    // Pipelined servers refuse direct access to a session, even with one session per device.
    expectRuntimeError([&] { b.server->legacyAccessToInferSession(); },
                       "legacyAccessToInferSession disabled when not in singleThreadMode");
  }
}

// The test checks how the server turns the configuration into the options each session receives.
TEST(ProcessingServerConstruction, SessionOptions) {
  Context config = plainConfig(writeFile("options.bin", patternBytes(16, 1)));
  config["ONNXRuntime"]["intra_op_num_threads"] = 3L;
  config["use_cuda"] = true;
  config["use_float_input"] = true;
  config["use_rknn"] = true;
  Built b = build(config);
  const Context& options = b.log->options.at(0);
  EXPECT_EQ(options["intra_op_num_threads"].get<long>(), 3);
  EXPECT_TRUE(options["use_cuda"].get<bool>());
  EXPECT_FALSE(options["use_tensorrt"].get<bool>());
  EXPECT_FALSE(options["use_legacy"].get<bool>());
  EXPECT_TRUE(options["use_float_input"].get<bool>());
  // The configuration gives no batch size and there is no pipeline, so the session is told 1.
  EXPECT_EQ(options["batch_size"].get<long>(), 1);
  // The size of the network handed to the session: the whole 16-byte headerless file.
  EXPECT_EQ(options["model_buffer_size"].get<unsigned long>(), 16u);
  EXPECT_EQ(b.log->rknn, std::vector<bool>{true});
  EXPECT_NE(b.server->legacyAccessToInferSession(), nullptr);
}

// Models must have exactly one input, and the input's first dimension must equal the server's
// effective batch size.
TEST(ProcessingServerConstruction, ShapeChecks) {
  Context config = plainConfig(writeFile("shapes.bin", patternBytes(16, 1)));
  // Two input shapes are rejected before any batch check.
  expectRuntimeError([&] { build(config, nullptr, countingProvider, false, nullptr, {{1, 2}, {1, 3}}); },
                     "Only single input models are supported!");
  // batch_size 4 is 1 without a pipeline: a model of batch 4 does not fit.
  config["batch_size"] = 4L;
  expectRuntimeError([&] { build(config, nullptr, countingProvider, false, nullptr, {{4, 2}}); },
                     "invalid batch size!");
  EXPECT_NO_THROW(build(config, nullptr, countingProvider, false, nullptr, {{1, 2}}));
  config["batch_size"] = 0L;
  // With a pipeline, batch_size 0 is refused even though the model's batch dimension is also 0.
  expectRuntimeError(
      [&] { build(config, std::make_shared<InferencePipeline>(), countingProvider, false, nullptr, {{0, 2}}); },
      "invalid batch size!");
}

TEST(ProcessingServerConstruction, InputSizeIsCheckedBeforeAnyPacketExists) {
  const Context config = plainConfig(writeFile("sizes.bin", patternBytes(16, 1)));
  // Bytes per item in 64 bits: 65536 * 65537 floats do not fit a packet's
  // 32-bit item size (in 32 bits they wrapped to 65536).
  const std::vector<std::vector<std::vector<std::int64_t>>> invalid = {
      {{1, 1, 65536, 65537}},
      {{1, 3, -1, 4}},                        // an unset dimension
      {{1, 0, 4}},                            // no bytes at all
      {{1, 1LL << 32, 1LL << 32, 1LL << 2}},  // the count itself overflows
  };
  for (const auto& shapes : invalid)
    expectRuntimeError([&] { build(config, nullptr, countingProvider, false, nullptr, shapes); },
                       "the model's input size is invalid");
  // A session that would read another number of bytes than a packet holds.
  for (std::int64_t bytes : {-1LL, 8LL, 20LL}) {
    Built b;
    b.log->input_shapes = {{1, 4}};
    b.log->input_bytes = bytes;
    auto log = b.log;
    expectRuntimeError(
        [&] {
          ProcessingServerImpl::create(config, nullptr, countingProvider, false, nullptr,
                                       [log](const Context& options, bool use_rknn) {
                                         return std::make_shared<FakeSession>(options, use_rknn, log);
                                       });
        },
        "the model's input size does not match its session");
  }
  // The largest item that fits: accepted (without packets nothing is reserved).
  Built fits;
  // (2^29 - 1) floats of 4 bytes each is 2^31 - 4 bytes, just under the signed 32-bit limit, so
  // the size check passes.
  fits.log->input_shapes = {{1, (1LL << 29) - 1, 1}};
  auto log = fits.log;
  EXPECT_NO_THROW(ProcessingServerImpl::create(config, nullptr, countingProvider, true, nullptr,
                                               [log](const Context& options, bool use_rknn) {
                                                 return std::make_shared<FakeSession>(options, use_rknn, log);
                                               }));
}

// ---------------------------------------------------------------------------
// Requests

// Sends {value, value + 0.5}; writes the first output of its item, the index
// and whether the prepared Context carried the output description.
class PairClient : public Client {
 public:
  // Packs two floats, v and v + 0.5, as 8 raw bytes in prepared["input"]. A negative value throws
  // before anything is stored.
  void preprocessSingle(Context& request, Context& prepared) override {
    const float v = static_cast<float>(request["value"].get<double>());
    if (v < 0) throw std::runtime_error("negative value");
    const float item[2] = {v, v + 0.5f};
    prepared["input"] = std::string(reinterpret_cast<const char*>(item), sizeof(item));
  }
  // Points into the string stored in prepared, so the blob stays valid only while prepared lives
  // and that entry is not replaced.
  void* inputBlob(Context& prepared) override { return &prepared["input"].get<std::string>()[0]; }
  // Each item has two output floats, so item index reads out[2 * index] and out[2 * index + 1].
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& request, Context& prepared,
                         std::int64_t index) override {
    const float* out = reinterpret_cast<const float*>(output.get());
    request["result"] = static_cast<double>(out[index * 2]);
    request["second"] = static_cast<double>(out[index * 2 + 1]);
    request["index"] = static_cast<long>(index);
    // True only when the server added exactly one output shape and the type list {1} to prepared
    // before post-processing.
    request["had_shapes"] = prepared.contains("output_shapes") && prepared.contains("output_types") &&
                            prepared["output_shapes"].get<std::vector<std::vector<std::int64_t>>>().size() == 1 &&
                            prepared["output_types"].get<std::vector<std::int32_t>>() == std::vector<std::int32_t>{1};
  }
};

// Builds a request carrying a single "value", which PairClient reads as a double.
Context request(double value) {
  Context r;
  r["value"] = value;
  return r;
}

// The device is 1, and this test expects value i to give 2i + 1 and its second float 2i + 2.
TEST(ProcessingServerRequests, SynchronousRequestIsReadyAtOnce) {
  auto stats = std::make_shared<TimingStatistics>();
  Context config = plainConfig(writeFile("sync.bin", patternBytes(16, 1)));
  config["device_id"] = 1L;
  Built b = build(config, nullptr, countingProvider, false, stats);
  ProcessingServer server(std::move(b.server));
  PairClient client;
  for (int i = 0; i < 3; ++i) {
    auto future = server.process(client, request(i));
    // A zero wait reports ready, which shows the whole request ran before process returned.
    ASSERT_EQ(future->wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Context result = future->get();
    EXPECT_DOUBLE_EQ(result["result"].get<double>(), 2.0 * i + 1);
    EXPECT_DOUBLE_EQ(result["second"].get<double>(), 2.0 * i + 2);
    EXPECT_EQ(result["index"].get<long>(), 0);
    EXPECT_TRUE(result["had_shapes"].get<bool>());
    // The output description goes into prepared, never into the request returned to the caller.
    EXPECT_FALSE(result.contains("output_shapes"));
  }
  // One synchronous request adds one sample to each of pre, post, infer and packet_size, so three
  // requests give 3 of each.
  std::map<std::string, std::uint64_t> counts;
  for (const auto& s : stats->summaries()) counts[s.name] = s.count;
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"pre", 3}, {"post", 3}, {"infer", 3}, {"packet_size", 3}}));
}

// Failures in pre-processing and in inference both surface as exceptions from process itself. The
// packet and the session must be returned to their free lists afterwards.
TEST(ProcessingServerRequests, SynchronousFailuresLeaveTheServerUsable) {
  Built b = build(plainConfig(writeFile("sync_fail.bin", patternBytes(16, 1))));
  ProcessingServerImpl& server = *b.server;
  PairClient client;
  // preprocessSingle throws for -1, and the exception passes straight out of process.
  expectRuntimeError([&] { server.process(client, request(-1)); }, "negative value");
  // The fake session fails its next run once.
  b.log->fail_next = 1;
  expectRuntimeError([&] { server.process(client, request(1)); }, "fake inference failed");
  // Back to one free packet and one idle session, as after construction.
  EXPECT_EQ(server.freePacketCount(), 1u);
  EXPECT_EQ(server.idleSessionCount(), 1u);
  EXPECT_DOUBLE_EQ(server.process(client, request(2))->get()["result"].get<double>(), 4.0);
}

// Four threads share one session and one packet, and each of the 100 requests must get its own
// result, 2v on device 0.
TEST(ProcessingServerRequests, ConcurrentSynchronousCalls) {
  Built b = build(plainConfig(writeFile("sync_threads.bin", patternBytes(16, 1))));
  ProcessingServerImpl& server = *b.server;
  PairClient client;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const double v = t * 100 + i;
        if (server.process(client, request(v))->get()["result"].get<double>() != 2 * v) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 4 threads times 25 requests, one run each.
  EXPECT_EQ(b.log->runs(), 100u);
}

// Writes a distinct 16-byte model file and sets the batching options a pipelined server reads.
Context pipelinedConfig(const std::string& name, long batch, long timeout) {
  Context config = plainConfig(writeFile(name, patternBytes(16, 1)));
  config["batch_size"] = batch;
  config["batch_timeout"] = timeout;
  return config;
}

// Batch 4 with three requests: the packet never fills, so only the timeout can send it.
TEST(ProcessingServerPipelined, PartlyFilledPacketIsFlushedAfterTheTimeout) {
  auto stats = std::make_shared<TimingStatistics>();
  auto pipeline = std::make_shared<InferencePipeline>();
  // The three requests must reach one packet before it ages out, however
  // slowly a loaded machine prepares them: the timeout leaves ample room.
  Built b = build(pipelinedConfig("flush.bin", 4, 300), pipeline, countingProvider, false, stats, {{4, 2}});
  PairClient client;
  std::vector<std::shared_ptr<std::future<Context>>> futures;
  for (int i = 0; i < 3; ++i) futures.push_back(b.server->process(client, request(10 + i)));
  for (int i = 0; i < 3; ++i) {
    Context result = futures[i]->get();
    EXPECT_DOUBLE_EQ(result["result"].get<double>(), 2.0 * (10 + i));
    EXPECT_EQ(result["index"].get<long>(), i);
    EXPECT_TRUE(result["had_shapes"].get<bool>());
  }
  // The three items share a single run, so inference happened once for all of them.
  ASSERT_EQ(b.log->runs(), 1u);
  // Three items back to back; the unfilled fourth is zero.
  EXPECT_EQ(b.log->batches[0], (std::vector<float>{10, 10.5f, 11, 11.5f, 12, 12.5f, 0, 0}));
  // Per-request stages count 3 each, while infer and packet_size count once for the one packet,
  // whose size is 3.
  for (const auto& s : stats->summaries()) {
    if (s.name == "packet_size") {
      EXPECT_EQ(s.max, 3.0);
    }
    EXPECT_EQ(s.count, s.name == "infer" || s.name == "packet_size" ? 1u : 3u) << s.name;
  }
}

// A packet holding exactly batch_size items is sent as soon as it fills.
TEST(ProcessingServerPipelined, FullPacketIsDispatchedWithoutWaiting) {
  auto pipeline = std::make_shared<InferencePipeline>();
  // The timeout is far away: only a full packet can reach the session.
  Built b = build(pipelinedConfig("full.bin", 4, 2000), pipeline, countingProvider, false, nullptr, {{4, 2}});
  PairClient client;
  std::vector<std::shared_ptr<std::future<Context>>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(b.server->process(client, request(i)));
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(futures[i]->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(futures[i]->get()["index"].get<long>(), i);
  }
  EXPECT_EQ(b.log->runs(), 1u);
}

// With batch 2 the first two requests share the failing run. A request refused in pre-processing
// takes no slot in a packet, so the third and fourth fill the next packet together.
TEST(ProcessingServerPipelined, FailingInferenceFailsTheBatchAndTheNextWorks) {
  auto pipeline = std::make_shared<InferencePipeline>();
  // The timeout is far away: each pair of requests fills one packet, so the
  // failing run holds both of the first pair whatever the machine's load.
  Built b = build(pipelinedConfig("fail.bin", 2, 60000), pipeline, countingProvider, false, nullptr, {{2, 2}});
  PairClient client;
  b.log->fail_next = 1;
  auto first = b.server->process(client, request(1));
  auto second = b.server->process(client, request(2));
  // In pipelined mode an inference error reaches every future of the batch, not process.
  for (auto* f : {&first, &second}) expectRuntimeError([&] { (*f)->get(); }, "fake inference failed");
  // A pre-processing error is likewise delivered through the future, not thrown by process.
  auto bad = b.server->process(client, request(-1));
  expectRuntimeError([&] { bad->get(); }, "negative value");
  // If the refused request had taken a slot, the fourth would wait the full 60 s and a third run
  // would happen, but runs must stay at 2.
  auto third = b.server->process(client, request(3));
  auto fourth = b.server->process(client, request(4));
  EXPECT_DOUBLE_EQ(third->get()["result"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(fourth->get()["result"].get<double>(), 8.0);
  EXPECT_EQ(b.log->runs(), 2u);
}

// A client that prepares no input: the server refuses it instead of reading
// through a null address, in both modes, and keeps serving.
class NoInputClient : public PairClient {
 public:
  void* inputBlob(Context&) override { return nullptr; }
};

// The synchronous server throws at once; the pipelined one fails only that request's future. Both
// keep serving afterwards.
TEST(ProcessingServerRequests, MissingInputBlobIsRefused) {
  Built sync = build(plainConfig(writeFile("no_input.bin", patternBytes(16, 1))));
  NoInputClient none;
  PairClient client;
  expectRuntimeError([&] { sync.server->process(none, request(1)); }, "client gave no input blob");
  // The refused request gives its packet back.
  EXPECT_EQ(sync.server->freePacketCount(), 1u);
  EXPECT_DOUBLE_EQ(sync.server->process(client, request(2))->get()["result"].get<double>(), 4.0);

  auto pipeline = std::make_shared<InferencePipeline>();
  // With batch 1 and timeout 5 each request forms its own packet.
  Built piped = build(pipelinedConfig("no_input_piped.bin", 1, 5), pipeline, countingProvider, false, nullptr, {{1, 2}});
  auto refused = piped.server->process(none, request(1));
  expectRuntimeError([&] { refused->get(); }, "client gave no input blob");
  EXPECT_DOUBLE_EQ(piped.server->process(client, request(3))->get()["result"].get<double>(), 6.0);
}

// 4 threads send 30 requests each across two devices; batching may group them in any way.
TEST(ProcessingServerPipelined, ManyClientsOnTwoDevices) {
  auto pipeline = std::make_shared<InferencePipeline>(8, 2);
  Context config = pipelinedConfig("many.bin", 4, 5);
  config["device_ids"].push_back(0L);
  config["device_ids"].push_back(1L);
  Built b = build(config, pipeline, countingProvider, false, std::make_shared<TimingStatistics>(), {{4, 2}});
  PairClient client;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::pair<double, std::shared_ptr<std::future<Context>>>> mine;
      for (int i = 0; i < 30; ++i) {
        const double v = t * 100 + i;
        mine.emplace_back(v, b.server->process(client, request(v)));
      }
      for (auto& m : mine) {
        const double r = m.second->get()["result"].get<double>();
        // Device 0 doubles, device 1 doubles and adds 1.
        if (r != 2 * m.first && r != 2 * m.first + 1) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 120 items in packets of at most 4 need at least 30 runs.
  EXPECT_GE(b.log->runs(), 30u);
}

// Six requests with batch 4 leave one full packet and a partial packet of 2. Destroying the server
// must still complete all six futures.
TEST(ProcessingServerPipelined, DestructionCompletesQueuedRequests) {
  auto pipeline = std::make_shared<InferencePipeline>();
  Built b = build(pipelinedConfig("stop.bin", 4, 20), pipeline, countingProvider, false, nullptr, {{4, 2}});
  PairClient client;
  std::vector<std::shared_ptr<std::future<Context>>> futures;
  // 2.0 * i because device 0 doubles each value.
  for (int i = 0; i < 6; ++i) futures.push_back(b.server->process(client, request(i)));
  b.server.reset();
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(futures[i]->get()["result"].get<double>(), 2.0 * i);
}

// Timeouts of 0 and -5 are not reset, so their flusher must send the packet on its own. The
// positive timeouts rely on destruction to flush.
TEST(ProcessingServerPipelined, TimeoutsAreClampedAndStoppingWakesTheFlusher) {
  // Zero and negative timeouts flush at the next check; a partly filled
  // packet of a server that stops is flushed at once, whatever the timeout
  // (whose tenth no longer overflows nor delays the destruction).
  for (long timeout : {0L, -5L, 1000000000000L, std::numeric_limits<long>::max()}) {
    SCOPED_TRACE(timeout);
    auto pipeline = std::make_shared<InferencePipeline>();
    Built b = build(pipelinedConfig("timeouts.bin", 4, timeout), pipeline, countingProvider, false, nullptr,
                    {{4, 2}});
    PairClient client;
    auto future = b.server->process(client, request(3));
    // Resetting the server destroys it while the packet is only partly filled.
    if (timeout > 0) b.server.reset();
    EXPECT_DOUBLE_EQ(future->get()["result"].get<double>(), 6.0);
  }
}

// ---------------------------------------------------------------------------
// Real back ends

// Sends the bytes of request "input"; returns the float outputs of its item
// as request "output".
class BytesClient : public Client {
 public:
  // Copies the caller's raw input bytes unchanged.
  void preprocessSingle(Context& request, Context& prepared) override {
    prepared["input"] = request["input"].get<std::string>();
  }
  // Same lifetime rule as PairClient: the pointer is into prepared's string.
  void* inputBlob(Context& prepared) override { return &prepared["input"].get<std::string>()[0]; }
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& request, Context& prepared,
                         std::int64_t index) override {
    const auto& shape = prepared["output_shapes"].get<std::vector<std::vector<std::int64_t>>>().at(0);
    std::size_t per_item = sizeof(float);
    // Bytes per item are 4 times the product of every dimension after the batch one. For shape {1,
    // 4, 8, 8} that is 4 * 256 = 1024.
    for (std::size_t d = 1; d < shape.size(); ++d) per_item *= static_cast<std::size_t>(shape[d]);
    request["output"] = std::string(reinterpret_cast<const char*>(output.get()) + index * per_item, per_item);
    // Drops the input bytes so the returned request carries only the output.
    request.erase("input");
  }
};

// Any trailing bytes that do not make a whole float are dropped.
std::vector<float> asFloats(const std::string& bytes) {
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// A plain ONNX file and an enciphered, headed copy with extra data must both give the stored
// expected outputs, synchronously and batched.
TEST(ProcessingServerOnnx, PlainAndEncipheredModelsGiveTheSameOutputs) {
  const std::string onnx_dir = lumivex_test::dataDir() + "/onnx/";
  const std::string model = lumivex_test::readFileBytes(onnx_dir + "conv_relu.onnx");
  const std::vector<float> input = lumivex_test::readFloats(onnx_dir + "conv_relu_input.f32");
  const std::vector<float> expected = lumivex_test::readFloats(onnx_dir + "conv_relu_expected.f32");
  // Each item is 3x8x8 = 192 input floats and 4x8x8 = 256 output floats, and the data files hold
  // two items.
  const std::size_t in_item = 3 * 8 * 8, out_item = 4 * 8 * 8;
  ASSERT_EQ(input.size(), 2 * in_item);
  ASSERT_EQ(expected.size(), 2 * out_item);

  std::int32_t key_len = 0;
  const unsigned char* key = nullptr;
  // The version 1 key, matching the model_version the server uses when none is configured. The
  // test enciphers with its first 128 bytes.
  nyx::inference::key_providers::bodyDetection(key_len, key, 1);
  const std::string extra = "extra data after the network";
  const std::string plain_path = writeFile("conv_relu_plain.onnx", model);
  // The header's length is the model size, so everything after the model is extra data.
  const std::string keyed_path =
      writeFile("conv_relu_keyed.enc", rc4(header(static_cast<std::int32_t>(model.size())) + model + extra, key, 128));

  auto itemRequest = [&](std::size_t item) {
    Context r;
    r["input"] = std::string(reinterpret_cast<const char*>(input.data() + item * in_item), in_item * sizeof(float));
    return r;
  };
  auto expectItem = [&](const Context& result, std::size_t item) {
    const std::vector<float> out = asFloats(result["output"].get<std::string>());
    ASSERT_EQ(out.size(), out_item);
    for (std::size_t i = 0; i < out_item; ++i) ASSERT_NEAR(out[i], expected[item * out_item + i], 1e-5f) << i;
  };

  BytesClient client;
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed);
    Context config;
    config["model_path"] = keyed ? keyed_path : plain_path;
    // The plain file must skip deciphering. The keyed one leaves key_len unset so the provider
    // supplies the key.
    if (!keyed) config["key_len"] = 0L;
    config["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
    ProcessingServer server(
        ProcessingServerImpl::create(config, nullptr, nyx::inference::key_providers::bodyDetection, false, nullptr));
    EXPECT_EQ(server.inputShapes(), (std::vector<std::vector<std::int64_t>>{{1, 3, 8, 8}}));
    // Only the headed file yields extra data; the plain ONNX file has no magic and is all network.
    if (keyed) {
      ASSERT_NE(server.extraData(), nullptr);
      EXPECT_EQ(std::string(server.extraData(), extra.size()), extra);
    } else {
      EXPECT_EQ(server.extraData(), nullptr);
    }
    for (std::size_t item = 0; item < 2; ++item) expectItem(server.process(client, itemRequest(item))->get(), item);
  }

  // Pipelined, both items in one batch.
  Context config;
  config["model_path"] = keyed_path;
  config["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  // Batch 2 with a 1000 ms timeout lets the two requests meet in one packet.
  config["batch_size"] = 2L;
  config["batch_timeout"] = 1000L;
  ProcessingServer server(ProcessingServerImpl::create(config, std::make_shared<InferencePipeline>(),
                                                       nyx::inference::key_providers::bodyDetection, false,
                                                       nullptr));
  auto first = server.process(client, itemRequest(0));
  auto second = server.process(client, itemRequest(1));
  expectItem(first->get(), 0);
  expectItem(second->get(), 1);
}

// Checks the RKNN path on an enciphered, headed model built by makeRknnStandInModel.
TEST(ProcessingServerRknn, StandInRuntimeRunsTheEncipheredModel) {
  // The model is built with input dimensions {1, 4, 4, 3} and 48 output values.
  const std::string model = lumivex_test::makeRknnStandInModel({{1, {1, 4, 4, 3}}}, {{1, 48}});
  std::int32_t key_len = 0;
  const unsigned char* key = nullptr;
  nyx::inference::key_providers::gestureEstimation(key_len, key, 1);
  Context config;
  config["model_path"] = writeFile("standin.rknn", rc4(header(static_cast<std::int32_t>(model.size())) + model, key, 128));
  config["use_rknn"] = true;
  config["ONNXRuntime"]["library_path"] = lumivex_test::rknnStandInDir();
  ProcessingServer server(ProcessingServerImpl::create(
      config, nullptr, nyx::inference::key_providers::gestureEstimation, false, nullptr));
  // The server reports the input as {1, 3, 4, 4}, an order different from the one the model was
  // built with.
  EXPECT_EQ(server.inputShapes(), (std::vector<std::vector<std::int64_t>>{{1, 3, 4, 4}}));
  // 48 bytes holding i * 3. Values above 127 become negative chars, yet output 44 must read 132.0,
  // so the bytes are taken as unsigned.
  std::string image(48, '\0');
  for (int i = 0; i < 48; ++i) image[i] = static_cast<char>(i * 3);
  Context r;
  r["input"] = image;
  BytesClient client;
  const std::vector<float> out = asFloats(server.process(client, r)->get()["output"].get<std::string>());
  ASSERT_EQ(out.size(), 48u);
  // Each output float must equal its input byte value.
  for (int i = 0; i < 48; ++i) EXPECT_EQ(out[i], static_cast<float>(i * 3)) << i;
}

}  // namespace
