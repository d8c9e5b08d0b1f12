#pragma once
// The pieces of a k-nearest search: work ranges per worker thread, the
// float32 and int4 distances, the distance scan and re-rank over row pointers,
// candidate selection and the mapping of results through the ROC curve.
//
// Distances: float32 is the squared Euclidean distance, one fused
// multiply-add per feature in feature order; int4 is the exact integer sum of
// squared nibble differences. Every kernel has a portable form and vector
// forms (SSSE3, AVX2 and AVX-512 on x86-64, NEON on aarch64) that give the
// same bits; int4 kernels exist per row width (16, 24, 32, 256 and 512 bytes)
// besides a general one. A scan visits its range as four parts at once (rows
// taken in turns), which changes no distance.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "recognition/roc_curve.hpp"

namespace zorb {
namespace lumivex {

using DistancePair = std::pair<float, unsigned int>;
using WorkRange = std::pair<std::size_t, std::size_t>;

struct SearchResultPtrs {
  std::int64_t* indices = nullptr;
  float* distances = nullptr;
  float* far_rates = nullptr;
  float* frr_rates = nullptr;
  float* scores = nullptr;  // may be null
};

void splitWorkRanges(std::size_t work_count, std::size_t n, std::vector<WorkRange>& ranges);
// Range i of splitWorkRanges(work_count, n) (n > 0, i < n).
WorkRange workRange(std::size_t work_count, std::size_t n, std::size_t i);

float squaredDistanceFloat32(const float* a, const float* b, std::size_t features);
float squaredDistanceInt4(const unsigned char* a, const unsigned char* b, std::size_t bytes);

// Which implementation the kernels run. The default is the fastest one the
// processor runs; tests select each available path and compare it with the
// portable one. The SSSE3 path has int4 kernels only (its float32 distances
// are the portable ones: a fused multiply-add needs FMA). The AVX-512 path
// (AVX-512 F, BW and VNNI besides AVX2 and FMA) has its own float32 kernel and
// int4 kernels for rows of 256 and 512 bytes; other widths take the AVX2 ones.
enum class DistanceKernelPath { Portable, Ssse3, Avx2, Neon, Avx512 };
// Whether this build and processor can run the path.
bool distanceKernelPathAvailable(DistanceKernelPath path);
// The fastest available path.
DistanceKernelPath bestDistanceKernelPath();
// Selects the path for the whole process; returns false and changes nothing
// when the path is not available.
bool setDistanceKernelPath(DistanceKernelPath path);
DistanceKernelPath distanceKernelPath();
const char* distanceKernelPathName(DistanceKernelPath path);

// pairs[q * row_length + i] = (distance(queries[q], rows[i]), i) for i in [begin, end).
void scanDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                   const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                   std::size_t end);
void scanDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                   const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                   std::size_t begin, std::size_t end);
// The scan and selectCandidatesInSlice(keep, ...) in one: for every query,
// the first min(keep, end - begin) slots of [begin, end) of its row receive
// the smallest pairs of that range (in no particular order); the range's
// other slots hold nothing of use. Only the pairs that may be among the
// smallest are written. With `pass_over` (one byte per entry), an entry
// whose byte is not zero is given an infinite distance: it ranks after
// every other one.
void scanNearest(std::size_t features, std::size_t row_length, std::size_t queries_count,
                 const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                 std::size_t end, std::size_t keep, const std::uint8_t* pass_over = nullptr);
void scanNearest(std::size_t features, std::size_t row_length, std::size_t queries_count,
                 const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                 std::size_t begin, std::size_t end, std::size_t keep, const std::uint8_t* pass_over = nullptr);
// Gives the pairs of slots [begin, end) of every row whose entry's byte in
// `pass_over` is not zero an infinite distance. passOverEntries does so for
// rows still in entry order (slot i holds entry i), reading each byte once
// for all queries; passOverSlots for slots holding any entries.
void passOverEntries(const std::uint8_t* pass_over, std::size_t row_length, std::size_t queries_count,
                     DistancePair* pairs, std::size_t begin, std::size_t end);
void passOverSlots(const std::uint8_t* pass_over, std::size_t row_length, std::size_t queries_count,
                   DistancePair* pairs, std::size_t begin, std::size_t end);
// Whether a full scan for k results over `entries` entries cut into `slices`
// slices keeps only each slice's nearest pairs (scanNearest, then
// mergeCandidateSlices): when k is at most a sixteenth of a slice.
bool scanKeepsNearest(std::uint64_t k, std::size_t entries, std::size_t slices);
// Recomputes the distance of slots [begin, end) of every row with the given rows.
void rerankDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                     const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                     std::size_t end);
void rerankDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                     const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                     std::size_t begin, std::size_t end);

// Moves the m smallest pairs (by distance, then entry number) of [first,
// first + n) to its front, in no particular order; the others follow.
void selectSmallest(DistancePair* first, std::size_t n, std::size_t m);

// Selection split by queries: the first candidates_count slots of every row in
// [query_begin, query_end) receive the row's candidates_count smallest pairs.
void selectCandidates(std::size_t candidates_count, std::size_t row_length, std::size_t query_begin,
                      std::size_t query_end, DistancePair* pairs);

// Selection split by entries, for searches with fewer queries than threads.
// Slice step: for every query, the slots [begin, end) of its row keep their
// min(candidates_count, end - begin) smallest pairs at the front of the slice.
// Merge step: with the row cut into `slices` slices as splitWorkRanges cuts
// it, the pairs kept by every slice are gathered at the front of the row and
// the candidates_count smallest of them selected; the rows of the queries in
// [query_begin, query_end) then hold what selectCandidates gives.
void selectCandidatesInSlice(std::size_t candidates_count, std::size_t row_length, std::size_t queries_count,
                             DistancePair* pairs, std::size_t begin, std::size_t end);
void mergeCandidateSlices(std::size_t candidates_count, std::size_t row_length, std::size_t slices,
                          std::size_t query_begin, std::size_t query_end, DistancePair* pairs);

void mapSearchResults(std::size_t row_length, std::size_t candidates_count, std::int64_t k, DistancePair* pairs,
                      const util::ROCCurve& roc, const SearchResultPtrs& results, std::size_t query_begin,
                      std::size_t query_end);

}  // namespace lumivex
}  // namespace zorb
