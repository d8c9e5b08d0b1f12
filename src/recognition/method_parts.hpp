#pragma once
// What each recognition method is made of, in method-table order: the kind of
// its main part list, its crop parameter set, which part files its heads come
// from, and the key index of every enciphered part (-1 for a part stored in
// plain). Part numbers index the part file list part0, part1, ...
//
// Kinds: one crop-by-eyes part (crop E1 or E2, part 0); the six-part
// crop-by-eyes list (T6: parts 0 to 4, part 2 twice, the second mirrored);
// one crop-by-FDA part (F1, F2 or F3: the FDA fitter in part 0, the crop
// network in part 1).

#include <cstddef>
#include <cstdint>

#include "data/method_table.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

enum class RunnerKind : std::uint8_t { CropByEyes, SixPartList, CropByFda };

enum class CropSet : std::uint8_t { E1, E2, T6, F1, F2, F3 };

constexpr std::size_t kMaxMethodParts = 7;

struct MethodParts {
  RunnerKind runner;
  CropSet crop;
  std::int8_t head_part;        // first head (large features), -1 for none
  std::int8_t small_head_part;  // second head (small features), -1 for none
  // Key index of each part file, -1 for plain (and for the FDA fitter).
  std::int8_t key_index[kMaxMethodParts];

  // Part files the method reads: the highest part index it names, plus one.
  int partCount() const {
    int n = runner == RunnerKind::SixPartList ? 5 : runner == RunnerKind::CropByFda ? 2 : 1;
    if (head_part >= n) n = head_part + 1;
    if (small_head_part >= n) n = small_head_part + 1;
    return n;
  }
};

// Row i describes kRecognitionMethods[i].
extern const MethodParts kMethodParts[kRecognitionMethodsCount];

// The method-table index of a method, or -1.
int methodIndex(const RecognitionMethodInfo* method);

}  // namespace cnnrimpl
}  // namespace lumivex
}  // namespace zorb
