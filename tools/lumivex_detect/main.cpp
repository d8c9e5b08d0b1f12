// lumivex_detect: finds faces in a photo with a face detector block.
//
// It uses only the library's public C interface, the way an application does:
//   1. the photo becomes an image request Context (NYXContext_createFromEncodedImage);
//   2. a service is made from the distribution's configuration directory
//      (<data root>/conf/lumivex) and builds a FACE_DETECTOR block from a
//      configuration Context;
//   3. the block runs on the request and writes `objects` into it;
//   4. `objects` is printed as the Context's JSON text beside the size of the
//      picture the library decoded, and optionally drawn onto that picture
//      (the request's own pixels, so the boxes land where the detector saw
//      the face).
//
// Usage: lumivex_detect IMAGE [--detector MOD] [--threshold T] [--json OUT.json]
//                             [--draw OUT.png] [--data-root DIR]

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lumivex/api_object.h"
#include "lumivex/lumivex_service.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"

#include "input_file.hpp"

namespace {

const char kUsage[] =
    "usage: lumivex_detect IMAGE [--detector MOD] [--threshold T] [--json OUT.json]\n"
    "                            [--draw OUT.png] [--data-root DIR]\n"
    "  IMAGE            a photo (PNG, JPEG, BMP, TIFF, WebP, ...)\n"
    "  --detector MOD   FACE_DETECTOR modification (default blf_front; also blf_back, ...)\n"
    "  --threshold T    confidence threshold, 0 to 1 (default: the detector's own)\n"
    "  --json OUT.json  write the result there instead of standard output: the\n"
    "                   decoded picture's width and height, and the detected objects\n"
    "                   with their boxes as fractions of that picture\n"
    "  --draw OUT.png   write the picture the detector looked at (a JPEG turned upright\n"
    "                   by its EXIF orientation, other formats as stored) with each\n"
    "                   face's box and confidence, and keypoints for detectors that\n"
    "                   report them (blf_front and blf_back report none)\n"
    "  --data-root DIR  the distribution (holds conf/lumivex and share/processing_block);\n"
    "                   default: $LUMIVEX_DATA_ROOT, else the installed tree this program\n"
    "                   belongs to (<prefix> of <prefix>/bin/lumivex_detect) when it holds\n"
    "                   conf/lumivex, else the current directory\n";

// Exit codes.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

struct Options {
  std::string image;
  std::string detector = "blf_front";
  bool has_threshold = false;
  double threshold = 0.0;
  std::string json_out;
  std::string draw_out;
  std::string data_root;
};

// A failure: its message, and the code when a library call failed (printed
// by main).
struct Failure {
  bool library = false;
  uint32_t code = 0;
  std::string message;
};

// <prefix> when this program runs as <prefix>/bin/lumivex_detect of a tree
// that holds conf/lumivex; empty otherwise (the build tree, say).
std::string installedDataRoot() {
  std::vector<char> path(4096);
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= path.size() - 1) return {};
  std::string exe(path.data(), static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string root = exe.substr(0, slash) + "/..";
  struct stat st {};
  if (stat((root + "/conf/lumivex").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return root;
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      error.clear();
      return false;
    } else if (arg == "--detector") {
      if (!value(options.detector)) return false;
    } else if (arg == "--threshold") {
      std::string text;
      if (!value(text)) return false;
      char* end = nullptr;
      errno = 0;
      options.threshold = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(options.threshold)) {
        error = "--threshold needs a number, not '" + text + "'";
        return false;
      }
      if (!(options.threshold >= 0.0 && options.threshold <= 1.0)) {
        error = "--threshold needs a number from 0 to 1, not '" + text + "'";
        return false;
      }
      options.has_threshold = true;
    } else if (arg == "--json") {
      if (!value(options.json_out)) return false;
    } else if (arg == "--draw") {
      if (!value(options.draw_out)) return false;
    } else if (arg == "--data-root") {
      if (!value(options.data_root)) return false;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (options.image.empty()) {
      options.image = arg;
    } else {
      error = "more than one image given";
      return false;
    }
  }
  if (options.image.empty()) {
    error = "no image given";
    return false;
  }
  if (options.data_root.empty()) {
    const char* env = std::getenv("LUMIVEX_DATA_ROOT");
    if (env && *env) options.data_root = env;
    if (options.data_root.empty()) options.data_root = installedDataRoot();
    if (options.data_root.empty()) options.data_root = ".";
  }
  return true;
}

// The path of the loaded liblumivex. The service is given it so that the
// runtimes the library loads by name (ONNX Runtime) are found beside it.
std::string libraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&NYXContext_create), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

// Takes the error of a Context or block call, if any, and releases it.
bool takeContextError(ErrorHandler*& eh, Failure& failure) {
  if (!eh) return false;
  failure.library = true;
  failure.code = NYXException_getErrorCode(eh);
  const char* what = NYXException_getMessage(eh);
  failure.message = what ? what : "";
  NYXException_deleteException(eh);
  eh = nullptr;
  return true;
}

// Takes the error of an object-interface call, if any, and releases it.
bool takeApiError(HApiException& ex, Failure& failure) {
  if (!ex) return false;
  failure.library = true;
  failure.code = LUMIVEX_OBJ(apiException_code)(ex);
  const char* what = LUMIVEX_OBJ(apiException_what)(ex);
  failure.message = what ? what : "";
  LUMIVEX_OBJ(apiObject_destructor)(ex);
  ex = nullptr;
  return true;
}

// Owners of the handles, so every path releases them.
struct ContextHandle {
  HContext h = nullptr;
  ~ContextHandle() {
    ErrorHandler* eh = nullptr;
    if (h) NYXContext_destroy(h, &eh);
    NYXException_deleteException(eh);
  }
};
struct BlockHandle {
  HPBlock h = nullptr;
  ~BlockHandle() {
    ErrorHandler* eh = nullptr;
    if (h) NYXProcessingBlock_destroyBlock(h, &eh);
    NYXException_deleteException(eh);
  }
};
struct ServiceHandle {
  HLumivexService h = nullptr;
  ~ServiceHandle() {
    if (h) LUMIVEX_OBJ(apiObject_destructor)(h);
  }
};
struct LibraryString {
  char* s = nullptr;
  ~LibraryString() {
    if (s) nyxFreeStr(s);
  }
};

// Numbers of an array Context of numbers (bbox, a keypoint's proj).
bool readNumbers(HContext array, std::vector<double>& out) {
  ErrorHandler* eh = nullptr;
  Failure ignored;
  const uint64_t n = NYXContext_getLength(array, &eh);
  if (takeContextError(eh, ignored)) return false;
  out.clear();
  for (uint64_t i = 0; i < n && i < 64; ++i) {
    HContext item = NYXContext_getByIndex(array, static_cast<int32_t>(i), &eh);
    if (takeContextError(eh, ignored)) return false;
    const double v = NYXContext_getDouble(item, &eh);
    if (takeContextError(eh, ignored)) return false;
    out.push_back(v);
  }
  return true;
}

// Draws each object's box (fractions of the image), its confidence and any
// keypoints ("keypoints": {name: {"proj": [x, y]}, ...}).
void drawObjects(cv::Mat& image, HContext objects) {
  ErrorHandler* eh = nullptr;
  Failure ignored;
  const uint64_t count = NYXContext_getLength(objects, &eh);
  if (takeContextError(eh, ignored)) return;
  const double w = image.cols, h = image.rows;
  const int thickness = std::max(1, static_cast<int>(std::lround(std::min(w, h) / 250.0)));
  const cv::Scalar box_colour(0, 220, 0), point_colour(0, 0, 255);
  for (uint64_t i = 0; i < count; ++i) {
    HContext object = NYXContext_getByIndex(objects, static_cast<int32_t>(i), &eh);
    if (takeContextError(eh, ignored)) continue;
    HContext bbox = NYXContext_getByKey(object, "bbox", &eh);
    std::vector<double> box;
    if (takeContextError(eh, ignored) || !readNumbers(bbox, box) || box.size() != 4) continue;
    const cv::Point p1(static_cast<int>(std::lround(box[0] * w)), static_cast<int>(std::lround(box[1] * h)));
    const cv::Point p2(static_cast<int>(std::lround(box[2] * w)), static_cast<int>(std::lround(box[3] * h)));
    cv::rectangle(image, p1, p2, box_colour, thickness, cv::LINE_AA);

    HContext confidence = NYXContext_getByKey(object, "confidence", &eh);
    if (!takeContextError(eh, ignored)) {
      const double c = NYXContext_getDouble(confidence, &eh);
      if (!takeContextError(eh, ignored)) {
        char label[32];
        std::snprintf(label, sizeof label, "%.2f", c);
        const double scale = std::max(0.4, std::min(w, h) / 800.0);
        const cv::Point at(p1.x, std::max(12, p1.y - thickness - 4));
        cv::putText(image, label, at, cv::FONT_HERSHEY_SIMPLEX, scale, box_colour, thickness, cv::LINE_AA);
      }
    }

    const bool has_points = NYXContext_contains(object, "keypoints", &eh);
    if (takeContextError(eh, ignored) || !has_points) continue;
    HContext points = NYXContext_getByKey(object, "keypoints", &eh);
    if (takeContextError(eh, ignored)) continue;
    const uint64_t n = NYXContext_getLength(points, &eh);
    if (takeContextError(eh, ignored)) continue;
    char** keys = NYXContext_getKeys(points, n, &eh);
    if (takeContextError(eh, ignored) || !keys) continue;
    for (uint64_t k = 0; k < n; ++k) {
      HContext point = NYXContext_getByKey(points, keys[k], &eh);
      if (takeContextError(eh, ignored)) continue;
      const bool has_proj = NYXContext_contains(point, "proj", &eh);
      if (takeContextError(eh, ignored) || !has_proj) continue;
      HContext proj = NYXContext_getByKey(point, "proj", &eh);
      std::vector<double> xy;
      if (takeContextError(eh, ignored) || !readNumbers(proj, xy) || xy.size() < 2) continue;
      const cv::Point at(static_cast<int>(std::lround(xy[0] * w)), static_cast<int>(std::lround(xy[1] * h)));
      cv::circle(image, at, thickness + 1, point_colour, cv::FILLED, cv::LINE_AA);
    }
    for (uint64_t k = 0; k < n; ++k) NYXContext_freePtr(keys[k]);
    NYXContext_freePtr(keys);
  }
}

// The picture of an image request Context: its `image` blob (rows, columns,
// red, green, blue), copied into a blue, green, red matrix for OpenCV.
bool requestPicture(HContext request, cv::Mat& picture, Failure& failure) {
  ErrorHandler* eh = nullptr;
  HContext image = NYXContext_getByKey(request, "image", &eh);
  if (takeContextError(eh, failure)) return false;
  HContext shape = NYXContext_getByKey(image, "shape", &eh);
  if (takeContextError(eh, failure)) return false;
  std::vector<int64_t> dims;
  const uint64_t n = NYXContext_getLength(shape, &eh);
  if (takeContextError(eh, failure)) return false;
  for (uint64_t i = 0; i < n && i < 4; ++i) {
    HContext item = NYXContext_getByIndex(shape, static_cast<int32_t>(i), &eh);
    if (takeContextError(eh, failure)) return false;
    dims.push_back(NYXContext_getLong(item, &eh));
    if (takeContextError(eh, failure)) return false;
  }
  if (dims.size() != 3 || dims[2] != 3 || dims[0] < 1 || dims[1] < 1 || dims[0] > INT32_MAX ||
      dims[1] > INT32_MAX) {
    failure.message = "the decoded image has no shape of rows, columns and 3 channels";
    return false;
  }
  HContext blob = NYXContext_getByKey(image, "blob", &eh);
  if (takeContextError(eh, failure)) return false;
  void* pixels = NYXContext_getDataPtr(blob, &eh);
  if (takeContextError(eh, failure)) return false;
  if (!pixels) {
    failure.message = "the decoded image has no pixels";
    return false;
  }
  cv::cvtColor(cv::Mat(static_cast<int>(dims[0]), static_cast<int>(dims[1]), CV_8UC3, pixels), picture,
               cv::COLOR_RGB2BGR);
  return true;
}

// Whether the library failed to make a request of the bytes because they
// are no image: no bytes, or bytes the image decoder makes no picture of.
// Told from the library's message, without decoding again (a second decode
// would print the decoder's own complaints twice): the library's own
// refusals (a DICOM file, an image beyond the pixel limit, a format whose
// size is not checked) carry their own code in the message ("error code:
// 0x...") and are reported as they are, as is memory running out; what is
// left is the decoder refusing the bytes.
bool decoderRefused(const std::vector<char>& bytes, const Failure& failure) {
  if (bytes.empty()) return true;
  const std::string& m = failure.message;
  for (const char* other : {"error code: 0x", "bad_alloc", "Insufficient memory"})
    if (m.find(other) != std::string::npos) return false;
  return true;
}

// The block of a modification that needs configuration keys this tool does
// not set.
std::string missingKeyHint(const std::string& detector) {
  if (detector != "cascade") return {};
  return "\nThe modification \"cascade\" needs the configuration key face_detectors (the list of face "
         "detector configurations it tries in turn), which lumivex_detect does not set: choose one "
         "detector with --detector (blf_front, blf_back, ...).";
}

// The whole job; returns false with `failure` filled on any failure.
bool run(const Options& options, Failure& failure) {
  std::vector<char> bytes;
  if (!lumivex_detect::readInputFile(options.image, bytes, failure.message)) return false;

  ErrorHandler* eh = nullptr;
  ContextHandle request;
  request.h = NYXContext_createFromEncodedImage(bytes.data(), static_cast<int32_t>(bytes.size()), &eh);
  if (takeContextError(eh, failure)) {
    // The library's code stays; the decoder's own words (an assertion
    // about an empty matrix) tell a user nothing.
    failure.message = options.image + ": " +
                      (decoderRefused(bytes, failure) ? "not an image that can be decoded" : failure.message);
    return false;
  }
  std::vector<char>().swap(bytes);
  // The pixels the detector looks at, for the result's size and the drawing.
  cv::Mat picture;
  if (!requestPicture(request.h, picture, failure)) return false;

  // The service, from the distribution's configuration directory: its data
  // root is that directory followed by "/../../", that is `data_root`.
  HApiException ex = nullptr;
  ServiceHandle service;
  const std::string conf_dir = options.data_root + "/conf/lumivex";
  // Without that directory the path "<conf_dir>/../../" reaches nothing, so
  // not even the models beside it would be found: say what is missing.
  struct stat conf_stat {};
  if (stat(conf_dir.c_str(), &conf_stat) != 0 || !S_ISDIR(conf_stat.st_mode)) {
    failure.message = "the data root " + options.data_root + " has no configuration directory conf/lumivex (" +
                      conf_dir + " is missing); a data root holds conf/lumivex and share/processing_block";
    return false;
  }
  const std::string library = libraryPath();
  service.h = LUMIVEX_OBJ(LumivexService_constructor2)(conf_dir.c_str(), 0,
                                                       library.empty() ? nullptr : library.c_str(), &ex);
  if (takeApiError(ex, failure)) return false;

  ContextHandle config;
  config.h = NYXContext_create(&eh);
  if (takeContextError(eh, failure)) return false;
  HContext unit_type = NYXContext_getOrInsertByKey(config.h, "unit_type", &eh);
  if (!takeContextError(eh, failure)) NYXContext_putStr(unit_type, "FACE_DETECTOR", &eh);
  if (takeContextError(eh, failure)) return false;
  HContext modification = NYXContext_getOrInsertByKey(config.h, "modification", &eh);
  if (!takeContextError(eh, failure)) NYXContext_putStr(modification, options.detector.c_str(), &eh);
  if (takeContextError(eh, failure)) return false;
  if (options.has_threshold) {
    HContext threshold = NYXContext_getOrInsertByKey(config.h, "confidence_threshold", &eh);
    if (!takeContextError(eh, failure)) NYXContext_putDouble(threshold, options.threshold, &eh);
    if (takeContextError(eh, failure)) return false;
  }

  BlockHandle block;
  block.h = LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service.h, config.h, &ex);
  if (takeApiError(ex, failure)) {
    if (failure.message.find("Can't find model file") != std::string::npos) {
      failure.message += "\nThe model is looked for in " + options.data_root +
                         "/share/processing_block/face_detector/" + options.detector +
                         "/. `make detect` (scripts/setup-deps.sh) prepares a demo distribution "
                         "with the blf_front and blf_back models in /var/cache/lumivex-deps/demo.";
    }
    failure.message += missingKeyHint(options.detector);
    return false;
  }

  NYXProcessingBlock_processContext(block.h, request.h, &eh);
  if (takeContextError(eh, failure)) return false;

  HContext objects = NYXContext_getByKey(request.h, "objects", &eh);
  if (takeContextError(eh, failure)) return false;
  LibraryString json;
  json.s = NYXContext_serializeToJson(objects, &eh);
  if (takeContextError(eh, failure)) return false;
  // The detected objects beside the size of the picture their fractions
  // refer to (keys in byte order, as the library writes them).
  const std::string result = "{\"image\":{\"exif_orientation\":\"applied to JPEG only\",\"height\":" +
                             std::to_string(picture.rows) + ",\"width\":" + std::to_string(picture.cols) +
                             "},\"objects\":" + json.s + "}";

  if (options.json_out.empty()) {
    std::printf("%s\n", result.c_str());
    std::fflush(stdout);
  } else {
    std::ofstream out(options.json_out, std::ios::binary | std::ios::trunc);
    out << result << '\n';
    out.close();
    if (!out) {
      failure.message = "cannot write " + options.json_out;
      return false;
    }
  }

  if (!options.draw_out.empty()) {
    drawObjects(picture, objects);
    bool written = false;
    try {
      written = cv::imwrite(options.draw_out, picture);
    } catch (const cv::Exception& e) {
      failure.message = "cannot write " + options.draw_out + ": " + e.what();
      return false;
    }
    if (!written) {
      failure.message = "cannot write " + options.draw_out;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing escapes: a failure the tool did not foresee still ends with its
  // message and exit 1.
  try {
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
      if (error.empty()) {
        std::fputs(kUsage, stdout);
        return 0;
      }
      std::fprintf(stderr, "lumivex_detect: %s\n%s", error.c_str(), kUsage);
      return kExitUsage;
    }
    Failure failure;
    if (!run(options, failure)) {
      if (failure.library) {
        std::fprintf(stderr, "lumivex_detect: error 0x%08x: %s\n", static_cast<unsigned>(failure.code),
                     failure.message.c_str());
      } else {
        std::fprintf(stderr, "lumivex_detect: %s\n", failure.message.c_str());
      }
      return kExitFailure;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumivex_detect: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "lumivex_detect: unexpected failure\n");
  }
  return kExitFailure;
}
