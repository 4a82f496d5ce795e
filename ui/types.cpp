// Colour resolution: plain colours are 0x00BBGGRR, system colours take the classic values.
#include "ui/types.h"

namespace ui {

Rgb ResolveColor(Color color) {
  if ((color & 0xFF000000u) == 0xFF000000u) {
    static constexpr Rgb kSystem[] = {
        {212, 208, 200},  // 0 scroll bar
        {58, 110, 165},   // 1 background
        {10, 36, 106},    // 2 active caption
        {128, 128, 128},  // 3 inactive caption
        {212, 208, 200},  // 4 menu
        {255, 255, 255},  // 5 window
        {0, 0, 0},        // 6 window frame
        {0, 0, 0},        // 7 menu text
        {0, 0, 0},        // 8 window text
        {255, 255, 255},  // 9 caption text
        {212, 208, 200},  // 10 active border
        {212, 208, 200},  // 11 inactive border
        {128, 128, 128},  // 12 application workspace
        {10, 36, 106},    // 13 highlight
        {255, 255, 255},  // 14 highlight text
        {212, 208, 200},  // 15 button face
        {128, 128, 128},  // 16 button shadow
        {128, 128, 128},  // 17 grey text
        {0, 0, 0},        // 18 button text
        {212, 208, 200},  // 19 inactive caption text
        {255, 255, 255},  // 20 button highlight
        {64, 64, 64},     // 21 3D dark shadow
        {212, 208, 200},  // 22 3D light
        {0, 0, 0},        // 23 info text
        {255, 255, 225},  // 24 info background
        {181, 181, 181},  // 25 (unused)
        {0, 0, 128},      // 26 hot light
        {166, 202, 240},  // 27 gradient active caption
        {192, 192, 192},  // 28 gradient inactive caption
    };
    const std::uint32_t index = color & 0xFFu;
    if (index < sizeof(kSystem) / sizeof(kSystem[0])) return kSystem[index];
    return {0, 0, 0};
  }
  return {static_cast<std::uint8_t>(color & 0xFF), static_cast<std::uint8_t>((color >> 8) & 0xFF),
          static_cast<std::uint8_t>((color >> 16) & 0xFF)};
}

}  // namespace ui
