// Capturer::create: the capturer an ini file names.
#include <string>

#include <opencv2/core.hpp>

#include "capturers/capturer.hpp"
#include "capturers/cascade_capturer.hpp"
#include "capturers/fda_tracker_capturer.hpp"
#include "capturers/fld_capturer.hpp"
#include "capturers/manual_capturer.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

// Does the work of create and keeps ownership with the caller through the unique_ptr.
std::unique_ptr<Capturer> Capturer::createCapturer(const char* ini_file, std::int32_t overridden_count,
                                                   const char* const* overridden_keys,
                                                   const double* overridden_values) {
  NYX_ASSERT_TD(ini_file != nullptr, "ini_file != __null", 0x9281c888,
                "error creating Capturer: got NULL instead of the path to the configuration file ");
  const std::string path(ini_file);
  // rfind gives npos when there is no slash; cast to long it becomes -1, so a bare file name fails
  // the check below.
  const long index = static_cast<long>(path.rfind('/'));
  NYX_ASSERT_D(index >= 0, 0x9a9b427f, "no slash in the ini file path ");
  // For "data/conf/cap.xml" the root is "data/conf/../../", two levels above the file's directory.
  const std::string data_root = path.substr(0, static_cast<std::size_t>(index) + 1) + "../../";

  // A file that does not parse is a file that did not open; the message
  // says why.
  cv::FileStorage file_storage;
  const std::string why_not = nyx::utils::openConfigFile(file_storage, path);
  NYX_ASSERT_D(file_storage.isOpened(), 0x6b1ae8c5,
               "error creating Capturer: ini file '" << path << "' not opened. System error description: "
                                                     << why_not << " ");

  // A missing or non-text name becomes empty text, which matches no branch below and ends in the
  // 0xe69124c7 failure.
  const cv::FileNode name_node = file_storage["capturer_impl_name"];
  const std::string name = name_node.isString() ? name_node.string() : std::string();
  // The overrides apply to the implementation's settings only; the implementation name is always
  // read straight from the file.
  const nyx::utils::OverridableConfig config(&file_storage, overridden_count, overridden_keys, overridden_values);

  if (name == "fld_capturer") return std::make_unique<FLDCapturer>(config, data_root);
  if (name == "manual_capturer") return std::make_unique<ManualCapturer>(config, data_root);
  if (name == "fda_tracker_capturer") return std::make_unique<FDATrackerCapturer>(config, data_root);
  if (name == "cascade_capturer") return std::make_unique<CascadeCapturer>(config, data_root);
  throw NYX_ERROR("error creating Capturer: wrong capturer_impl_name", 0xe69124c7);
}

CapturerImpl* Capturer::create(const char* ini_file, std::int32_t overridden_count,
                               const char* const* overridden_keys, const double* overridden_values) {
  // Ownership passes to the caller, who destroys the object through the returned CapturerImpl
  // pointer.
  return createCapturer(ini_file, overridden_count, overridden_keys, overridden_values).release();
}

}  // namespace lumivex
}  // namespace zorb
