/*
 * Turns a capturer's configuration into boost property trees for the CNN face detectors, checking
 * each value before storing it under a unified key. makeDetectorSettings builds the base tree of
 * sizes and score threshold and also overwrites the caller's InferenceSettings. The
 * RetinaFace-type, ULD and BLF builders all start from that base tree and add their own keys and
 * checks. makeBlfSettings may first switch to a configuration read from a file, with the
 * capturer's numeric overrides layered over it, so that the base keys come from that file.
 * Float-valued keys pass through narrowToFloat before storage.
 */
#include "capturers/detector_settings_trees.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "capturers/detector_settings.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

using boost::property_tree::ptree;

// The key name ends the message, followed by a space; the builders use it where no expected-range
// text is given.
std::string wrongParameter(const char* key) {
  return std::string("error creating Capturer: wrong parameter in config -  ") + key + " ";
}

}  // namespace

float narrowToFloat(double value) {
  // NaN fails every comparison below, so it is returned here as a quiet float NaN.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // A finite double beyond the float range has no defined conversion in C++, so it maps to the
  // infinity of its sign instead: 1e39 gives +inf, -1e39 gives -inf, and 3.0 casts to 3.0f.
  if (value > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (value < -static_cast<double>(std::numeric_limits<float>::max()))
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

ptree makeDetectorSettings(const nyx::utils::OverridableConfig& config, nyx::utils::InferenceSettings& settings) {
  const float min_size = narrowToFloat(config.getDouble("min_size"));
  const float max_size = narrowToFloat(config.getDouble("max_size"));
  const float score_threshold = narrowToFloat(config.getDouble("score_threshold"));
  // The size checks run only when both keys are set, so a missing min_size also skips the min_size
  // > 0 check; score_threshold is checked in every case. Example: min_size 20 with max_size 10
  // fails the second assertion.
  if (!config.isEmpty("min_size") && !config.isEmpty("max_size")) {
    NYX_ASSERT_D(min_size > 0, 0x9bc911e8, wrongValueDetails("min_size", "greater than 0"));
    NYX_ASSERT_D(max_size > min_size, 0x33e7d0f1, wrongValueDetails("max_size", "greater than min_size"));
  }
  NYX_ASSERT_D(score_threshold >= 0, 0x6af90580, wrongValueDetails("score_threshold", "at least 0"));
  // The caller's settings are replaced here, before any check in the derived builders, so a later
  // failed assertion still leaves them overwritten.
  settings = nyx::utils::readInferenceSettings(config);
  ptree tree;
  // The float values are stored as text and read back by the detector builders with
  // tree.get<float>.
  tree.put("min_size", min_size);
  tree.put("max_size", max_size);
  tree.put("score_threshold", score_threshold);
  return tree;
}

ptree makeRefaSettings(const nyx::utils::OverridableConfig& config, nyx::utils::InferenceSettings& settings) {
  // Building the base tree first means its checks and the settings replacement run before any
  // RetinaFace-specific key is read.
  ptree tree = makeDetectorSettings(config, settings);
  const float coarse_score_threshold = narrowToFloat(config.getDouble("coarse_score_threshold"));
  const std::string filepath = config.getString("refa_filepath");
  const std::string key_id = config.getString("refa_id");
  const float nms_iou_threshold = narrowToFloat(config.getDouble("nms_iou_threshold"));
  // Both thresholds must be strictly positive; a NaN fails too, because the comparison is false.
  NYX_ASSERT_D(nms_iou_threshold > 0, 0x2becbc26, wrongParameter("nms_iou_threshold"));
  NYX_ASSERT_D(coarse_score_threshold > 0, 0x5861c757, wrongParameter("coarse_score_threshold"));
  tree.put("coarse_score_threshold", coarse_score_threshold);
  // The file path is stored as configured, without data_root, unlike the ULD paths below.
  tree.put("filepath", filepath);
  tree.put("key_id", key_id);
  tree.put("nms_iou_threshold", nms_iou_threshold);
  // memory_limit is the only value here that is stored as a double, not narrowed to float.
  tree.put("memory_limit", config.getDouble("memory_limit"));
  return tree;
}

ptree makeUldSettings(const nyx::utils::OverridableConfig& config, const std::string& data_root,
                      nyx::utils::InferenceSettings& settings) {
  ptree tree = makeDetectorSettings(config, settings);
  const std::string part1 = config.getString("uld_part1_filepath");
  const std::string part2 = config.getString("uld_part2_filepath");
  const std::string part3 = config.getString("uld_part3_filepath");
  const std::string id1 = config.getString("uld1_id");
  const std::string id2 = config.getString("uld2_id");
  const std::string id3 = config.getString("uld3_id");
  const float coarse_score_threshold = narrowToFloat(config.getDouble("coarse_score_threshold"));
  const float nms_iou_threshold = narrowToFloat(config.getDouble("nms_iou_threshold"));
  const float mask_score_threshold = narrowToFloat(config.getDouble("mask_score_threshold"));
  // Only an integer value of exactly 1 gives true; 0, 2 or -1 all give false.
  const bool use_old_type_nms = config.getInt("use_old_type_nms") == 1;
  NYX_ASSERT_D(nms_iou_threshold > 0, 0x6a5e143f, wrongParameter("nms_iou_threshold"));
  NYX_ASSERT_D(coarse_score_threshold > 0, 0x6eefba80, wrongParameter("coarse_score_threshold"));
  NYX_ASSERT_D(mask_score_threshold > 0, 0x96ef80ba, wrongParameter("mask_score_threshold"));
  // Each path is data_root joined to the part by plain string concatenation, with no separator
  // inserted.
  tree.put("filepath1", data_root + part1);
  tree.put("filepath2", data_root + part2);
  tree.put("filepath3", data_root + part3);
  tree.put("key_id1", id1);
  tree.put("key_id2", id2);
  tree.put("key_id3", id3);
  tree.put("coarse_score_threshold", coarse_score_threshold);
  tree.put("nms_iou_threshold", nms_iou_threshold);
  tree.put("mask_score_threshold", mask_score_threshold);
  tree.put("use_old_type_nms", use_old_type_nms);
  return tree;
}

ptree makeBlfSettings(const nyx::utils::OverridableConfig& config, const std::string& data_root,
                      nyx::utils::InferenceSettings& settings) {
  // A non-zero blf_auto makes the keys come from a BLF config file rather than from the capturer's
  // own config.
  const int blf_auto = config.getInt("blf_auto");
  cv::FileStorage file_storage;
  if (blf_auto != 0) {
    const int min_face_size = config.getInt("min_face_size");
    const int resolution_width = config.getInt("resolution_width");
    // The comparison is done in float. Example: min_face_size 300 and resolution_width 640 give
    // 300 <= 320, so blf_back_config is used; min_face_size 400 selects blf_front_config.
    const std::string chosen = static_cast<float>(min_face_size) <= 0.5f * static_cast<float>(resolution_width)
                                   ? config.getString("blf_back_config")
                                   : config.getString("blf_front_config");
    const std::string path = data_root + chosen;
    // The returned text describes why opening failed and only feeds the error message below.
    const std::string why_not = nyx::utils::openConfigFile(file_storage, path);
    NYX_ASSERT_D(file_storage.isOpened(), 0x6f7885e2,
                 "Cannot open blf config '" << path << "'. System error description: " << why_not << " ");
  }
  // file_config reads from the local file_storage, so it is used only inside this function. When
  // blf_auto is 0, the storage is never opened and file_config is left unused.
  nyx::utils::OverridableConfig file_config(&file_storage);
  std::vector<const char*> keys;
  std::vector<double> values;
  // An empty prefix collects every numeric override of the capturer config. Copying them onto the
  // file config lets the capturer's overrides take precedence over the file's values.
  config.getOverridesByPrefix("", keys, values);
  for (std::size_t i = 0; i < keys.size(); ++i) file_config.addOverride(keys[i], values[i]);
  // results refers to one of two objects that both live until return.
  const nyx::utils::OverridableConfig& results = blf_auto != 0 ? file_config : config;

  // With blf_auto, the base keys, their checks and the replaced inference settings all come from
  // the chosen file.
  ptree tree = makeDetectorSettings(results, settings);
  tree.put("filepath", results.getString("blf_detector_file"));
  tree.put("key_id", results.getString("blf_id"));
  // These two thresholds are stored as double without narrowToFloat.
  tree.put("coarse_score_threshold", results.getDouble("coarse_score_threshold"));
  tree.put("nms_iou_threshold", results.getDouble("nms_iou_threshold"));
  // The checks read the values back from the tree, so they test what the tree holds. Example:
  // score 0.5 with coarse 0.3 passes; a coarse threshold equal to the score threshold fails the
  // second check.
  NYX_ASSERT_TD(tree.get<double>("coarse_score_threshold") > 0,
                "results.get<double>(\"coarse_score_threshold\") > 0", 0xcb6725d1,
                wrongValueDetails("coarse_score_threshold", "greater than 0"));
  NYX_ASSERT_TD(tree.get<double>("score_threshold") > tree.get<double>("coarse_score_threshold"),
                "results.get<double>(\"score_threshold\") > results.get<double>(\"coarse_score_threshold\")",
                0xd04ba25f, wrongValueDetails("score_threshold", "greater than coarse_score_threshold"));
  NYX_ASSERT_TD(tree.get<double>("nms_iou_threshold") > 0, "results.get<double>(\"nms_iou_threshold\") > 0",
                0x6bffe83d, wrongValueDetails("nms_iou_threshold", "greater than 0"));
  return tree;
}

}  // namespace lumivex
}  // namespace zorb
