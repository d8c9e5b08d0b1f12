/*
 * Builds the CNN face detector adapters and the iris fitter from a capturer configuration. Each
 * adapter builder hands an InferenceSettings to its settings-tree maker, reads fixed keys from the
 * returned tree and passes them by position to the adapter constructor. The argument order differs
 * from one adapter to the next, so a new key must go where the constructor expects it. The iris
 * fitter comes from a separate configuration file named by the capturer configuration.
 */
#include "capturers/cnn_detector_builders.hpp"

#include <array>
#include <cstdio>

#include <opencv2/core.hpp>

#include "capturers/detector_settings_trees.hpp"
#include "capturers/fitter_makers.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace zorb {
namespace lumivex {

std::shared_ptr<nyx::RetinafaceAdapter> makeRefaAdapter(const nyx::utils::OverridableConfig& config,
                                                        const std::string& data_root) {
  // The same settings object goes to makeRefaSettings and then to the adapter, so anything that
  // call sets reaches the adapter.
  nyx::utils::InferenceSettings settings;
  // Unlike the ULD and BLF makers, this tree maker gets no data root, so the model path is joined
  // here.
  const boost::property_tree::ptree tree = makeRefaSettings(config, settings);
  // Boost's ptree get throws when a key is absent or its text does not convert to the requested
  // type.
  const std::string path = data_root + tree.get<std::string>("filepath");
  const std::string key_id = tree.get<std::string>("key_id");
  const float min_size = tree.get<float>("min_size");
  const float max_size = tree.get<float>("max_size");
  const float coarse_score_threshold = tree.get<float>("coarse_score_threshold");
  const float nms_iou_threshold = tree.get<float>("nms_iou_threshold");
  const float score_threshold = tree.get<float>("score_threshold");
  const float memory_limit = narrowToFloat(tree.get<double>("memory_limit"));
  return std::make_shared<nyx::RetinafaceAdapter>(path, key_id, settings, min_size, max_size, coarse_score_threshold,
                                                  nms_iou_threshold, score_threshold, memory_limit);
}

std::shared_ptr<nyx::UldAdapter> makeUldAdapter(const nyx::utils::OverridableConfig& config,
                                                const std::string& data_root) {
  nyx::utils::InferenceSettings settings;
  const boost::property_tree::ptree tree = makeUldSettings(config, data_root, settings);
  // Three model files are paired with their key ids by index. They are used as the tree stores
  // them, with no data root added here, although makeUldSettings receives data_root.
  const std::array<std::string, 3> paths{tree.get<std::string>("filepath1"), tree.get<std::string>("filepath2"),
                                         tree.get<std::string>("filepath3")};
  const std::array<std::string, 3> key_ids{tree.get<std::string>("key_id1"), tree.get<std::string>("key_id2"),
                                           tree.get<std::string>("key_id3")};
  const float coarse_score_threshold = tree.get<float>("coarse_score_threshold");
  const float nms_iou_threshold = tree.get<float>("nms_iou_threshold");
  const float mask_score_threshold = tree.get<float>("mask_score_threshold");
  const float score_threshold = tree.get<float>("score_threshold");
  const float min_size = tree.get<float>("min_size");
  // The boolean is parsed by boost's ptree, which accepts text such as "true" and "false" or "1"
  // and "0".
  const bool use_old_type_nms = tree.get<bool>("use_old_type_nms");
  return std::make_shared<nyx::UldAdapter>(paths, key_ids, settings, use_old_type_nms, coarse_score_threshold,
                                           nms_iou_threshold, mask_score_threshold, score_threshold, min_size);
}

std::shared_ptr<nyx::BlfAdapter> makeBlfAdapter(const nyx::utils::OverridableConfig& config,
                                                const std::string& data_root) {
  nyx::utils::InferenceSettings settings;
  const boost::property_tree::ptree tree = makeBlfSettings(config, data_root, settings);
  // The BLF tree maker receives data_root, yet the file path is still prefixed with it here.
  const std::string path = data_root + tree.get<std::string>("filepath");
  const std::string key_id = tree.get<std::string>("key_id");
  const float coarse_score_threshold = tree.get<float>("coarse_score_threshold");
  const float nms_iou_threshold = tree.get<float>("nms_iou_threshold");
  const float score_threshold = tree.get<float>("score_threshold");
  return std::make_shared<nyx::BlfAdapter>(path, key_id, settings, coarse_score_threshold, nms_iou_threshold,
                                           score_threshold);
}

std::shared_ptr<nyx::fitter::IFitter> loadIrisFitter(const nyx::utils::OverridableConfig& config,
                                                     const std::string& data_root, std::uint32_t empty_file_code) {
  const std::string iris_config_path = data_root + config.getString("iris_config_filepath");
  // The file is opened directly in read mode rather than through openConfigFile, so no system
  // error description is collected.
  cv::FileStorage iris_config(iris_config_path, cv::FileStorage::READ);
  // An iris configuration that does not open is refused (an unreadable file
  // would otherwise read as an empty one).
  NYX_ASSERT_TD(iris_config.isOpened(), "iris_config.isOpened()", 0x4b1d9e03,
                "error creating Capturer: iris configuration file '" << iris_config_path << "' not opened ");
  const cv::FileNode node = iris_config["iris_file"];
  const std::string iris_file = node.isString() ? node.string() : std::string();
  // Inference settings are read before the empty-name test, so this read happens even when the
  // call then fails.
  const nyx::utils::InferenceSettings settings = nyx::utils::readInferenceSettings(iris_config);
  // The configured text is tested, not the joined path.
  if (iris_file.empty()) {
    // The buffer holds eight hex digits and a terminator; for example, a code of 0x1234 prints as
    // "00001234".
    char code[9];
    std::snprintf(code, sizeof code, "%08x", empty_file_code);
    // With the code 0x1234, the message reads "Assertion '!iris_file.empty()' failed, error code:
    // 0x00001234.".
    throw nyx::utils::rassert::Error(empty_file_code, std::string("Assertion '!iris_file.empty()' failed, error code: 0x") +
                                                          code + ".");
  }
  // The iris model path is joined to the data root, not to the iris configuration file's
  // directory.
  return fitterMakers().iris(data_root + iris_file, settings);
}

}  // namespace lumivex
}  // namespace zorb
