// The recognizer factory: opens the ini file, follows at most one method_link
// and constructs the method that recognizer_impl_name names.
#include <opencv2/core.hpp>

#include "recognition/cnn_recognizer.hpp"
#include "utils/config_file.hpp"

namespace zorb {
namespace lumivex {

namespace {

// The assertion below lets recursion_num reach 1 and no further, so a call at depth 0 can follow
// exactly one method_link, and a linked file that links again fails at depth 2.
constexpr std::int32_t max_depth_config_recursion = 1;

// Builds the recognizer for method type M on the heap and hands back the raw pointer, which
// createRecognizer returns unchanged to its caller.
template <class M>
Recognizer* makeRecognizer(int method, const nyx::utils::OverridableConfig& config, const std::string& data_root,
                           bool processing_less_memory_consumption) {
  return new cnnrimpl::CNNRecognizer<M>(method, config, data_root, processing_less_memory_consumption);
}

}  // namespace

Recognizer* createRecognizer(const char* ini_file, std::int32_t overridden_count, const char* const* overridden_keys,
                             const double* overridden_values, bool processing_less_memory_consumption,
                             std::int32_t recursion_num) {
  NYX_ASSERT_TD(ini_file != nullptr, "ini_file != __null", 0x6aa6b247,
                "error creating Recognizer: got NULL instead of file path" << " ");
  // This checks the depth before the file is opened, so a chain of links that is too long fails
  // without reading the file that goes past the limit.
  NYX_ASSERT_D(max_depth_config_recursion >= recursion_num, 0xccb6c76e,
               "Maximum configs recursion depth reached" << " ");
  const std::string path(ini_file);
  // This finds the index of the last '/'. Only forward slashes count, and a path without one fails
  // the assertion below.
  long index = -1;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/') index = static_cast<long>(i);
  NYX_ASSERT_D(index >= 0, 0x9a9b427f, "no slash in the ini file path" << " ");
  // The directory keeps its trailing slash. For "conf/a/m.ini" the index is 6, so directory is
  // "conf/a/" and data_root is "conf/a/../../".
  const std::string directory = path.substr(0, static_cast<std::size_t>(index) + 1);
  const std::string data_root = directory + "../../";

  // A file that does not parse is a file that did not open; the message
  // says why.
  cv::FileStorage file_storage;
  const std::string why_not = nyx::utils::openConfigFile(file_storage, path);
  NYX_ASSERT_D(file_storage.isOpened(), 0x2e5d42a1,
               "error creating Recognizer: ini file '" << path << "' not opened. System error description: "
                                                       << why_not << " ");
  const cv::FileNode name_node = file_storage["recognizer_impl_name"];
  // A missing or non-string recognizer_impl_name becomes an empty name instead of throwing here.
  const std::string name = name_node.isString() ? static_cast<std::string>(name_node) : std::string();
  if (name == "method_link") {
    const cv::FileNode link_node = file_storage["recognizer_config"];
    const std::string link = link_node.isString() ? static_cast<std::string>(link_node) : std::string();
    // Only the file name of the link is kept, and it is resolved against this file's directory. A
    // link "x/y/other.ini" found in "conf/a/m.ini" opens "conf/a/other.ini".
    const std::size_t slash = link.rfind('/');
    const std::string base = slash == std::string::npos ? link : link.substr(slash + 1);
    // The file is closed before the recursive call, so it is not held open while the linked file
    // is read. The overrides pass through unchanged.
    file_storage.release();
    return createRecognizer((directory + base).c_str(), overridden_count, overridden_keys, overridden_values,
                            processing_less_memory_consumption, recursion_num + 1);
  }
  // config holds a pointer to file_storage, so it is valid only while file_storage stays open in
  // this call.
  const nyx::utils::OverridableConfig config(&file_storage, overridden_count, overridden_keys, overridden_values);
  Recognizer* result = nullptr;
  int method = 0;
  // method counts the types in the order forEachRecognitionMethod visits them and indexes
  // kRecognitionMethods with that count, so both lists must be in the same order.
  forEachRecognitionMethod([&](auto tag) {
    using M = typename decltype(tag)::type;
    const int this_method = method++;
    // The first method whose impl_name matches is built. Later matches are skipped because result
    // is no longer null.
    if (result == nullptr && name == kRecognitionMethods[this_method].impl_name)
      result = makeRecognizer<M>(this_method, config, data_root, processing_less_memory_consumption);
  });
  if (result == nullptr) throw NYX_ERROR("error creating Recognizer: wrong recognizer_impl_name", 0xd3924289);
  return result;
}

}  // namespace lumivex
}  // namespace zorb
