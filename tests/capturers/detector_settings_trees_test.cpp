/*
 * Checks the functions that turn a capturer configuration into a property tree of detector
 * settings for the refa, ULD and BLF kinds. Each test writes a YAML-headed ini, opens it with
 * cv::FileStorage and wraps it in an OverridableConfig that can carry numeric overrides. It then
 * either compares the error code or message raised by the first failing check, or reads keys back
 * from the returned tree. The InferenceSettings argument is filled as a side effect; for example,
 * num_threads lands there and not in the tree.
 */
#include "capturers/detector_settings_trees.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using boost::property_tree::ptree;
using lumivex_test::codeOf;
using lumivex_test::messageOf;

namespace {

// A capturer configuration over an ini body, with optional overrides.
struct Config {
  std::string dir = lumivex_test::makeTempDir();
  cv::FileStorage storage;
  std::unique_ptr<nyx::utils::OverridableConfig> config;
  // keys and values are parallel arrays of count numeric overrides handed to OverridableConfig;
  // count 0 with null pointers means no overrides. storage is declared before config, so config,
  // which holds &storage, is destroyed first.
  explicit Config(const std::string& body, int count = 0, const char* const* keys = nullptr,
                  const double* values = nullptr) {
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before open reads the file; the "%YAML:1.0" header lets FileStorage parse the body.
    std::ofstream(dir + "/c.ini") << "%YAML:1.0\n" << body;
    storage.open(dir + "/c.ini", cv::FileStorage::READ);
    config = std::make_unique<nyx::utils::OverridableConfig>(&storage, count, keys, values);
  }
  // Lets a test write *config wherever a const OverridableConfig& is expected.
  const nyx::utils::OverridableConfig& operator*() const { return *config; }
};

// kRefa supplies the two thresholds and the model path that the refa checks need, so each
// BaseChecks body is judged only on what it adds.
const std::string kRefa = "nms_iou_threshold: 0.4\ncoarse_score_threshold: 0.3\nrefa_filepath: \"m/refa.enc\"\n";

}  // namespace

TEST(DetectorSettingsTreesTest, BaseChecks) {
  nyx::utils::InferenceSettings settings;
  const struct {
    std::string body;
    std::uint32_t code;
  } cases[] = {
      {"min_size: 100\nmax_size: 50\n", 0x33e7d0f1},      // numbers are checked too
      {"min_size: \"100\"\nmax_size: \"200\"\n", 0x33e7d0f1},  // texts read 1e300
      {"min_size: -1\nmax_size: 50\n", 0x9bc911e8},
      {"min_size: 100\nscore_threshold: -0.1\n", 0x6af90580},
      {"num_threads: 0\n", 0x4e38771c},
  };
  // Each body is appended to kRefa, and the expected code is that of the first check it breaks:
  // min_size above max_size, sizes given as text, a negative min_size, a negative score_threshold,
  // or zero threads.
  for (const auto& c : cases) {
    Config config(kRefa + c.body);
    EXPECT_EQ(codeOf([&] { zorb::lumivex::makeRefaSettings(*config, settings); }), c.code) << c.body;
  }
  // One size alone is not compared.
  Config one(kRefa + "min_size: 100\nnum_threads: 3\n");
  // Only min_size is given, so the tree takes 100 as a float; num_threads goes to settings, and
  // refa_filepath is renamed to "filepath".
  const ptree tree = zorb::lumivex::makeRefaSettings(*one, settings);
  EXPECT_EQ(tree.get<float>("min_size"), 100.f);
  EXPECT_EQ(settings.num_threads, 3);
  EXPECT_EQ(tree.get<std::string>("filepath"), "m/refa.enc");
}

TEST(DetectorSettingsTreesTest, ThresholdChecksOfTheCnnKinds) {
  nyx::utils::InferenceSettings settings;
  // An absent nms_iou_threshold fails the 'nms_iou_threshold > 0' assertion, as the message shows.
  Config no_iou("coarse_score_threshold: 0.3\n");
  EXPECT_EQ(messageOf([&] { zorb::lumivex::makeRefaSettings(*no_iou, settings); }),
            "Assertion 'nms_iou_threshold > 0' failed (error creating Capturer: wrong parameter in config -  "
            "nms_iou_threshold ), error code: 0x2becbc26.");
  const struct {
    std::string body;
    bool uld;
    std::uint32_t code;
  } cases[] = {
      {"nms_iou_threshold: 0.4\n", false, 0x5861c757},
      {"coarse_score_threshold: 0.3\nmask_score_threshold: 0.2\n", true, 0x6a5e143f},
      {"nms_iou_threshold: 0.4\nmask_score_threshold: 0.2\n", true, 0x6eefba80},
      {"nms_iou_threshold: 0.4\ncoarse_score_threshold: 0.3\n", true, 0x96ef80ba},
  };
  // The cases cover refa without a coarse threshold, and ULD missing each of its three thresholds
  // in turn, each with its own code.
  for (const auto& c : cases) {
    Config config(c.body);
    EXPECT_EQ(codeOf([&] {
                if (c.uld)
                  zorb::lumivex::makeUldSettings(*config, "/r/", settings);
                else
                  zorb::lumivex::makeRefaSettings(*config, settings);
              }),
              c.code)
        << c.body;
  }
}

TEST(DetectorSettingsTreesTest, UldTreeJoinsItsPaths) {
  nyx::utils::InferenceSettings settings;
  const std::string body =
      "nms_iou_threshold: 0.4\ncoarse_score_threshold: 0.3\nmask_score_threshold: 0.2\n"
      "uld_part1_filepath: \"u/1.enc\"\nuld_part2_filepath: \"u/2.enc\"\nuld2_id: \"uld-part2\"\n";
  // use_old_type_nms is read as a flag that is true only for exactly 1, so 0 and 2 both give
  // false.
  for (const int flag : {0, 1, 2}) {
    Config config(body + "use_old_type_nms: " + std::to_string(flag) + "\n");
    const ptree tree = zorb::lumivex::makeUldSettings(*config, "/root/conf/../../", settings);
    EXPECT_EQ(tree.get<bool>("use_old_type_nms"), flag == 1);
    // The root is joined to uld_part2_filepath as plain text, so "/root/conf/../../" stays
    // unnormalised; filepath3 is the root alone, and uld2_id becomes key_id2.
    EXPECT_EQ(tree.get<std::string>("filepath2"), "/root/conf/../../u/2.enc");
    EXPECT_EQ(tree.get<std::string>("filepath3"), "/root/conf/../../");
    EXPECT_EQ(tree.get<std::string>("key_id2"), "uld-part2");
    EXPECT_EQ(tree.get<float>("mask_score_threshold"), 0.2f);
  }
}

TEST(DetectorSettingsTreesTest, BlfChecksAndItsResultsConfiguration) {
  nyx::utils::InferenceSettings settings;
  const struct {
    std::string body;
    std::uint32_t code;
  } cases[] = {
      {"nms_iou_threshold: 0.4\n", 0xcb6725d1},
      {"nms_iou_threshold: 0.4\ncoarse_score_threshold: 0.3\n", 0xd04ba25f},
      {"nms_iou_threshold: 0.4\ncoarse_score_threshold: 0.5\nscore_threshold: 0.5\n", 0xd04ba25f},
      {"coarse_score_threshold: 0.3\nscore_threshold: 0.5\n", 0x6bffe83d},
  };
  // The cases are BLF without a coarse threshold, BLF without a score threshold (the same code
  // appears whether coarse is 0.3 or 0.5), and BLF without nms_iou_threshold.
  for (const auto& c : cases) {
    Config config(c.body);
    EXPECT_EQ(codeOf([&] { zorb::lumivex::makeBlfSettings(*config, "/r/", settings); }), c.code) << c.body;
  }

  // blf_auto: 50 <= 0.5 * 100 chooses the back configuration; an interface
  // override wins over the file's value.
  Config probe("");
  // back.yml is written into the probe's directory, which then serves as the data root that
  // blf_back_config is resolved against.
  const std::string root = probe.dir + "/";
  std::ofstream(root + "back.yml") << "%YAML:1.0\nscore_threshold: 0.7\ncoarse_score_threshold: 0.2\n"
                                      "nms_iou_threshold: 0.3\nblf_detector_file: \"blf/back.enc\"\n";
  const std::string chooser =
      "blf_auto: 1\nresolution_width: 100\nblf_back_config: \"back.yml\"\nblf_front_config: \"front.yml\"\n";
  const char* key = "coarse_score_threshold";
  const double coarse = 0.25;
  // The single override sets coarse_score_threshold to 0.25, so the tree shows 0.25 instead of
  // back.yml's 0.2, while score_threshold 0.7 and the detector file still come from back.yml.
  Config back(chooser + "min_face_size: 50\n", 1, &key, &coarse);
  const ptree tree = zorb::lumivex::makeBlfSettings(*back, root, settings);
  EXPECT_EQ(tree.get<std::string>("filepath"), "blf/back.enc");
  EXPECT_EQ(tree.get<double>("coarse_score_threshold"), 0.25);
  EXPECT_EQ(tree.get<float>("score_threshold"), 0.7f);

  // min_face_size 51 is above 0.5 * 100 = 50, so front.yml is chosen; it was never written, so the
  // open fails with the system's error text.
  Config front(chooser + "min_face_size: 51\n");
  EXPECT_EQ(messageOf([&] { zorb::lumivex::makeBlfSettings(*front, root, settings); }),
            "Assertion 'file_storage.isOpened()' failed (Cannot open blf config '" + root +
                "front.yml'. System error description: No such file or directory ), error code: 0x6f7885e2.");
}
