#pragma once
// The recognition methods: one table from which every per-method type and the
// run-time method list are generated, so that the library and stencil_forge
// cannot disagree on labels, sizes or scales.
//
// LUMIVEX_RECOGNITION_METHODS(X) calls X once per method with
//   X(ident, impl_name, tool_name, T, FEATURE_SIZE, FEATURE_SCALE,
//     SMALL_FEATURE_SIZE, SMALL_FEATURE_SCALE, BEGIN_LABEL, END_LABEL, NAME)
// where
//   ident       C++ identifier of the method (alias in zorb::lumivex::methods)
//   impl_name   value of the recognizer configuration key recognizer_impl_name
//   tool_name   the short name stencil_forge accepts
//   T           element type tag (template_types.hpp)
//   FEATURE_SIZE / SMALL_FEATURE_SIZE    large / small feature counts (0 = none)
//   FEATURE_SCALE / SMALL_FEATURE_SCALE  int4 quantisation scales (1 for float32)
//   BEGIN_LABEL / END_LABEL              labels that open and close a record;
//                                        END_LABEL is the method's identity
//   NAME        display-name constant in zorb::lumivex::cnnrimpl::STRS
//
// LUMIVEX_RECOGNITION_METHOD_NAMES(X) calls X(constant, text) once per
// display-name constant (several methods share one).

#include <cstddef>
#include <cstdint>
#include <string>

#include "data/template_types.hpp"

#define LUMIVEX_RECOGNITION_METHOD_NAMES(X)   \
  X(METHOD6v1_NAME, "Method_6")               \
  X(METHOD6v2_NAME, "Method_6.2")             \
  X(METHOD6v3_NAME, "Method_6.3")             \
  X(METHOD6v4_NAME, "Method_6.4")             \
  X(METHOD6v5_NAME, "Method_6.5")             \
  X(METHOD6v6_NAME, "Method_6.6")             \
  X(METHOD6v7_NAME, "Method_6.7")             \
  X(METHOD7v1_NAME, "Method_7")               \
  X(METHOD7v2_NAME, "Method_7.2")             \
  X(METHOD7v3_NAME, "Method_7.3")             \
  X(METHOD7v6_NAME, "Method_7.6")             \
  X(METHOD7v7_NAME, "Method_7.7")             \
  X(METHOD8v6_NAME, "Method_8.6")             \
  X(METHOD8v7_NAME, "Method_8.7")             \
  X(METHOD9v30_NAME, "Method_9.30")           \
  X(METHOD9v300_NAME, "Method_9.300")         \
  X(METHOD9v1000_NAME, "Method_9.1000")       \
  X(METHOD9v30MASK_NAME, "Method_9.30mask")   \
  X(METHOD9v300MASK_NAME, "Method_9.300mask") \
  X(METHOD9v1000MASK_NAME, "Method_9.1000mask") \
  X(METHOD10v30_NAME, "Method_10.30")         \
  X(METHOD10v100_NAME, "Method_10.100")       \
  X(METHOD10v1000_NAME, "Method_10.1000")     \
  X(METHOD11v1000_NAME, "Method_11.1000")     \
  X(METHOD12v30_NAME, "Method_12.30")         \
  X(METHOD12v50_NAME, "Method_12.50")         \
  X(METHOD12v100_NAME, "Method_12.100")       \
  X(METHOD12v1000_NAME, "Method_12.1000")

// clang-format off
#define LUMIVEX_RECOGNITION_METHODS(X) \
  X(method6,          "method6",          "6",          float32_template_type, 128,  1,   0,  1,  0x01578e81u, 0x7a654908u, METHOD6v1_NAME) \
  X(method6_2,        "method6.2",        "6v2",        float32_template_type, 128,  1,   0,  1,  0x9d59e93au, 0xa05740cdu, METHOD6v2_NAME) \
  X(method6_3,        "method6.3",        "6v3",        float32_template_type, 128,  1,   0,  1,  0xb31aa2f6u, 0x71a6a82eu, METHOD6v3_NAME) \
  X(method6_4,        "method6.4",        "6v4",        float32_template_type, 128,  1,   0,  1,  0xaccf47acu, 0xdb98ad47u, METHOD6v4_NAME) \
  X(method6v5,        "method6v5",        "6v5",        float32_template_type, 1024, 1,   32, 1,  0x1610d82bu, 0xf9f94b05u, METHOD6v5_NAME) \
  X(method6v6,        "method6v6",        "6v6",        int4_template_type,    1024, 88,  32, 20, 0xcc63cd5du, 0xb05544b8u, METHOD6v6_NAME) \
  X(method6v7,        "method6v7",        "6v7",        int4_template_type,    1024, 92,  32, 20, 0x938bb467u, 0x5ddf4f96u, METHOD6v7_NAME) \
  X(method7,          "method7",          "7",          float32_template_type, 128,  1,   0,  1,  0x02dceb43u, 0xfd894573u, METHOD7v1_NAME) \
  X(method7v2,        "method7v2",        "7v2",        float32_template_type, 128,  1,   0,  1,  0x10ebf3bbu, 0x07034f07u, METHOD7v2_NAME) \
  X(method7v3,        "method7v3",        "7v3",        float32_template_type, 1024, 1,   32, 1,  0xa91efa51u, 0x0f8b637bu, METHOD7v3_NAME) \
  X(method7v6,        "method7v6",        "7v6",        int4_template_type,    1024, 88,  32, 20, 0x6d204977u, 0xd2574e79u, METHOD7v6_NAME) \
  X(method7v7,        "method7v7",        "7v7",        int4_template_type,    1024, 99,  32, 20, 0x3a074558u, 0xbe2738dau, METHOD7v7_NAME) \
  X(method8v6,        "method8v6",        "8v6",        int4_template_type,    1024, 94,  32, 20, 0x45a542f8u, 0xa76f4fbeu, METHOD8v6_NAME) \
  X(method8v7,        "method8v7",        "8v7",        int4_template_type,    1024, 100, 32, 20, 0xaea8dc21u, 0xf268deedu, METHOD8v7_NAME) \
  X(method9v30,       "method9v30",       "9v30",       int4_template_type,    512,  89,  32, 19, 0x192bedc7u, 0x39ee4e4bu, METHOD9v30_NAME) \
  X(method9v300,      "method9v300",      "9v300",      int4_template_type,    512,  79,  32, 24, 0xb579dcacu, 0x8c52d179u, METHOD9v300_NAME) \
  X(method9v1000,     "method9v1000",     "9v1000",     int4_template_type,    512,  100, 32, 20, 0xb1af0a13u, 0xd83a469fu, METHOD9v1000_NAME) \
  X(method9v30mask,   "method9v30mask",   "9v30mask",   int4_template_type,    512,  70,  32, 19, 0x9ecd3ea8u, 0x062b5750u, METHOD9v30MASK_NAME) \
  X(method9v300mask,  "method9v300mask",  "9v300mask",  int4_template_type,    512,  68,  32, 21, 0x5a67924fu, 0xd29b1731u, METHOD9v300MASK_NAME) \
  X(method9v1000mask, "method9v1000mask", "9v1000mask", int4_template_type,    512,  76,  32, 18, 0x346891ecu, 0x537f2f05u, METHOD9v1000MASK_NAME) \
  X(method10v30,      "method10v30",      "10v30",      int4_template_type,    512,  89,  32, 19, 0x9ecd3ea7u, 0x062b574fu, METHOD10v30_NAME) \
  X(method10v100,     "method10v100",     "10v100",     int4_template_type,    512,  81,  32, 20, 0x5a67924eu, 0xd29b1730u, METHOD10v100_NAME) \
  X(method10v1000,    "method10v1000",    "10v1000",    int4_template_type,    512,  83,  32, 18, 0x346891ebu, 0x537f2f04u, METHOD10v1000_NAME) \
  X(method11v1000,    "method11v1000",    "11v1000",    int4_template_type,    512,  113, 64, 24, 0x75f9889au, 0xf8a419d3u, METHOD11v1000_NAME) \
  X(method12v30,      "method12v30",      "12v30",      int4_template_type,    512,  84,  32, 13, 0xac188a67u, 0xdcdc2d95u, METHOD12v30_NAME) \
  X(method12v50,      "method12v50",      "12v50",      int4_template_type,    512,  120, 48, 27, 0xdfad2449u, 0x0419295au, METHOD12v50_NAME) \
  X(method12v100,     "method12v100",     "12v100",     int4_template_type,    512,  88,  32, 30, 0x2a7ef13eu, 0x2f1aba12u, METHOD12v100_NAME) \
  X(method12v1000,    "method12v1000",    "12v1000",    int4_template_type,    512,  88,  64, 10, 0xd96937aau, 0x93c9d41bu, METHOD12v1000_NAME) \
  X(method12v30m,     "method12v30m",     "12v30m",     int4_template_type,    512,  84,  32, 13, 0x343c0a38u, 0x6f2ff8a1u, METHOD12v30_NAME) \
  X(method12v50m,     "method12v50m",     "12v50m",     int4_template_type,    512,  120, 48, 27, 0xb08ab08au, 0x48e9090eu, METHOD12v50_NAME) \
  X(method12v100m,    "method12v100m",    "12v100m",    int4_template_type,    512,  88,  32, 30, 0xf6582facu, 0x51736bf6u, METHOD12v100_NAME) \
  X(method12v1000m,   "method12v1000m",   "12v1000m",   int4_template_type,    512,  88,  64, 10, 0x2c0ef60fu, 0xc47a0d7au, METHOD12v1000_NAME)
// clang-format on

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

// Display-name constants of the recognition methods.
struct STRS {
#define LUMIVEX_DECLARE_METHOD_NAME(constant, text) static constexpr char constant[] = text;
  LUMIVEX_RECOGNITION_METHOD_NAMES(LUMIVEX_DECLARE_METHOD_NAME)
#undef LUMIVEX_DECLARE_METHOD_NAME
};

}  // namespace cnnrimpl

// Run-time description of one recognition method (one row of the table).
struct RecognitionMethodInfo {
  const char* impl_name;
  const char* tool_name;
  const char* display_name;
  int bitsize;  // 4 (int4) or 32 (float32)
  std::uint32_t feature_size;
  std::uint32_t feature_scale;
  std::uint32_t small_feature_size;
  std::uint32_t small_feature_scale;
  std::uint32_t begin_label;
  std::uint32_t end_label;

  // Bytes of the large block, of the small block and of a whole template
  // stream record (labels included).
  std::uint64_t largeBytes() const { return std::uint64_t(feature_size) * bitsize / 8u; }
  std::uint64_t smallBytes() const { return std::uint64_t(small_feature_size) * bitsize / 8u; }
  std::uint64_t recordBytes() const { return largeBytes() + smallBytes() + 8u; }
};

constexpr std::size_t kRecognitionMethodsCount = 32;

// All methods, in table order.
extern const RecognitionMethodInfo kRecognitionMethods[kRecognitionMethodsCount];

// Lookups by exact (case-sensitive) name; null when no method has that name.
const RecognitionMethodInfo* findMethodByImplName(const std::string& impl_name);
const RecognitionMethodInfo* findMethodByToolName(const std::string& tool_name);
const RecognitionMethodInfo* findMethodByEndLabel(std::uint32_t end_label);

}  // namespace lumivex
}  // namespace zorb
