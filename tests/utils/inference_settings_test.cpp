/*
 * Checks the inference settings record: the values a new InferenceSettings holds, how
 * readInferenceSettings fills it from an in-memory OpenCV FileStorage or from an OverridableConfig
 * wrapped around one, and how settings ids are handed out. Missing keys mostly keep the record
 * defaults, but use_advanced_multithreading then reads as off. gpu_index is read only when
 * use_cuda is set. A num_threads that is not positive raises an Error with a fixed code and
 * message.
 */
#include "utils/inference_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <opencv2/core.hpp>
#include <string>

#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

using nyx::utils::InferenceSettings;
using nyx::utils::OverridableConfig;
using nyx::utils::readInferenceSettings;
using nyx::utils::rassert::Error;

namespace {

// Builds a read-only storage from text in memory; the YAML header is prepended here, so each test
// passes only its key lines.
cv::FileStorage memoryStorage(const std::string& yaml_body) {
  return cv::FileStorage("%YAML:1.0\n---\n" + yaml_body, cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

}  // namespace

TEST(InferenceSettingsTest, NewRecordDefaults) {
  const InferenceSettings s;
  EXPECT_EQ(s.model_path_suffix, "");
  EXPECT_TRUE(s.mfa_enabled);
  EXPECT_EQ(s.num_threads, 1);
  EXPECT_FALSE(s.force_scores_first);
  EXPECT_FALSE(s.use_cuda);
  EXPECT_FALSE(s.reserved_flag_6);
  EXPECT_FALSE(s.use_legacy);
  EXPECT_EQ(s.gpu_index, 0);
  EXPECT_EQ(s.arena_extend_strategy, 0);
  EXPECT_EQ(s.cudnn_conv_algo_search, 0);
  EXPECT_EQ(s.do_copy_in_default_stream, 1);
  EXPECT_EQ(s.gpu_mem_limit, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(s.gpu_flag);
  EXPECT_FALSE(s.gpu_models);
  EXPECT_FALSE(s.reserved_flag_14);
  EXPECT_EQ(s.backend, "gl");
  EXPECT_EQ(s.path_to_lib_dir, "");
  EXPECT_EQ(s.execution_mode, 0);
  EXPECT_EQ(s.inter_op_num_threads, 1);
  EXPECT_TRUE(s.use_advanced_multithreading);
}

// The file holds only an unrelated key, so every field shows the reader's result for a missing
// key; each one checked matches the record default except use_advanced_multithreading.
TEST(InferenceSettingsTest, EmptyConfiguration) {
  cv::FileStorage fs = memoryStorage("other: 1\n");
  const InferenceSettings s = readInferenceSettings(fs);
  EXPECT_EQ(s.num_threads, 1);
  EXPECT_EQ(s.inter_op_num_threads, 1);
  EXPECT_FALSE(s.use_cuda);
  EXPECT_FALSE(s.use_legacy);
  EXPECT_EQ(s.gpu_index, 0);
  EXPECT_EQ(s.execution_mode, 0);
  EXPECT_EQ(s.path_to_lib_dir, "");
  EXPECT_EQ(s.backend, "gl");
  EXPECT_TRUE(s.mfa_enabled);
  EXPECT_FALSE(s.use_advanced_multithreading);  // absent key: advanced multithreading off
}

// Integer keys become booleans when nonzero, so use_legacy: 2 reads as true; execution_mode is not
// kept as written, because 5 reads back as 1.
TEST(InferenceSettingsTest, ReadsEveryKey) {
  cv::FileStorage fs = memoryStorage(
      "num_threads: 4\nuse_advanced_multithreading: 1\nuse_legacy: 2\nuse_cuda: 1\ngpu_index: 3\n"
      "path_to_lib_dir: \"/opt/rt\"\nexecution_mode: 5\ninter_op_num_threads: -2\n");
  const InferenceSettings s = readInferenceSettings(fs);
  EXPECT_EQ(s.num_threads, 4);
  EXPECT_TRUE(s.use_advanced_multithreading);
  EXPECT_TRUE(s.use_legacy);
  EXPECT_TRUE(s.use_cuda);
  EXPECT_EQ(s.gpu_index, 3);
  EXPECT_EQ(s.path_to_lib_dir, "/opt/rt");
  EXPECT_EQ(s.execution_mode, 1);
  EXPECT_EQ(s.inter_op_num_threads, -2);  // stored without a check
}

// From the file alone use_cuda is 0, so gpu_index 3 is skipped and stays 0; an override of
// use_cuda to 1 over the same storage lets gpu_index be read, so the override is consulted before
// the file.
TEST(InferenceSettingsTest, GpuIndexOnlyWithCuda) {
  cv::FileStorage fs = memoryStorage("use_cuda: 0\ngpu_index: 3\n");
  EXPECT_EQ(readInferenceSettings(fs).gpu_index, 0);
  const char* keys[] = {"use_cuda"};
  const double values[] = {1.0};
  const OverridableConfig config(&fs, 1, keys, values);
  EXPECT_EQ(readInferenceSettings(config).gpu_index, 3);
}

// A text value read as an integer gives INT32_MAX, which passes the thread-count check and makes
// use_cuda true.
TEST(InferenceSettingsTest, TextValuesReadAsMaxInt) {
  cv::FileStorage fs = memoryStorage("num_threads: \"many\"\nuse_cuda: \"yes\"\n");
  const InferenceSettings s = readInferenceSettings(fs);
  EXPECT_EQ(s.num_threads, std::numeric_limits<std::int32_t>::max());
  EXPECT_TRUE(s.use_cuda);
}

// The override of 0 beats the file's 4 and fails the num_threads check; a negative value in the
// file fails the same way.
TEST(InferenceSettingsTest, NonPositiveThreadCountFails) {
  cv::FileStorage fs = memoryStorage("num_threads: 4\n");
  const char* keys[] = {"num_threads"};
  const double values[] = {0.0};
  const OverridableConfig config(&fs, 1, keys, values);
  try {
    readInferenceSettings(config);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x4e38771cu);
    EXPECT_STREQ(e.what(),
                 "Assertion 'num_threads > 0' failed (num_threads must be a greater than 0 ), error code: "
                 "0x4e38771c.");
  }
  cv::FileStorage negative = memoryStorage("num_threads: -3\n");
  EXPECT_THROW(readInferenceSettings(negative), Error);
}

// Reads and default construction each take the next id from a counter, while copy and assignment
// carry the source's id: if first is n, then second is n+1, `assigned` takes n+2 before
// assignment, and fresh gets n+3.
TEST(InferenceSettingsTest, SettingsIds) {
  cv::FileStorage fs = memoryStorage("a: 1\n");
  const InferenceSettings first = readInferenceSettings(fs);
  const InferenceSettings second = readInferenceSettings(fs);
  EXPECT_EQ(second.settings_id, first.settings_id + 1);
  const InferenceSettings copy = second;
  EXPECT_EQ(copy.settings_id, second.settings_id);
  InferenceSettings assigned;
  assigned = first;
  EXPECT_EQ(assigned.settings_id, first.settings_id);
  const InferenceSettings fresh;
  EXPECT_EQ(fresh.settings_id, second.settings_id + 2);  // `assigned` took one id
}
