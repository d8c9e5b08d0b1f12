// Ini files as the library opens them: the text is written to a file whose
// format OpenCV's reader detects from its first bytes (XML or YAML, the two
// forms the distribution's and the tests' ini files take), then handed to
// one of the library's configuration readers, picked by the first byte: the
// estimator factories (quality, face quality, age-gender, emotions, depth,
// infrared and 2D liveness, face attributes), the capturer factory, the
// recognizer factory and the video worker (two numeric overrides each where
// the reader takes them). The readers find no model files beside the input,
// so a creation stops at its first model; what runs is the reading of the
// configuration up to there.
//
// Inputs of the known OpenCV 4.6 parser faults are left out, since the
// parser is a dependency and ini files are trusted input (README, Fuzzing):
//   1. XML texts: the faults listed in ini_fuzz.cpp (prologs other than the
//      two plain ones, processing instructions, tags other than plain ones,
//      comments left open);
//   2. YAML texts: only the plain block form is fed (see plainYaml): the YAML
//      reader hangs or reads past the text on some short texts outside it;
//   3. JSON texts (starting with '{'): the JSON reader hangs on some short
//      texts, and no ini file of the library is JSON.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.hpp"
#include "plain_xml.hpp"
#include "service/lumivex_service.hpp"

namespace {

using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;

bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A plain scalar: letters, digits and `_-.+/:` and inner blanks, or a
// double-quoted text of printable characters without `"` or `\`.
bool plainScalar(const std::string& v) {
  if (v.empty()) return true;
  if (v.front() == '"') {
    if (v.size() < 2 || v.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < v.size(); ++i)
      if (!std::isprint(static_cast<unsigned char>(v[i])) || v[i] == '"' || v[i] == '\\') return false;
    return true;
  }
  if (v.front() == ' ' || v.back() == ' ') return false;
  for (char c : v)
    if (!nameChar(c) && c != '+' && c != '/' && c != ' ') return false;
  return true;
}

// A flow sequence of plain scalars: `[a, b, c]`.
bool flowSequence(const std::string& v) {
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return false;
  std::size_t from = 1;
  while (from < v.size() - 1) {
    std::size_t to = v.find(',', from);
    if (to == std::string::npos || to > v.size() - 1) to = v.size() - 1;
    std::string item = v.substr(from, to - from);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty() || item.front() == '"' || !plainScalar(item)) return false;
    from = to + 1;
  }
  return true;
}

// The plain block form of the tests' and the distribution's YAML ini files:
// a first line `%YAML:1.0`, an optional `---`, then lines `key: value` or
// `key:` (a nested map below, indented by blanks) or `- value` items, each
// value a plain scalar or a flow sequence; `#` comments on lines of their
// own; blank lines.
bool plainYaml(const std::string& text) {
  if (text.compare(0, 10, "%YAML:1.0\n") != 0) return false;
  std::size_t at = 10;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first && line == "---") {
      first = false;
      continue;
    }
    first = false;
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) continue;
    if (line[i] == '#') {
      for (char c : line)
        if (!std::isprint(static_cast<unsigned char>(c))) return false;
      continue;
    }
    std::string value;
    if (line[i] == '-') {
      if (i + 1 >= line.size() || line[i + 1] != ' ') return false;
      value = line.substr(i + 2);
    } else {
      const std::size_t key = i;
      while (i < line.size() && nameChar(line[i])) ++i;
      if (i == key || i >= line.size() || line[i] != ':') return false;
      ++i;
      if (i == line.size()) continue;
      if (line[i] != ' ') return false;
      value = line.substr(i + 1);
    }
    if (!(value.empty() ? false : value.front() == '[' ? flowSequence(value) : plainScalar(value))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find('\0') != std::string::npos || !(lumivex_fuzz::plainXml(text) || plainYaml(text))) return 0;
  static zorb::lumivex::LumivexService* service = [] {
    apiException* e = nullptr;
    zorb::lumivex::LumivexService* s = zorb::lumivex::createLumivexService("/tmp/", nullptr, 0x3a41b0f0, &e);
    delete e;
    return s;
  }();
  if (service == nullptr) return 0;
  const std::string& path = lumivex_fuzz::inputFile(data + 1, size - 1);
  const char* ini = path.c_str();
  const char* keys[] = {"min_face_size", "score_threshold"};
  const double values[] = {35, 0.25};
  const zorb::lumivex::ConfigOverrides overrides{2, keys, values};
  apiException* e = nullptr;
  apiObject* made = nullptr;
  switch (data[0] % 11) {
    case 0: made = service->createQualityEstimator(ini, &e); break;
    case 1: made = service->createFaceQualityEstimator(ini, &e); break;
    case 2: made = service->createAgeGenderEstimator(ini, &e); break;
    case 3: made = service->createEmotionsEstimator(ini, &e); break;
    case 4: made = service->createCapturer(ini, overrides, &e); break;
    case 5: made = service->createRecognizer(ini, overrides, 0, &e); break;
    case 6: made = service->createDepthLivenessEstimator(ini, overrides, &e); break;
    case 7: made = service->createIRLivenessEstimator(ini, overrides, &e); break;
    case 8: made = service->createLiveness2DEstimator(ini, overrides, &e); break;
    case 9: made = service->createFaceAttributesEstimator(ini, overrides, &e); break;
    default: {
      zorb::lumivex::VideoWorkerArgs args{};
      args.video_worker_ini_file = ini;
      args.recognizer_ini_file = ini;
      args.video_worker_overrides = overrides;
      args.streams_count = 1;
      made = service->createVideoWorker(args, &e);
    }
  }
  delete made;
  delete e;
  return 0;
}
