/*
 * Runs the stencil_forge program as a child process and checks the files and messages it leaves
 * behind. forge builds the command line and runProgram returns the exit status and captured
 * output. readFile reads back the written file so its bytes can be compared. The tests cover
 * expected bytes in 12v50 records, the unit length of method 6 vectors, whether each record shape
 * reloads through its method class's load, the exact error text for bad arguments and failed opens
 * or writes, and how the count argument is parsed.
 */
#include <gtest/gtest.h>


#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/method_table.hpp"
#include "recognition/int4_features.hpp"
#include "recognition/recognition_methods.hpp"
#include "support/memory_streams.hpp"
#include "support/program_run.hpp"
#include "support/test_paths.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace zorb::lumivex;

namespace {

using ForgeRun = lumivex_test::ProgramRun;

// Runs stencil_forge with the given arguments; `launcher` (a program and its
// arguments) runs it, when given.
ForgeRun forge(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
  // [launcher,] [emulator and its arguments,] the tool, its arguments
  std::vector<std::string> words = launcher;
  // The emulator words come before the tool path, so a cross-built tool runs under the emulator
  // and the launcher wraps both.
  for (std::string& w : lumivex_test::commandWords(STENCIL_FORGE_EMULATOR)) words.push_back(std::move(w));
  words.push_back(STENCIL_FORGE_PATH);
  words.insert(words.end(), args.begin(), args.end());
  return lumivex_test::runProgram(words);
}

// A path that cannot be opened gives an empty vector, because an unopened filebuf reports end of
// stream at once; size checks then fail instead of crashing.
Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Expected output when the argument count is wrong: the program name plus exactly three arguments.
const char kUsageError[] =
    "Error: Assertion 'argc == 4' failed (\nIncorrect params count.\nUsage: ./stencil_forge "
    "<11v1000|10v1000|10v300|10v30|9v1000|9v300|9v30|7v7|6v7|8v7|8v6|7v6|7v3|7v2|7|6v6|6v5|6v4|"
    "6v3|6v2|6> <templates_count> <result_file_path> \nRun example:\n./stencil_forge 11v1000 100 "
    "./11v1000_100_random_templates.bin \n ), error code: 0xf25272ba.\n";

}  // namespace

// Each 12v50 record takes 296 bytes in the file, so two records make 592. The first 12 and the
// last 4 bytes of each record must match the listed values in both records.
TEST(StencilForgeTest, Method12v50Records) {
  const std::string file = lumivex_test::makeTempDir() + "/f";
  const ForgeRun run = forge({"12v50", "2", file});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  const Bytes b = readFile(file);
  ASSERT_EQ(b.size(), 592u);
  for (std::size_t r = 0; r < 2; ++r) {
    const std::uint8_t* rec = b.data() + r * 296;
    EXPECT_EQ(Bytes(rec, rec + 12), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x24,
                                           0xad, 0xdf}));
    EXPECT_EQ(Bytes(rec + 292, rec + 296), (Bytes{0x5a, 0x29, 0x19, 0x04}));
  }
}

// One method 6 record is 528 bytes. 128 floats start at byte 12, and their squares must sum to 1
// within 1e-5.
TEST(StencilForgeTest, Method6WritesAUnitFloatVector) {
  const std::string file = lumivex_test::makeTempDir() + "/f";
  ASSERT_EQ(forge({"6", "1", file}).status, 0);
  const Bytes b = readFile(file);
  ASSERT_EQ(b.size(), 528u);
  double sum = 0;
  for (int i = 0; i < 128; ++i) {
    float f;
    std::memcpy(&f, b.data() + 12 + 4 * i, 4);
    sum += double(f) * f;
  }
  EXPECT_NEAR(sum, 1.0, 1e-5);
}

// One method of each record shape, and an m-variant.
using ShapeMethods = ::testing::Types<methods::method6_3, methods::method7v3, methods::method8v6,
                                      methods::method10v100, methods::method12v50m,
                                      methods::method11v1000>;
// Each type in ShapeMethods becomes its own instance of the typed tests below.
template <class M>
class StencilForgeShapeTest : public ::testing::Test {};
// Names each typed instance after the method's tool name instead of its index.
struct ToolName {
  template <class M>
  static std::string GetName(int) {
    return findMethodByEndLabel(M::END_LABEL)->tool_name;
  }
};
TYPED_TEST_SUITE(StencilForgeShapeTest, ShapeMethods, ToolName);

// For every shape, each record in the file is 8 bytes of 0xFF followed by RECORD_BYTES that
// M::load must accept from an in-memory source.
TYPED_TEST(StencilForgeShapeTest, WritesRecordsTheLibraryLoads) {
  const std::string dir = lumivex_test::makeTempDir();
  {
    using M = TypeParam;
    const RecognitionMethodInfo* info = findMethodByEndLabel(M::END_LABEL);
    const std::string file = dir + "/" + info->tool_name;
    ASSERT_EQ(forge({info->tool_name, "2", file}).status, 0) << info->tool_name;
    const Bytes b = readFile(file);
    ASSERT_EQ(b.size(), 2 * (M::RECORD_BYTES + 8)) << info->tool_name;
    // The storage is sized for two features, multiplied by SMALL_FEATURE_SIZE when that is
    // non-zero, so both records fit.
    typename M::Storage storage(M::FEATURE_SIZE * 2 * (M::SMALL_FEATURE_SIZE ? M::SMALL_FEATURE_SIZE : 1),
                                M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE);
    nyx::utils::binaryio::HostLayout host;
    for (std::size_t r = 0; r < 2; ++r) {
      const std::size_t at = r * (M::RECORD_BYTES + 8);
      EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 8), Bytes(8, 0xFF));
      const Bytes record(b.begin() + at + 8, b.begin() + at + 8 + M::RECORD_BYTES);
      lumivex_test::MemorySource source(record);
      std::unique_ptr<M> t(M::load(host, source, storage, false));
      if (M::T::bitsize == 4) {
        // packed random unit vectors: never the nibble 8, not all zero
        const std::size_t payload = M::RECORD_BYTES - 8;
        bool any = false;
        for (std::size_t i = 0; i < payload; ++i) {
          const std::uint8_t byte = record[4 + i];
          EXPECT_NE(byte & 0x0F, 0x08) << info->tool_name;
          EXPECT_NE(byte & 0xF0, 0x80) << info->tool_name;
          any = any || byte != 0;
        }
        EXPECT_TRUE(any);
      }
    }
  }
}

// Each failure must print its exact message, exit non-zero, and, where checked, leave no output
// file behind.
TEST(StencilForgeTest, FailuresPrintTheErrorAndExitNonZero) {
  const std::string dir = lumivex_test::makeTempDir();
  ForgeRun run = forge({"10v300", "5", dir + "/f"});
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out, "Error: Error 'wrong method name '10v300'', error code: 0x65e9408b.\n");
  EXPECT_FALSE(fs::exists(dir + "/f"));

  // Both no arguments and four arguments give the usage text. The tool's file "g" must not be
  // created.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"6", "1", dir + "/g", "x"}}) {
    run = forge(args);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, kUsageError);
  }
  EXPECT_FALSE(fs::exists(dir + "/g"));

  // A missing parent directory makes the output stream fail to open.
  run = forge({"6", "1", dir + "/missing/f"});
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out,
            "Error: Assertion 'ofs_random_templates.is_open()' failed, error code: 0xb77ae3a0.\n");

  run = forge({"6", "-5", dir + "/h"});
  EXPECT_NE(run.status, 0);
  // Only the start of the message and the error code are pinned. The text between them is left
  // free.
  EXPECT_EQ(run.out.rfind("Error: Error 'wrong templates count '-5'", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("error code: 0x4a7d19e3."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/h"));
  // A count too large to parse and a parsed but too large count are both rejected before any file
  // is written.
  EXPECT_NE(forge({"6", "99999999999999999999999", dir + "/h"}).status, 0);
  EXPECT_NE(forge({"6", "20000000", dir + "/h"}).status, 0);
  EXPECT_FALSE(fs::exists(dir + "/h"));
}

// A write that fails (a full device) ends the run at the first failure: the
// error and a non-zero exit instead of millions of records into nothing.
TEST(StencilForgeTest, StopsAtTheFirstFailedWrite) {
  // The test needs a device on which every write fails.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Writing all records would take minutes of processor time: a limit far
  // above what stopping at once needs ends such a run with a signal.
  std::vector<std::string> launcher;
  // Without prlimit the test runs without a CPU limit. A run that a signal ends would also exit
  // non-zero, but its output would differ.
  if (fs::exists("/usr/bin/prlimit")) launcher = {"/usr/bin/prlimit", "--cpu=60"};
  const ForgeRun run = forge({"12v50", "2000000", "/dev/full"}, launcher);
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out, "Error: Assertion 'ofs_random_templates.good()' failed, error code: 0x386d7560.\n");
}

// The count is read the way stream extraction reads it. Leading spaces are skipped, reading stops
// at the first non-digit, and text with no digits gives 0. The run still succeeds and creates the
// file, which may be empty. Each 9v30 record is 288 bytes.
TEST(StencilForgeTest, CountIsReadByStreamExtraction) {
  const std::string dir = lumivex_test::makeTempDir();
  struct Case {
    const char* count;
    std::size_t records;
  } cases[] = {{"0", 0}, {"abc", 0}, {"3x", 3}, {" 1", 1}};
  for (const Case& c : cases) {
    const std::string file = dir + "/c";
    const ForgeRun run = forge({"9v30", c.count, file});
    EXPECT_EQ(run.status, 0) << c.count;
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), c.records * 288) << c.count;
  }
}
