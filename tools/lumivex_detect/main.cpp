// lumivex_detect: finds faces in a photo with a face detector block.
//
// It uses only the library's public C interface, the way an application does:
//   1. the photo becomes an image request Context (NYXContext_createFromEncodedImage);
//   2. a service is made from the distribution's configuration directory
//      (<data root>/conf/lumivex) and builds a FACE_DETECTOR block from a
//      configuration Context;
//   3. the block runs on the request and writes `objects` into it;
//   4. `objects` is printed as the Context's JSON text, and optionally drawn
//      onto the photo (OpenCV).
//
// Usage: lumivex_detect IMAGE [--detector MOD] [--threshold T] [--json OUT.json]
//                             [--draw OUT.png] [--data-root DIR]

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lumivex/api_object.h"
#include "lumivex/lumivex_service.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"

namespace {

const char kUsage[] =
    "usage: lumivex_detect IMAGE [--detector MOD] [--threshold T] [--json OUT.json]\n"
    "                            [--draw OUT.png] [--data-root DIR]\n"
    "  IMAGE            a photo (PNG, JPEG, ...)\n"
    "  --detector MOD   FACE_DETECTOR modification (default blf_front; also blf_back, ...)\n"
    "  --threshold T    confidence threshold (default: the detector's own)\n"
    "  --json OUT.json  write the detected objects there instead of standard output\n"
    "  --draw OUT.png   write the photo with each face's box, confidence and keypoints\n"
    "  --data-root DIR  the distribution (holds conf/lumivex and share/processing_block);\n"
    "                   default: $LUMIVEX_DATA_ROOT, else the current directory\n";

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

// The failure of one library call: code and message, printed by main.
struct Failure {
  uint32_t code = 0;
  std::string message;
};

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
    options.data_root = (env && *env) ? env : ".";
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

bool readFile(const std::string& path, std::vector<char>& bytes, Failure& failure) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    failure.message = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    failure.message = "cannot read " + path;
    return false;
  }
  return true;
}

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

// The whole job; returns false with `failure` filled on any failure.
bool run(const Options& options, Failure& failure) {
  std::vector<char> bytes;
  if (!readFile(options.image, bytes, failure)) return false;
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    failure.message = options.image + " is too large";
    return false;
  }

  ErrorHandler* eh = nullptr;
  ContextHandle request;
  request.h = NYXContext_createFromEncodedImage(bytes.data(), static_cast<int32_t>(bytes.size()), &eh);
  if (takeContextError(eh, failure)) {
    failure.message = options.image + ": " + failure.message;
    return false;
  }

  // The service, from the distribution's configuration directory: its data
  // root is that directory followed by "/../../", that is `data_root`.
  HApiException ex = nullptr;
  ServiceHandle service;
  const std::string conf_dir = options.data_root + "/conf/lumivex";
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
    return false;
  }

  NYXProcessingBlock_processContext(block.h, request.h, &eh);
  if (takeContextError(eh, failure)) return false;

  HContext objects = NYXContext_getByKey(request.h, "objects", &eh);
  if (takeContextError(eh, failure)) return false;
  LibraryString json;
  json.s = NYXContext_serializeToJson(objects, &eh);
  if (takeContextError(eh, failure)) return false;

  if (options.json_out.empty()) {
    std::printf("%s\n", json.s);
    std::fflush(stdout);
  } else {
    std::ofstream out(options.json_out, std::ios::binary | std::ios::trunc);
    out << json.s << '\n';
    out.close();
    if (!out) {
      failure.message = "cannot write " + options.json_out;
      return false;
    }
  }

  if (!options.draw_out.empty()) {
    cv::Mat picture = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()),
                                   cv::IMREAD_COLOR);
    if (picture.empty()) {
      failure.message = "cannot decode " + options.image + " for drawing";
      return false;
    }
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
    if (failure.code != 0) {
      std::fprintf(stderr, "lumivex_detect: error 0x%08x: %s\n", static_cast<unsigned>(failure.code),
                   failure.message.c_str());
    } else {
      std::fprintf(stderr, "lumivex_detect: %s\n", failure.message.c_str());
    }
    return kExitFailure;
  }
  return 0;
}
