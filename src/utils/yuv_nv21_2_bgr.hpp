#pragma once
// NV21 / NV12 to BGR(A) conversion, at full size over any window or at half
// size over the whole frame, in one pass.
//
// Kinds: 1 floating-point reference, 2 plain 20-bit fixed point (NV21 whole
// frame), 3 vectorised 5-bit fixed point with 20-bit fixed-point edge columns.
// The vector arithmetic has a NEON path (aarch64), SSSE3 and AVX2 paths (x86-64,
// the wider one chosen at run time when the processor has it) and a portable
// twin; every path gives the same bytes.
#include <opencv2/core.hpp>
#include <vector>

namespace zorb {
namespace lumivex {
namespace yuv_nv21_2_bgr {

enum ConversionKind { CONVERSION_GENERIC = 1, CONVERSION_PLAIN = 2, CONVERSION_SIMD = 3 };

void convert_yuv_nv21_2_bgr(bool nv12_flag, int kind, const unsigned char* data, int source_rows,
                            int source_cols, cv::Rect source_crop, int result_rows, int result_cols,
                            cv::Mat& result, bool with_alpha);

void convertGeneric(bool nv12_flag, const unsigned char* data, int source_rows, int source_cols,
                    cv::Rect source_crop, int result_rows, int result_cols, cv::Mat& result);
void convertPlain(int source_rows, int source_cols, const unsigned char* data, cv::Mat& result);
void convertSimdCrop(bool nv12_flag, int source_rows, int source_cols, const unsigned char* data,
                     cv::Rect crop, cv::Mat& result, bool with_alpha);
void convertSimdHalf(bool nv12_flag, bool with_alpha, int source_rows, int source_cols,
                     const unsigned char* data, cv::Mat& result);

// Which implementation runs the vector columns.
enum class VectorPath { Portable, Ssse3, Avx2, Neon };

// The path the production kernels use on this build and processor.
VectorPath activeVectorPath();
// Every path this build and processor run, the portable one first.
std::vector<VectorPath> availableVectorPaths();
const char* vectorPathName(VectorPath path);

namespace detail {
// The production kernels with an explicit vector path (tests compare paths).
void convertSimdCropWith(VectorPath path, bool nv12_flag, int source_rows, int source_cols,
                         const unsigned char* data, cv::Rect crop, cv::Mat& result, bool with_alpha);
void convertSimdHalfWith(VectorPath path, bool nv12_flag, bool with_alpha, int source_rows,
                         int source_cols, const unsigned char* data, cv::Mat& result);
// Whether this build and processor run `path` (a path that does not run falls
// back to the portable twin).
bool isAvailable(VectorPath path);
}  // namespace detail

}  // namespace yuv_nv21_2_bgr
}  // namespace lumivex
}  // namespace zorb
