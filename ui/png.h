// A small PNG writer (uncompressed deflate blocks) for screenshots, and a reader of the same
// kind of files for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

// Writes `rgb` (width * height * 3 bytes, rows top to bottom) as an 8-bit RGB PNG.
bool WritePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);
// Reads a PNG written by WritePng (stored deflate blocks, RGB, no interlace); false otherwise.
bool ReadPng(const std::string& path, int* width, int* height, std::vector<std::uint8_t>* rgb);

}  // namespace ui
