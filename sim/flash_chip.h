// The flash chip inside a simulated drive, as the port-I/O driver reaches it once flash access
// has started: identification, chip erase, programming a 128-byte page and reading. Addresses
// wrap at the chip size, as on a real part whose upper address lines are not connected.
//
// Two kinds of chip: a page-write chip replaces a whole page when it is programmed; a
// byte-program chip can only clear bits (the page is ANDed into the contents) and needs a chip
// erase (every byte FFh) before new contents can be written. A chip ignores the programming
// sequence of the other kind.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// In which identification mode the chip answers its maker and device codes.
enum class ChipIdentification : std::uint8_t {
  kNormal,         // in normal and in alternate mode
  kAlternateOnly,  // only in alternate mode; normal mode reads FF FF
};

// How a page reaches the chip: the page-write sequence or the byte-program sequence.
enum class ProgramSequence : std::uint8_t { kPageWrite, kByteProgram };

struct FlashChipConfig {
  std::uint8_t maker = 0xBF;
  std::uint8_t device = 0xD8;
  std::uint8_t type = 1;         // 0 page-write, 1 byte-program (the catalogue's types)
  std::uint32_t size = 1048576;  // bytes
  ChipIdentification identification = ChipIdentification::kNormal;
  // Contents at power-on: `fill` everywhere, and, unless `revision` is empty, an image
  // carrying that revision ("REV=" at 240, the 4 characters at 244..247). Unset: the drive's
  // configured revision.
  std::uint8_t fill = 0xFF;
  std::optional<std::string> revision;
};

class FlashChip {
 public:
  // `driveRevision` stands in for an unset `config.revision`.
  FlashChip(FlashChipConfig config, const std::string& driveRevision);
  FlashChip(const FlashChip&) = delete;
  FlashChip& operator=(const FlashChip&) = delete;

  const FlashChipConfig& config() const { return config_; }

  // Maker and device codes in identification `mode` (0 normal, 1 alternate); FF FF when the
  // chip does not answer in that mode.
  std::pair<std::uint8_t, std::uint8_t> ReadId(std::uint32_t mode) const;
  void Erase();
  // Programs `length` bytes from `address` on. Returns false when the chip ignored the
  // sequence (the other kind's).
  bool Program(std::uint32_t address, const std::uint8_t* data, std::size_t length,
               ProgramSequence sequence);
  std::uint8_t Read(std::uint32_t address) const;
  void Read(std::uint32_t address, std::uint8_t* out, std::size_t length) const;

  // ---- Inspection, for tests and the machine's final state ----
  std::vector<std::uint8_t> Contents() const;
  // The size of the contents and their SHA-256 (hex), without copying them.
  std::pair<std::size_t, std::string> ContentsDigest() const;
  // The revision of the firmware in the chip, by the drives' image convention ("????" when
  // it carries none).
  std::string FirmwareRevision() const;
  int Erases() const;
  int Programs() const;  // pages taken (ignored sequences not counted)
  void SetContents(const std::vector<std::uint8_t>& contents);  // cut or FFh-padded to size

 private:
  const FlashChipConfig config_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> contents_;
  int erases_ = 0;
  int programs_ = 0;
};

}  // namespace sim
