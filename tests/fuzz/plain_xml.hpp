#pragma once
// The XML texts the ini fuzz targets feed to OpenCV's persistence reader: only
// those outside the reader's known faults (see ini_fuzz.cpp). plainXml is true
// for a text starting with '<', with no prolog or exactly
// `<?xml version="1.0"?>` (optionally with an encoding of "UTF-8"), no
// processing instruction after it, and only plain `<name>` / `</name>` tags
// (letters, digits, '_', '-', '.', ':') and closed comments.
#include <cctype>
#include <cstddef>
#include <string>

namespace lumivex_fuzz {

inline bool plainTagsOnly(const std::string& text, std::size_t from) {
  for (std::size_t at = text.find('<', from); at != std::string::npos; at = text.find('<', at + 1)) {
    if (text.compare(at, 4, "<!--") == 0) {
      const std::size_t end = text.find("-->", at + 4);
      if (end == std::string::npos) return false;
      at = end + 2;
      continue;
    }
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '/') ++i;
    const std::size_t name = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                               text[i] == '-' || text[i] == '.' || text[i] == ':'))
      ++i;
    if (i == name || i >= text.size() || text[i] != '>') return false;
    at = i;
  }
  return true;
}

inline bool plainXml(const std::string& text) {
  if (text.empty() || text[0] != '<') return false;
  const std::size_t body = text.find("?>");
  if (!plainTagsOnly(text, text.compare(0, 2, "<?") == 0 && body != std::string::npos ? body + 2 : 0)) return false;
  if (text.compare(0, 5, "<?xml") != 0) return text.find("<?") == std::string::npos;
  for (const std::string prolog : {"<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"}) {
    if (text.compare(0, prolog.size(), prolog) == 0) return text.find("<?", prolog.size()) == std::string::npos;
  }
  return false;
}

}  // namespace lumivex_fuzz
