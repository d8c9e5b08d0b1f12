#pragma once
// nyx::OSPKProcessingBlock: processing-block base of estimators reached through
// block cells. Its last-error field holds the error of the last step
// (construction or run), or null. An object in the field belongs to the block
// until someone takes it (takeLastError hands it over and clears the field);
// replacing an untaken object, or destroying the block, frees it.

#include <atomic>
#include <memory>

#include "utils/api_object.hpp"
#include "modules/processing_block.hpp"

namespace nyx {

class OSPKProcessingBlock : public nyx::modules::ProcessingBlock {
 public:
  OSPKProcessingBlock() = default;
  ~OSPKProcessingBlock() override { delete lastError.load(); }

  // Records the error of the step that just ended (null: it succeeded).
  void setLastError(std::unique_ptr<zorb::lumivex::apiException> error) noexcept {
    delete lastError.exchange(error.release(), std::memory_order_acq_rel);
  }
  // The recorded error, left in place: valid until the next step records
  // another (the block serves one caller at a time).
  const zorb::lumivex::apiException* peekLastError() const noexcept {
    return lastError.load(std::memory_order_acquire);
  }
  // Hands the recorded error over to the caller and clears the field.
  zorb::lumivex::apiException* takeLastError() noexcept {
    return lastError.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  // Exchanged atomically: a reader during a run gets the old or the new error.
  std::atomic<zorb::lumivex::apiException*> lastError{nullptr};
};

}  // namespace nyx
