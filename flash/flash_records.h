// The records the update run hands to a flash worker: STRUCT_THREAD_PARAMETER, and inside it
// MTKFLASH_PARAMETER for the port-I/O engine. Both are plain records with pinned layouts; a
// pointer field follows the host's pointer width, every other field keeps its size and order.
#pragma once

#include <cstddef>
#include <cstdint>

class AtapiDevice;
class MtkDriver;    // the port-I/O engine
class TZephyrMain;  // the main window

// Outcome codes left in an engine's flashResult.
inline constexpr std::uint8_t kFlashSucceeded = 0;
inline constexpr std::uint8_t kAtapiFlashFailed = 42;   // an ATAPI write procedure failed
inline constexpr std::uint8_t kMtkFlashNotStarted = 1;  // port-I/O flash access was not started

// The sinks of the port-I/O engine, called on the worker's thread.
using FlashProgressSink = void (*)(int percent);
using FlashMessageSink = void (*)(const char* text);

// Parameters of the port-I/O engine. Owns its dumpFileName text: a copy copies the text, the
// destructor releases it.
struct MTKFLASH_PARAMETER {
  std::uint8_t* image = nullptr;  // image to write; receives the preserved range
  char* dumpFileName = nullptr;   // read mode's target file; null stands for an empty text
  std::int32_t imageSize = 0;     // bytes to write, at most 1048576
  std::uint8_t write = 0;         // 1 = write image into the chip, 0 = read the chip
  std::uint8_t preserve = 0;      // 1 = keep [preserveStart, +preserveLength) of the chip
  std::int32_t preserveStart = 0;
  std::int32_t preserveLength = 0;
  FlashProgressSink onProgress = nullptr;
  FlashMessageSink onMessage = nullptr;

  MTKFLASH_PARAMETER() = default;
  MTKFLASH_PARAMETER(const MTKFLASH_PARAMETER& other);
  MTKFLASH_PARAMETER& operator=(const MTKFLASH_PARAMETER& other);
  ~MTKFLASH_PARAMETER();

  // Replaces the text with a copy of `text` (null or "" leave it empty). False, with the text
  // empty, when no memory could be had.
  bool SetDumpFileName(const char* text);
  // The text, "" when empty.
  const char* DumpFileName() const { return dumpFileName != nullptr ? dumpFileName : ""; }
};

// What the update run hands to one worker.
struct STRUCT_THREAD_PARAMETER {
  MtkDriver* mtkDriver = nullptr;           // used when useMtkDriver is set, else null
  AtapiDevice* atapiDevice = nullptr;       // the drive's own object, current drive selected
  std::uint8_t* image = nullptr;            // the window's private copy; unmasked in place
  const std::uint8_t* maskTable = nullptr;  // 1024 bytes of the chosen image
  std::int32_t maskByte = 0;                // the image's checksum; low 8 bits used
  std::int32_t imageSize = 0;
  std::uint8_t bootCode = 0;        // 1 when the BOOTCODE setting is not 0
  std::uint8_t handshake = 0;       // 1 = unlock handshake after a write-buffer flash
  std::uint8_t useMtkDriver = 0;    // 1 = port-I/O engine, 0 = ATAPI
  MTKFLASH_PARAMETER mtkParameter;  // all zero on the ATAPI path
  TZephyrMain* owner = nullptr;     // set by the update run, not used by the worker
};

namespace flash_records_layout {
// `offset` rounded up to the pointer alignment.
constexpr std::size_t AlignPointer(std::size_t offset) {
  return (offset + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
}
}  // namespace flash_records_layout

static_assert(offsetof(MTKFLASH_PARAMETER, image) == 0);
static_assert(offsetof(MTKFLASH_PARAMETER, dumpFileName) == sizeof(void*));
static_assert(offsetof(MTKFLASH_PARAMETER, imageSize) == 2 * sizeof(void*));
static_assert(offsetof(MTKFLASH_PARAMETER, write) == 2 * sizeof(void*) + 4);
static_assert(offsetof(MTKFLASH_PARAMETER, preserve) == 2 * sizeof(void*) + 5);
static_assert(offsetof(MTKFLASH_PARAMETER, preserveStart) == 2 * sizeof(void*) + 8);
static_assert(offsetof(MTKFLASH_PARAMETER, preserveLength) == 2 * sizeof(void*) + 12);
static_assert(offsetof(MTKFLASH_PARAMETER, onProgress) == 2 * sizeof(void*) + 16);
static_assert(offsetof(MTKFLASH_PARAMETER, onMessage) == 3 * sizeof(void*) + 16);
static_assert(sizeof(MTKFLASH_PARAMETER) == 4 * sizeof(void*) + 16);

static_assert(offsetof(STRUCT_THREAD_PARAMETER, mtkDriver) == 0);
static_assert(offsetof(STRUCT_THREAD_PARAMETER, atapiDevice) == sizeof(void*));
static_assert(offsetof(STRUCT_THREAD_PARAMETER, image) == 2 * sizeof(void*));
static_assert(offsetof(STRUCT_THREAD_PARAMETER, maskTable) == 3 * sizeof(void*));
static_assert(offsetof(STRUCT_THREAD_PARAMETER, maskByte) == 4 * sizeof(void*));
static_assert(offsetof(STRUCT_THREAD_PARAMETER, imageSize) == 4 * sizeof(void*) + 4);
static_assert(offsetof(STRUCT_THREAD_PARAMETER, bootCode) == 4 * sizeof(void*) + 8);
static_assert(offsetof(STRUCT_THREAD_PARAMETER, handshake) == 4 * sizeof(void*) + 9);
static_assert(offsetof(STRUCT_THREAD_PARAMETER, useMtkDriver) == 4 * sizeof(void*) + 10);
static_assert(offsetof(STRUCT_THREAD_PARAMETER, mtkParameter) ==
              flash_records_layout::AlignPointer(4 * sizeof(void*) + 11));
static_assert(offsetof(STRUCT_THREAD_PARAMETER, owner) ==
              flash_records_layout::AlignPointer(4 * sizeof(void*) + 11) +
                  sizeof(MTKFLASH_PARAMETER));
static_assert(sizeof(STRUCT_THREAD_PARAMETER) ==
              flash_records_layout::AlignPointer(4 * sizeof(void*) + 11) +
                  sizeof(MTKFLASH_PARAMETER) + sizeof(void*));
