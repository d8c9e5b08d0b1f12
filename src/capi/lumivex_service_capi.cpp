// The service's exports: its four constructors and processing-block creation.
#include "capi/api_export.hpp"
#include "capi/nyx_handles.hpp"
#include "lumivex/lumivex_service.h"
#include "modules/xev_processing_block.hpp"
#include "service/lumivex_service.hpp"
#include "utils/algorithms_cache.hpp"

using zorb::lumivex::apiObject;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::LumivexService;
using zorb::lumivex::LumivexServiceImpl;

namespace {

constexpr std::uint32_t kConstructor2 = 0x3a41b0f0;
constexpr std::uint32_t kConstructor3 = 0x2c55e162;
constexpr std::uint32_t kConstructor4 = 0xc9529453;
constexpr std::uint32_t kConstructor5 = 0x0f307b2a;
constexpr std::uint32_t kCreateProcessingBlock = 0x836504a0;
constexpr std::uint32_t kToggleAlgorithmsCache = 0x5bd201ab;

HLumivexService construct(const char* conf_dir, const char* library_path, std::uint32_t wrap_code,
                          HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  LumivexService* service = zorb::lumivex::createLumivexService(conf_dir, library_path, wrap_code, exception.get());
  return reinterpret_cast<HLumivexService>(static_cast<apiObject*>(service));
}

LumivexServiceImpl* serviceOf(HLumivexService handle) {
  return static_cast<LumivexServiceImpl*>(reinterpret_cast<apiObject*>(handle));
}

}  // namespace

extern "C" {

HLumivexService LUMIVEX_OBJ(LumivexService_constructor2)(const char* conf_dir, uint64_t, const char* library_path,
                                                         HApiException* out_exception) {
  return construct(conf_dir, library_path, kConstructor2, out_exception);
}

HLumivexService LUMIVEX_OBJ(LumivexService_constructor3)(void*, const char* conf_dir, uint64_t,
                                                         const char* library_path, HApiException* out_exception) {
  return construct(conf_dir, library_path, kConstructor3, out_exception);
}

HLumivexService LUMIVEX_OBJ(LumivexService_constructor4)(const char* conf_dir, uint64_t, const char* library_path,
                                                         HApiException* out_exception) {
  return construct(conf_dir, library_path, kConstructor4, out_exception);
}

HLumivexService LUMIVEX_OBJ(LumivexService_constructor5)(void*, const char* conf_dir, uint64_t,
                                                         const char* library_path, HApiException* out_exception) {
  return construct(conf_dir, library_path, kConstructor5, out_exception);
}

HPBlock LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(HLumivexService service, HContext config,
                                                                          HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return zorb::lumivex::apiWrap<HPBlock>(exception.get(), kCreateProcessingBlock, [&] {
    zorb::lumivex::xev::ProcessingBlock* block = serviceOf(service)->createProcessingBlock(*nyx::capi::contextOf(config));
    return reinterpret_cast<HPBlock>(static_cast<nyx::modules::ProcessingBlock*>(block));
  });
}

void LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(int32_t flag, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  zorb::lumivex::apiWrap<void>(exception.get(), kToggleAlgorithmsCache, [&] {
    if (flag != 0)
      nyx::utils::keepAlgorithmsCache();
    else
      nyx::utils::releaseAlgorithmsCache();
  });
}

}  // extern "C"
