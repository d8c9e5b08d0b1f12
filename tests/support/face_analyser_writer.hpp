#pragma once
// Files of the CNN face analysers (age, gender, emotions) over constant-output
// networks, as the version-one estimators read them.
#include <cstdint>
#include <string>
#include <vector>

#include "support/network_file_writer.hpp"

namespace lumivex_test {
namespace analysers {

constexpr std::uint32_t kGender = 0x7ce4e3be, kAge = 0x61f35a86;

// The crop of an analyser: its size and where the eyes land in it.
struct Geometry {
  int width = 32, height = 32;
  float lx = 10, ly = 12, rx = 22, ry = 12;
};

// The geometry record of an analyser file.
std::string geometry(const Geometry& g);

// An age or gender analyser file (labels given so tests can break them);
// `threshold` is the gender decision threshold.
std::string analyserFile(std::uint32_t kind, const std::vector<float>& outputs, float threshold = 0.5f,
                         Geometry g = Geometry(), netfile::Shape net_input = {1, 32, 32});

// An emotions analyser file whose network answers the logits.
std::string emotionFile(const std::vector<float>& logits, Geometry g = Geometry());

}  // namespace analysers
}  // namespace lumivex_test
