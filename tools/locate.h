// Finding the package block in a built executable: by its symbol in the ELF file, or by the
// fixed markers at their fixed offsets; a match is trusted only after its whole layout checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "package/package_block.h"

namespace pack {

inline constexpr const char* kBlockSymbol = "zephyr_package_block";

struct BlockLocation {
  std::size_t offset = 0;  // file offset of the block
  bool bySymbol = false;   // found through the symbol table
  std::string section;     // the ELF section holding it, empty when unknown
};

struct ElfSymbol {
  std::size_t fileOffset = 0;
  std::uint64_t size = 0;
  std::string section;
  bool hasFileBytes = true;  // false for a section without file contents (.bss)
};

// The symbol `name` of an ELF file (32- or 64-bit, either byte order), if the file has a
// symbol table that names it and the symbol's bytes lie inside the file.
std::optional<ElfSymbol> FindElfSymbol(std::span<const std::uint8_t> file, const std::string& name);

// The name of the ELF section whose file contents hold `offset`, empty when none does.
std::string ElfSectionAt(std::span<const std::uint8_t> file, std::size_t offset);

// The bytes of a package block before its image space: texts, rules, entries, mask tables.
std::size_t BlockHeadSize();

// What is wrong with a package block at `offset` of `file`, or an empty text when its whole
// layout (size, marker, every settings key and image entry key) is in place. `blockSize` is the
// block's size: the program's block, or for a small synthetic file (the fuzz target's) a block
// with a smaller image space; it is never taken as less than BlockHeadSize().
std::string LayoutProblem(std::span<const std::uint8_t> file, std::size_t offset,
                          std::size_t blockSize = kPackageBlockSize);

// The one package block of `file`, of `blockSize` bytes. On failure, `error` says why: no
// block, more than one, or a symbol whose bytes are not a package block.
std::optional<BlockLocation> LocateBlock(std::span<const std::uint8_t> file, std::string* error,
                                         std::size_t blockSize = kPackageBlockSize);

}  // namespace pack
