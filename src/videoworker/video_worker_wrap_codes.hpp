#pragma once
// The wrap codes of the video worker's object-interface operations, in the
// order of the operations' table. The operations wrap their failures with
// them, and the exports report a bad handle or argument with the code of the
// operation they forward to.
#include <cstdint>

namespace zorb {
namespace lumivex {
namespace video_worker_wrap {

constexpr std::uint32_t kSetThisVW = 0xbacc7d2b;
constexpr std::uint32_t kGetMethodName = 0x0b4bd807;
constexpr std::uint32_t kGetStreamsCount = 0x523c49dc;
constexpr std::uint32_t kGetTrackingConveyorSize = 0x8ccfe2b5;
constexpr std::uint32_t kResetTrackerOnStream = 0xabdd1d27;
constexpr std::uint32_t kCheckExceptions = 0x2433fe99;
constexpr std::uint32_t kAddTrackingCallback = 0x9817fc90;
constexpr std::uint32_t kAddTrackingCallbackU = 0x606c6ea2;
constexpr std::uint32_t kRemoveTrackingCallback = 0xdb0807db;
constexpr std::uint32_t kAddMatchFoundCallback = 0x397b11cb;
constexpr std::uint32_t kRemoveMatchFoundCallback = 0x5d834b48;
constexpr std::uint32_t kAddStiPersonOutdatedCallbackU = 0x473d4766;
constexpr std::uint32_t kRemoveStiPersonOutdatedCallback = 0xb12186a9;
constexpr std::uint32_t kAddTrackingLostCallback = 0xbd144f1e;
constexpr std::uint32_t kAddTrackingLostCallbackU = 0x1485a005;
constexpr std::uint32_t kRemoveTrackingLostCallback = 0xaffcadc1;
constexpr std::uint32_t kToggleProcessing = 0x1fb1bc9e;
constexpr std::uint32_t kSetDatabase = 0xbf634cad;
constexpr std::uint32_t kSetParameter = 0xb7f41ac2;
constexpr std::uint32_t kAddMatchFoundCallbackExt = 0x015a5cf2;
constexpr std::uint32_t kAddMatchFoundCallbackU = 0x739e1959;
constexpr std::uint32_t kAddTemplateCreatedCallback = 0x0947c93b;
constexpr std::uint32_t kAddTemplateCreatedCallbackU = 0x71724ea6;
constexpr std::uint32_t kRemoveTemplateCreatedCallback = 0xa4c5153e;
constexpr std::uint32_t kResetStream = 0xadf363f9;
constexpr std::uint32_t kAddVideoFrame = 0x576b4a64;
constexpr std::uint32_t kAddDepthFrame = 0xba8dee39;
constexpr std::uint32_t kAddIRFrame = 0xf6f1a6d0;
constexpr std::uint32_t kPoolTrackResults = 0xd44c51d2;

}  // namespace video_worker_wrap
}  // namespace lumivex
}  // namespace zorb
