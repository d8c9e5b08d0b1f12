/*
 * Holds the per-method part table, one row per entry of kRecognitionMethods in the same order, and
 * finds a method's row from its table entry. Each row gives the runner kind, the crop set, the
 * part files of the large and small heads, and a key index per part file, with -1 for a plain
 * file. For example, method6v7 is crop-by-FDA on set F1 with heads in part files 2 and 3. Its
 * fitter in part 0 is plain, parts 1 to 3 use keys 3, 4 and 5, and partCount() gives 4. Rows match
 * methods only by position, so both tables must keep one order.
 */
#include "recognition/method_parts.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

// clang-format off
const MethodParts kMethodParts[kRecognitionMethodsCount] = {
    {RunnerKind::CropByEyes, CropSet::E1, -1, -1, {-1, -1, -1, -1, -1, -1, -1}},  // method6
    {RunnerKind::CropByEyes, CropSet::E1, -1, -1, {-1, -1, -1, -1, -1, -1, -1}},  // method6.2
    {RunnerKind::CropByEyes, CropSet::E2, -1, -1, {-1, -1, -1, -1, -1, -1, -1}},  // method6.3
    {RunnerKind::CropByEyes, CropSet::E1, -1, -1, {-1, -1, -1, -1, -1, -1, -1}},  // method6.4
    {RunnerKind::CropByEyes, CropSet::E1, 1, 2, {-1, -1, -1, -1, -1, -1, -1}},  // method6v5
    {RunnerKind::CropByEyes, CropSet::E1, 1, 2, {0, 1, 2, -1, -1, -1, -1}},  // method6v6
    {RunnerKind::CropByFda, CropSet::F1, 2, 3, {-1, 3, 4, 5, -1, -1, -1}},  // method6v7
    {RunnerKind::SixPartList, CropSet::T6, 5, -1, {-1, -1, -1, -1, -1, -1, -1}},  // method7
    {RunnerKind::SixPartList, CropSet::T6, 5, -1, {-1, -1, -1, -1, -1, -1, -1}},  // method7v2
    {RunnerKind::SixPartList, CropSet::T6, 5, 6, {-1, -1, -1, -1, -1, -1, -1}},  // method7v3
    {RunnerKind::SixPartList, CropSet::T6, 5, 6, {6, 7, 8, 9, 10, 11, 12}},  // method7v6
    {RunnerKind::CropByFda, CropSet::F1, 2, 3, {-1, 13, 14, 15, -1, -1, -1}},  // method7v7
    {RunnerKind::CropByEyes, CropSet::E1, 1, 2, {16, 17, 18, -1, -1, -1, -1}},  // method8v6
    {RunnerKind::CropByFda, CropSet::F1, 2, 3, {-1, 19, 20, 21, -1, -1, -1}},  // method8v7
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 22, 23, 24, -1, -1, -1}},  // method9v30
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 25, 26, 27, -1, -1, -1}},  // method9v300
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 28, 29, 30, -1, -1, -1}},  // method9v1000
    {RunnerKind::CropByFda, CropSet::F3, 2, 3, {-1, 31, 32, 33, -1, -1, -1}},  // method9v30mask
    {RunnerKind::CropByFda, CropSet::F3, 2, 3, {-1, 34, 35, 36, -1, -1, -1}},  // method9v300mask
    {RunnerKind::CropByFda, CropSet::F3, 2, 3, {-1, 37, 38, 39, -1, -1, -1}},  // method9v1000mask
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 40, 41, 42, -1, -1, -1}},  // method10v30
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 43, 44, 45, -1, -1, -1}},  // method10v100
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 46, 47, 48, -1, -1, -1}},  // method10v1000
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 49, 50, 51, -1, -1, -1}},  // method11v1000
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 52, 53, 54, -1, -1, -1}},  // method12v30
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 55, 56, 57, -1, -1, -1}},  // method12v50
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 58, 59, 60, -1, -1, -1}},  // method12v100
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 61, 62, 63, -1, -1, -1}},  // method12v1000
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 64, 65, 66, -1, -1, -1}},  // method12v30m
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 67, 68, 69, -1, -1, -1}},  // method12v50m
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 70, 71, 72, -1, -1, -1}},  // method12v100m
    {RunnerKind::CropByFda, CropSet::F2, 2, 3, {-1, 73, 74, 75, -1, -1, -1}},  // method12v1000m
};
// clang-format on

int methodIndex(const RecognitionMethodInfo* method) {
  // A null method gets -1, the same as an unknown one.
  if (method == nullptr) return -1;
  // The match is by address, so only a pointer into kRecognitionMethods itself is found; a copy of
  // an entry, even with equal contents, gives -1.
  for (std::size_t i = 0; i < kRecognitionMethodsCount; ++i)
    if (&kRecognitionMethods[i] == method) return static_cast<int>(i);
  // Callers must check for -1 before indexing kMethodParts.
  return -1;
}

}  // namespace cnnrimpl
}  // namespace lumivex
}  // namespace zorb
