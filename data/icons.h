// The program's own icons and button glyphs, drawn from a few vector shapes at first use: 32-bit
// pixels 0xAARRGGBB, row by row from the top, transparent where nothing is drawn.
#pragma once

#include <cstdint>
#include <vector>

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // width * height pixels

  // The pixel at (x, y); 0 (transparent) outside the image.
  std::uint32_t At(int x, int y) const;
};

// 32 x 32: a yellow warning triangle with a black exclamation mark.
const IconImage& WarningTriangleIcon();
// 32 x 32: the dialogs' window icon, a white speech bubble with a blue question mark.
const IconImage& QuestionBubbleIcon();
// 32 x 32: a green check mark (a verified step).
const IconImage& GreenCheckIcon();
// 32 x 32: a red cross (a failed step).
const IconImage& RedCrossIcon();

// 112 x 94, opaque on white: the wizard edition's brand mark, a disc with a blue "C" swept
// around its hub over the name CORVANE in block letters.
const IconImage& CorvaneBrandMark();

// Two-state button glyphs, 32 x 16: the left 16 x 16 half is the normal look, the right half
// the disabled look (the same shape, grey and embossed). For a button with two glyphs.
const IconImage& YesButtonGlyph();  // a green check
const IconImage& NoButtonGlyph();   // a red cross
