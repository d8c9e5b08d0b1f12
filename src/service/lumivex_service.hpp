#pragma once
// zorb::lumivex::LumivexService: the first object of the object interface. It
// holds the data root of the distribution (the configuration directory text
// followed by "/../../", not normalised) and is the factory of every other
// object. LumivexServiceImpl lists its operations in slot order; each one but
// createProcessingBlock runs the wrapping procedure with its own wrap code
// and returns null on failure; given a null out_exception it creates nothing
// and returns null.

#include <array>
#include <cstdint>
#include <string>

#include "data/context.hpp"
#include "sample/raw_image_args.hpp"
#include "utils/api_object.hpp"
#include "utils/config_overrides.hpp"
#include "utils/image_t.hpp"
#include "utils/wrap_istream.hpp"
#include "videoworker/video_worker_args.hpp"

namespace nyx {
namespace data {
class Template;
}  // namespace data
}  // namespace nyx

namespace zorb {
namespace lumivex {

namespace xev {
class ProcessingBlock;
}  // namespace xev

class RawSample;

// Wrap codes of the service's interface operations; the exports name them
// for the argument checks they make before forwarding.
namespace service_wrap {
constexpr std::uint32_t kCreateQualityEstimator = 0xddf87638;
constexpr std::uint32_t kCreateFaceQualityEstimator = 0xd4f5c8c1;
constexpr std::uint32_t kCreateAgeGenderEstimator = 0x8ed54cc7;
constexpr std::uint32_t kCreateLivenessEstimator = 0x44112df0;
constexpr std::uint32_t kLoadRawSample = 0xbaaeef1b;
constexpr std::uint32_t kLoadRawSampleWithoutImageRaw = 0x5c6fb21d;
constexpr std::uint32_t kLoadRawSampleWithoutImageEncoded = 0xfd154c6d;
constexpr std::uint32_t kCreateEmotionsEstimator = 0x8b488828;
constexpr std::uint32_t kCreateCapturer = 0x7c7b4c95;
constexpr std::uint32_t kCreateCameraCalibrator = 0x85a5a97d;
constexpr std::uint32_t kCreateRecognizer = 0x0d33c4f6;
constexpr std::uint32_t kCreateDynamicTemplateIndexFromTemplates = 0xdcf87630;
constexpr std::uint32_t kCreateDynamicTemplateIndexFromConfig = 0xdcf87638;
constexpr std::uint32_t kCreateVideoWorker = 0xd5802f51;
constexpr std::uint32_t kCreateDepthLivenessEstimator = 0x44076bb6;
constexpr std::uint32_t kCreateIRLivenessEstimator = 0xc13772f1;
constexpr std::uint32_t kCreateLiveness2DEstimator = 0x4dc56626;
constexpr std::uint32_t kCreateFaceAttributesEstimator = 0x9ffca5fc;
}  // namespace service_wrap

// The operations of the service, in slot order after the destructor. Each
// returns the new object's handle.
class LumivexServiceImpl : public apiObject {
 public:
  virtual apiObject* createQualityEstimator(const char* ini_file, apiException** out_exception) = 0;
  virtual apiObject* createFaceQualityEstimator(const char* ini_file, apiException** out_exception) = 0;
  virtual apiObject* createAgeGenderEstimator(const char* ini_file, apiException** out_exception) = 0;
  virtual apiObject* createLivenessEstimator(apiException** out_exception) = 0;
  virtual apiObject* loadRawSample(stl_wraps::WrapIStream& stream, apiException** out_exception) = 0;
  virtual apiObject* loadRawSampleWithoutImage(stl_wraps::WrapIStream& stream, const RawImageArgs& image,
                                               double space_translation_x, double space_translation_y,
                                               double space_scale, apiException** out_exception) = 0;
  virtual apiObject* loadRawSampleWithoutImage(stl_wraps::WrapIStream& stream, const void* encoded_data,
                                               std::int32_t encoded_size, double space_translation_x,
                                               double space_translation_y, double space_scale,
                                               apiException** out_exception) = 0;
  virtual apiObject* createEmotionsEstimator(const char* ini_file, apiException** out_exception) = 0;
  virtual apiObject* createCapturer(const char* ini_file, const ConfigOverrides& overrides,
                                    apiException** out_exception) = 0;
  virtual apiObject* createCameraCalibrator(apiException** out_exception) = 0;
  // flags: byte 0 and byte 1 the two leading booleans, byte 3
  // processing_less_memory_consumption (each 1 or 0).
  virtual apiObject* createRecognizer(const char* ini_file, const ConfigOverrides& overrides,
                                      std::uint32_t flags, apiException** out_exception) = 0;
  // The dynamic template index is no object-interface object: its handle is
  // released by its own destructor export.
  virtual void* createDynamicTemplateIndex(const nyx::data::Template* const* templates,
                                           const char* const* uuids, std::uint64_t count,
                                           nyx::data::context::v2::Context& config,
                                           apiException** out_exception) = 0;
  virtual void* createDynamicTemplateIndex(nyx::data::context::v2::Context& config,
                                           apiException** out_exception) = 0;
  virtual apiObject* createVideoWorker(const VideoWorkerArgs& args, apiException** out_exception) = 0;
  virtual apiObject* createDepthLivenessEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                                  apiException** out_exception) = 0;
  virtual apiObject* createIRLivenessEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                               apiException** out_exception) = 0;
  virtual apiObject* createLiveness2DEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                               apiException** out_exception) = 0;
  virtual apiObject* createFaceAttributesEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                                   apiException** out_exception) = 0;
  // A new processing block from the configuration, with the data root as its
  // default sdk_path; released by the block interface. No wrapping of its
  // own: failures leave as exceptions.
  virtual xev::ProcessingBlock* createProcessingBlock(const nyx::data::context::v2::Context& config) = 0;
};

class LumivexService : public LumivexServiceImpl {
 public:
  // Checks the processor, builds the data root from `conf_dir` (null: the
  // standard library's logic error "basic_string::_M_construct null not
  // valid") and, last, hands a non-empty `library_path` to the ONNX Runtime
  // library directory setting.
  LumivexService(const char* conf_dir, const char* library_path);
  ~LumivexService() override;

  const std::string& dataRoot() const noexcept { return data_root; }

  // Reads one face sample stream: readRawSample.
  static RawSample loadRawSample(stl_wraps::WrapIStream& input, const imaget::ImagePtr& image_in,
                                 double space_translation_x, double space_translation_y, double space_scale);

  apiObject* createQualityEstimator(const char* ini_file, apiException** out_exception) override;
  apiObject* createFaceQualityEstimator(const char* ini_file, apiException** out_exception) override;
  apiObject* createAgeGenderEstimator(const char* ini_file, apiException** out_exception) override;
  apiObject* createLivenessEstimator(apiException** out_exception) override;
  apiObject* loadRawSample(stl_wraps::WrapIStream& stream, apiException** out_exception) override;
  apiObject* loadRawSampleWithoutImage(stl_wraps::WrapIStream& stream, const RawImageArgs& image,
                                       double space_translation_x, double space_translation_y,
                                       double space_scale, apiException** out_exception) override;
  apiObject* loadRawSampleWithoutImage(stl_wraps::WrapIStream& stream, const void* encoded_data,
                                       std::int32_t encoded_size, double space_translation_x,
                                       double space_translation_y, double space_scale,
                                       apiException** out_exception) override;
  apiObject* createEmotionsEstimator(const char* ini_file, apiException** out_exception) override;
  apiObject* createCapturer(const char* ini_file, const ConfigOverrides& overrides,
                            apiException** out_exception) override;
  apiObject* createCameraCalibrator(apiException** out_exception) override;
  apiObject* createRecognizer(const char* ini_file, const ConfigOverrides& overrides, std::uint32_t flags,
                              apiException** out_exception) override;
  void* createDynamicTemplateIndex(const nyx::data::Template* const* templates, const char* const* uuids,
                                   std::uint64_t count, nyx::data::context::v2::Context& config,
                                   apiException** out_exception) override;
  void* createDynamicTemplateIndex(nyx::data::context::v2::Context& config,
                                   apiException** out_exception) override;
  apiObject* createVideoWorker(const VideoWorkerArgs& args, apiException** out_exception) override;
  apiObject* createDepthLivenessEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                          apiException** out_exception) override;
  apiObject* createIRLivenessEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                       apiException** out_exception) override;
  apiObject* createLiveness2DEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                       apiException** out_exception) override;
  apiObject* createFaceAttributesEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                           apiException** out_exception) override;
  xev::ProcessingBlock* createProcessingBlock(const nyx::data::context::v2::Context& config) override;

 private:
  std::string data_root;
};

// The one creation procedure of the service constructor exports: a new
// service, or null with the failure stored through out_exception under
// `wrap_code`. A null out_exception returns null and writes nothing.
LumivexService* createLumivexService(const char* conf_dir, const char* library_path, std::uint32_t wrap_code,
                                     apiException** out_exception) noexcept;

// Processor-feature block read by the check: byte 0 nonzero when the check
// applies; bytes 2..6 mmx, sse, sse2, sse3, ssse3 present; bytes 8, 9 sse4_1,
// sse4_2 present; bytes 1 and 7 unread.
using CpuFeatureBlock = std::array<std::uint8_t, 10>;

// The block of this process: on x86 a feature counts as present unless the
// build requires it and the processor lacks it; elsewhere byte 0 is 0.
CpuFeatureBlock presentCpuFeatures();
// Fails with 0x0c90c870 naming every feature the block lacks, when it applies.
void checkCpuFeatures(const CpuFeatureBlock& block);

}  // namespace lumivex
}  // namespace zorb
