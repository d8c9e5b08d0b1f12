#pragma once
// The pieces of a k-nearest search: work ranges per worker thread, the
// float32 and int4 distances, the distance scan and re-rank over row pointers,
// candidate selection and the mapping of results through the ROC curve.
//
// Distances: float32 is the squared Euclidean distance, one fused
// multiply-add per feature in feature order; int4 is the exact integer sum of
// squared nibble differences. The vector kernels work across index entries
// and give the same bits as the scalar ones.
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

float squaredDistanceFloat32(const float* a, const float* b, std::size_t features);
float squaredDistanceInt4(const unsigned char* a, const unsigned char* b, std::size_t bytes);

// Which implementation the kernels run (tests compare them).
enum class DistanceKernelPath { Portable, Vector };
void setDistanceKernelPath(DistanceKernelPath path);
const char* distanceKernelPathName();

// pairs[q * row_length + i] = (distance(queries[q], rows[i]), i) for i in [begin, end).
void scanDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                   const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                   std::size_t end);
void scanDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                   const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                   std::size_t begin, std::size_t end);
// Recomputes the distance of slots [begin, end) of every row with the given rows.
void rerankDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                     const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                     std::size_t end);
void rerankDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                     const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                     std::size_t begin, std::size_t end);

void selectCandidates(std::size_t candidates_count, std::size_t row_length, std::size_t query_begin,
                      std::size_t query_end, DistancePair* pairs);

void mapSearchResults(std::size_t row_length, std::size_t candidates_count, std::int64_t k, DistancePair* pairs,
                      const util::ROCCurve& roc, const SearchResultPtrs& results, std::size_t query_begin,
                      std::size_t query_end);

}  // namespace lumivex
}  // namespace zorb
