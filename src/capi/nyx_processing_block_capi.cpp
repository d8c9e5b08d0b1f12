// The processing-block C functions: block handles (run, destroy) and block
// cells (JSON text in and out, last error, destroy).
#include "capi/nyx_processing_block_capi.hpp"

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "utils/api_object.hpp"
#include "capi/nyx_handles.hpp"
#include "capi/nyx_wrap.hpp"
#include "data/context_json.hpp"
#include "estimators/ospk_processing_block.hpp"
#include "lumivex/version.h"

using nyx::capi::Context;
using nyx::capi::contextOf;
using nyx::capi::nyxWrap;

namespace {

constexpr std::uint32_t kProcessContext = 0x9398017a;
constexpr std::uint32_t kDestroyBlock = 0xfa7b73ff;
// Code of a processSparse call that could not complete (reported through the
// block's last error).
constexpr std::uint32_t kProcessSparse = 0x3b5e9d21;

// The block of a handle; a null handle fails with 0x7c3e91a6.
nyx::modules::ProcessingBlock* blockOf(HPBlock handle) {
  if (handle == nullptr)
    throw nyx::utils::rassert::Error(0x7c3e91a6u, "Assertion 'block' failed, error code: 0x7c3e91a6.");
  return reinterpret_cast<nyx::modules::ProcessingBlock*>(handle);
}

// The failure being handled as an exception object of the object interface.
std::unique_ptr<zorb::lumivex::apiException> sparseFailure() noexcept {
  try {
    std::string message;
    try {
      throw;
    } catch (const zorb::lumivex::apiException& e) {
      return std::make_unique<zorb::lumivex::apiException>(e);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "Error: '...' exception";
    }
    message += nyx::capi::wrapSuffix(kProcessSparse);
    message += LUMIVEX_SDK_VERSION ".";
    return std::make_unique<zorb::lumivex::apiException>(kProcessSparse, std::move(message));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace nyx {
namespace capi {

Context jsonToContext(const char* json) {
  if (json == nullptr) return Context();
  return nyx::data::contextFromJson(json);
}

HPBlockCell allocHandle(nyx::modules::ProcessingBlock* block) {
  return new NYXProcessingBlockCell{block};
}

}  // namespace capi
}  // namespace nyx

extern "C" {

void NYXProcessingBlock_processContext(HPBlock block, HContext ctx, ErrorHandler** eh) {
  nyxWrap<void>(eh, kProcessContext, [&] { blockOf(block)->process(*contextOf(ctx)); });
}

void NYXProcessingBlock_destroyBlock(HPBlock block, ErrorHandler** eh) {
  nyx::capi::nyxRelease(eh, kDestroyBlock, [&] {
    if (block != nullptr) delete blockOf(block);
  });
}

char* NYXProcessingBlock_processSparse(HPBlockCell cell, const char* json) {
  if (cell == nullptr || cell->block == nullptr) return nullptr;
  try {
    Context ctx = nyx::capi::jsonToContext(json);
    cell->block->process(ctx);
    const std::string text = nyx::data::contextToJson(ctx, -1, ' ', false);
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  } catch (...) {
    if (auto* reporting = dynamic_cast<nyx::OSPKProcessingBlock*>(cell->block))
      reporting->setLastError(sparseFailure());
    return nullptr;
  }
}

HApiException NYXProcessingBlock_getException(HPBlockCell cell) {
  if (cell == nullptr) return nullptr;
  auto* reporting = dynamic_cast<nyx::OSPKProcessingBlock*>(cell->block);
  if (reporting == nullptr) return nullptr;
  return reinterpret_cast<HApiException>(reporting->takeLastError());
}

void NYXProcessingBlock_destroy(HPBlockCell cell) {
  if (cell == nullptr) return;
  delete cell->block;
  delete cell;
}

}  // extern "C"
