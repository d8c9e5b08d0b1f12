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

// The block of a handle, looked up among the live blocks before it is read:
// a null handle fails with 0x7c3e91a6, an object of the object interface with
// 0x3b81c6e5, any other address that is no live block (a Context, an
// exception, a block destroyed already) with 0x6a4f0d39.
nyx::modules::ProcessingBlock* blockOf(HPBlock handle) {
  if (handle == nullptr)
    throw nyx::utils::rassert::Error(0x7c3e91a6u, "Assertion 'block' failed, error code: 0x7c3e91a6.");
  if (!nyx::modules::ProcessingBlock::isLive(handle)) {
    if (zorb::lumivex::apiObject::isLive(handle))
      throw nyx::utils::rassert::Error(
          nyx::capi::kHandleWrongKind,
          "Assertion 'kind(block) == ProcessingBlock' failed (a live handle of another kind), error code: 0x3b81c6e5.");
    throw nyx::utils::rassert::Error(nyx::capi::kHandleNotLive,
                                     "Assertion 'ProcessingBlock::isLive(block)' failed (not a live block of this library), error code: 0x6a4f0d39.");
  }
  return reinterpret_cast<nyx::modules::ProcessingBlock*>(handle);
}

// Whether a cell handle is a cell made by allocHandle and not destroyed yet.
bool isLiveCell(HPBlockCell cell) { return cell != nullptr && nyx::capi::liveCells().contains(cell); }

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
  std::unique_ptr<NYXProcessingBlockCell> cell(new NYXProcessingBlockCell{block});
  liveCells().enter(cell.get());
  return cell.release();
}

}  // namespace capi
}  // namespace nyx

extern "C" {

void NYXProcessingBlock_processContext(HPBlock block, HContext ctx, ErrorHandler** eh) {
  nyxWrap<void>(eh, kProcessContext, [&] {
    nyx::modules::ProcessingBlock* b = blockOf(block);
    b->process(*contextOf(ctx));
  });
}

void NYXProcessingBlock_destroyBlock(HPBlock block, ErrorHandler** eh) {
  nyx::capi::nyxRelease(eh, kDestroyBlock, [&] {
    if (block == nullptr) return;
    // Of two releases of one block, one destroys it; any other handle gets
    // its error.
    if (nyx::modules::ProcessingBlock::takeForRelease(block)) {
      delete reinterpret_cast<nyx::modules::ProcessingBlock*>(block);
      return;
    }
    blockOf(block);
  });
}

char* NYXProcessingBlock_processSparse(HPBlockCell cell, const char* json) {
  if (!isLiveCell(cell) || cell->block == nullptr) return nullptr;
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
  if (!isLiveCell(cell)) return nullptr;
  auto* reporting = dynamic_cast<nyx::OSPKProcessingBlock*>(cell->block);
  if (reporting == nullptr) return nullptr;
  return reinterpret_cast<HApiException>(reporting->takeLastError());
}

void NYXProcessingBlock_destroy(HPBlockCell cell) {
  // Any other address than a live cell (a cell destroyed already, a handle of
  // another kind) is left alone.
  if (cell == nullptr || !nyx::capi::liveCells().take(cell)) return;
  delete cell->block;
  delete cell;
}

}  // extern "C"
