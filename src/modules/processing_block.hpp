#pragma once
// nyx::modules::ProcessingBlock: the abstract base of every processing block.
// A block runs on a Context in place: it reads its inputs from the request
// and writes its results into the same Context, reporting failure by throwing.
// Every block describes itself the same way, with a fresh unique id.

#include <string>

#include "data/context.hpp"

namespace nyx {
namespace modules {

class ProcessingBlock {
 public:
  ProcessingBlock();
  ProcessingBlock(const ProcessingBlock&) = delete;
  ProcessingBlock& operator=(const ProcessingBlock&) = delete;
  virtual ~ProcessingBlock();

  // Whether `address` is a block (as a ProcessingBlock*) of this process alive
  // now: every block is recorded from construction to destruction. The
  // address is compared, never dereferenced; the C functions check block
  // handles with it.
  static bool isLive(const void* address) noexcept;
  // Takes the live block at `address` out of the registry before it is
  // destroyed: of several threads releasing one block, exactly one gets true.
  static bool takeForRelease(const void* address) noexcept;

  virtual void process(nyx::data::context::v2::Context& context) = 0;

  // A map of five strings: "config" "_config", "id" a new unique id,
  // "modification" "_modification", "type" "_type", "version" "_version".
  // One implementation for every block; the fixed texts do not depend on the
  // block or its configuration.
  virtual nyx::data::context::v2::Context describe() const;
};

// A new random (version 4) UUID text: 36 lower-case characters,
// 8-4-4-4-12 hexadecimal digits. Drawn from one process-wide Mersenne-twister
// engine, seeded once by the first caller from the wall clock and the calling
// thread's id; one mutex serialises every draw. Safe from any thread.
std::string generateUuid();

}  // namespace modules
}  // namespace nyx
