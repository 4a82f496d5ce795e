#include "tools/locate.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "package/package_block.h"

namespace pack {
namespace {

// Reads ELF fields of either class and byte order, bounds-checked against the file.
class ElfReader {
 public:
  explicit ElfReader(std::span<const std::uint8_t> file) : file_(file) {
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return;
    is64_ = file[EI_CLASS] == ELFCLASS64;
    if (!is64_ && file[EI_CLASS] != ELFCLASS32) return;
    big_ = file[EI_DATA] == ELFDATA2MSB;
    valid_ = file.size() >= (is64_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr));
  }

  bool valid() const { return valid_; }

  struct Section {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t addr = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint64_t entsize = 0;
  };

  std::vector<Section> Sections() const {
    std::vector<Section> sections;
    const std::uint64_t shoff = is64_ ? U(0x28, 8) : U(0x20, 4);
    const std::uint64_t shentsize = U(is64_ ? 0x3A : 0x2E, 2);
    const std::uint64_t shnum = U(is64_ ? 0x3C : 0x30, 2);
    if (shentsize < (is64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr))) return sections;
    for (std::uint64_t i = 0; i < shnum; ++i) {
      // i and shentsize are 16-bit, so only the offset can carry the sum past 64 bits.
      if (!Fits(shoff, i * shentsize + shentsize)) return {};
      const std::uint64_t at = shoff + i * shentsize;
      Section s;
      s.name = static_cast<std::uint32_t>(U(at, 4));
      s.type = static_cast<std::uint32_t>(U(at + 4, 4));
      if (is64_) {
        s.addr = U(at + 0x10, 8);
        s.offset = U(at + 0x18, 8);
        s.size = U(at + 0x20, 8);
        s.link = static_cast<std::uint32_t>(U(at + 0x28, 4));
        s.entsize = U(at + 0x38, 8);
      } else {
        s.addr = U(at + 0x0C, 4);
        s.offset = U(at + 0x10, 4);
        s.size = U(at + 0x14, 4);
        s.link = static_cast<std::uint32_t>(U(at + 0x18, 4));
        s.entsize = U(at + 0x24, 4);
      }
      sections.push_back(s);
    }
    return sections;
  }

  std::string SectionName(const std::vector<Section>& sections, const Section& s) const {
    const std::uint64_t shstrndx = U(is64_ ? 0x3E : 0x32, 2);
    if (shstrndx >= sections.size()) return {};
    return String(sections[shstrndx], s.name);
  }

  // The NUL-terminated text at `index` of a string table section.
  std::string String(const Section& table, std::uint64_t index) const {
    if (table.type == SHT_NOBITS || index >= table.size) return {};
    if (!Fits(table.offset, index + 1)) return {};
    const std::uint64_t begin = table.offset + index;
    const std::uint64_t end =
        table.offset + std::min<std::uint64_t>(table.size, file_.size() - table.offset);
    const auto* first = reinterpret_cast<const char*>(file_.data() + begin);
    return std::string(first, strnlen(first, end - begin));
  }

  struct Symbol {
    std::uint32_t name = 0;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::uint16_t sectionIndex = 0;
  };

  Symbol SymbolAt(std::uint64_t at) const {
    Symbol s;
    s.name = static_cast<std::uint32_t>(U(at, 4));
    if (is64_) {
      s.sectionIndex = static_cast<std::uint16_t>(U(at + 6, 2));
      s.value = U(at + 8, 8);
      s.size = U(at + 16, 8);
    } else {
      s.value = U(at + 4, 4);
      s.size = U(at + 8, 4);
      s.sectionIndex = static_cast<std::uint16_t>(U(at + 14, 2));
    }
    return s;
  }

  std::uint64_t symbolSize() const { return is64_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym); }

  // True when `length` bytes from `at` lie inside the file; the sum never wraps.
  bool Fits(std::uint64_t at, std::uint64_t length) const {
    return at <= file_.size() && length <= file_.size() - at;
  }

 private:
  // An unsigned field of `width` bytes at `at`; 0 when it lies outside the file.
  std::uint64_t U(std::uint64_t at, int width) const {
    if (!Fits(at, static_cast<std::uint64_t>(width))) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      const std::uint64_t byte = file_[at + (big_ ? i : width - 1 - i)];
      value = (value << 8) | byte;
    }
    return value;
  }

  std::span<const std::uint8_t> file_;
  bool valid_ = false;
  bool is64_ = false;
  bool big_ = false;
};

bool Has(std::span<const std::uint8_t> file, std::size_t at, std::string_view text) {
  return at + text.size() <= file.size() &&
         std::memcmp(file.data() + at, text.data(), text.size()) == 0;
}

struct FixedEntry {
  std::size_t offset;  // in the block
  std::size_t slot;    // bytes of the slot; its last byte is a NUL
  std::string key;     // "KEY=" the slot begins with
};

std::vector<FixedEntry> FixedEntries() {
  std::vector<FixedEntry> entries = {
      {offsetof(PackageBlock, hiddenDrivesEntry), 16, "HIDDEN_DRIVES="},
      {offsetof(PackageBlock, languageEntry), 11, "LANGUAGE="},
      {offsetof(PackageBlock, n2oMessageEntry), 13, "N2OMESSAGE="},
      {offsetof(PackageBlock, chkDiscEntry), 10, "CHKDISC="},
      {offsetof(PackageBlock, bootCodeEntry), 11, "BOOTCODE="},
      {offsetof(PackageBlock, rebootEntry), 9, "REBOOT="},
      {offsetof(PackageBlock, autoModeEntry), 11, "AUTOMODE="},
      {offsetof(PackageBlock, closeApEntry), 10, "CLOSEAP="},
      {offsetof(PackageBlock, warningEntry), 10, "WARNING="},
      {offsetof(PackageBlock, nbWarningEntry), 12, "NBWARNING="},
      {offsetof(PackageBlock, useMtkFlashEntry), 15, "USE_MTKFLASH="},
      {offsetof(PackageBlock, howManyBinEntry), 15, "HOW_MANY_BIN="},
      {offsetof(PackageBlock, visualStyleEntry), 15, "VISUAL_STYLE="},
  };
  for (int n = 1; n <= kImageCount; ++n) {
    const std::string digit = std::to_string(n);
    entries.push_back(
        {offsetof(PackageBlock, binStartEntries) + 22 * (n - 1), 22, "BIN_START" + digit + "="});
    entries.push_back(
        {offsetof(PackageBlock, binSizeEntries) + 21 * (n - 1), 21, "BIN_SIZE" + digit + "="});
    entries.push_back(
        {offsetof(PackageBlock, newFwEntries) + 16 * (n - 1), 16, "NEW_FW" + digit + "="});
  }
  return entries;
}

const std::string_view kMarker("FW_CONSTRAINTS=\0", 16);

}  // namespace

std::optional<ElfSymbol> FindElfSymbol(std::span<const std::uint8_t> file,
                                       const std::string& name) {
  ElfReader elf(file);
  if (!elf.valid()) return std::nullopt;
  const auto sections = elf.Sections();
  for (const auto& table : sections) {
    if (table.type != SHT_SYMTAB && table.type != SHT_DYNSYM) continue;
    if (table.link >= sections.size() || table.entsize < elf.symbolSize()) continue;
    const auto& strings = sections[table.link];
    const std::uint64_t count = table.size / table.entsize;
    for (std::uint64_t i = 0; i < count; ++i) {
      // i * entsize stays below the table's size, a 64-bit value.
      if (!elf.Fits(table.offset, i * table.entsize) ||
          !elf.Fits(table.offset + i * table.entsize, elf.symbolSize()))
        break;
      const std::uint64_t at = table.offset + i * table.entsize;
      const auto symbol = elf.SymbolAt(at);
      if (elf.String(strings, symbol.name) != name) continue;
      if (symbol.sectionIndex == SHN_UNDEF || symbol.sectionIndex >= sections.size()) continue;
      const auto& section = sections[symbol.sectionIndex];
      ElfSymbol found;
      found.size = symbol.size;
      found.section = elf.SectionName(sections, section);
      found.hasFileBytes = section.type != SHT_NOBITS;
      if (symbol.value < section.addr) return std::nullopt;
      const std::uint64_t within = symbol.value - section.addr;
      if (found.hasFileBytes &&
          (!elf.Fits(section.offset, within) || !elf.Fits(section.offset + within, symbol.size)))
        return std::nullopt;
      const std::uint64_t offset = section.offset + within;
      found.fileOffset = static_cast<std::size_t>(offset);
      return found;
    }
  }
  return std::nullopt;
}

std::string ElfSectionAt(std::span<const std::uint8_t> file, std::size_t offset) {
  ElfReader elf(file);
  if (!elf.valid()) return {};
  const auto sections = elf.Sections();
  for (const auto& s : sections) {
    if (s.type == SHT_NOBITS || s.type == SHT_NULL) continue;
    if (offset >= s.offset && offset - s.offset < s.size) return elf.SectionName(sections, s);
  }
  return {};
}

std::size_t BlockHeadSize() {
  return offsetof(PackageBlock, payload) + offsetof(PackagePayload, imageSpace);
}

std::string LayoutProblem(std::span<const std::uint8_t> file, std::size_t offset,
                          std::size_t blockSize) {
  blockSize = std::max(blockSize, BlockHeadSize());
  if (offset > file.size() || file.size() - offset < blockSize) {
    return "the block's " + std::to_string(blockSize) + " bytes do not fit in the file";
  }
  if (!Has(file, offset + offsetof(PackageBlock, constraintsMarker), kMarker)) {
    return "no \"FW_CONSTRAINTS=\" marker at block offset 0x0DE";
  }
  for (const FixedEntry& e : FixedEntries()) {
    if (!Has(file, offset + e.offset, e.key)) {
      return "no \"" + e.key + "\" at block offset " + std::to_string(e.offset);
    }
    if (file[offset + e.offset + e.slot - 1] != 0) {
      return "the \"" + e.key + "\" entry does not end with a NUL in its slot";
    }
  }
  // The reserved entry: an eight-character key, "=", one character, NUL.
  const std::size_t reserved = offset + offsetof(PackageBlock, reservedEntry);
  if (file[reserved + 8] != '=' || file[reserved + 10] != 0) {
    return "the reserved settings entry at block offset 0x709 is not of the form KEY=d";
  }
  return {};
}

std::optional<BlockLocation> LocateBlock(std::span<const std::uint8_t> file, std::string* error,
                                         std::size_t blockSize) {
  // Every place where the marker sits at its offset and the whole layout checks.
  std::vector<std::size_t> candidates;
  const std::size_t markerOffset = offsetof(PackageBlock, constraintsMarker);
  auto it = file.begin();
  while (true) {
    it = std::search(it, file.end(), kMarker.begin(), kMarker.end());
    if (it == file.end()) break;
    const auto at = static_cast<std::size_t>(it - file.begin());
    if (at >= markerOffset && LayoutProblem(file, at - markerOffset, blockSize).empty()) {
      candidates.push_back(at - markerOffset);
    }
    ++it;
  }
  auto listOffsets = [&candidates] {
    std::string list;
    for (std::size_t c : candidates) list += (list.empty() ? "" : ", ") + std::to_string(c);
    return list;
  };

  if (const auto symbol = FindElfSymbol(file, kBlockSymbol)) {
    if (!symbol->hasFileBytes) {
      *error = std::string("the symbol ") + kBlockSymbol + " lies in " + symbol->section +
               ", which has no bytes in the file";
      return std::nullopt;
    }
    if (symbol->size != blockSize) {
      *error = std::string("the symbol ") + kBlockSymbol + " has " + std::to_string(symbol->size) +
               " bytes, not " + std::to_string(blockSize);
      return std::nullopt;
    }
    const std::string problem = LayoutProblem(file, symbol->fileOffset, blockSize);
    if (!problem.empty()) {
      *error = std::string("the symbol ") + kBlockSymbol + " at file offset " +
               std::to_string(symbol->fileOffset) + " is not a package block: " + problem;
      return std::nullopt;
    }
    if (candidates.size() > 1) {
      *error = "more than one package block in the file, at offsets " + listOffsets();
      return std::nullopt;
    }
    return BlockLocation{symbol->fileOffset, true, symbol->section};
  }
  if (candidates.empty()) {
    *error = "no package block in the file";
    return std::nullopt;
  }
  if (candidates.size() > 1) {
    *error = "more than one package block in the file, at offsets " + listOffsets();
    return std::nullopt;
  }
  return BlockLocation{candidates[0], false, ElfSectionAt(file, candidates[0])};
}

}  // namespace pack
