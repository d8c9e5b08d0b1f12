#pragma once
// The script of the stand-in library (tests/support/standin): its path and
// the functions that set what its exports answer.
#include <cstdint>
#include <string>

namespace lumivex_test {

struct StandinControl {
  // Opens the stand-in (full, or the one without NYXContext_erase).
  explicit StandinControl(bool without_erase = false);
  ~StandinControl();
  StandinControl(const StandinControl&) = delete;
  StandinControl& operator=(const StandinControl&) = delete;

  std::string path;
  void* handle = nullptr;

  void (*reset)();
  void (*setVersion)(const char*);
  void (*setFaces)(int, const std::int32_t*);
  void (*setVerdict)(std::int32_t, float);
  // The call after `after` passing calls of the export fails.
  void (*fail)(const char* export_name, int after, std::uint32_t code, const char* message);
  int (*liveObjects)();
  const char* (*confDir)();
  const char* (*configPath)();
  std::int32_t (*overrideCount)();
  const char* (*overrideKey)();
  double (*overrideValue)();
  std::int32_t (*format)();
};

}  // namespace lumivex_test
