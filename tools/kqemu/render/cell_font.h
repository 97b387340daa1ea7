// The emulators' own character pictures: DejaVu Sans Mono, and WenQuanYi Micro Hei Mono for what
// it lacks (katakana, kanji), found by fontconfig and rendered monochrome by FreeType into a
// cell. The emulators are the independent side the library is checked against, so they draw
// their text with no part of the library.
#pragma once

#include "tools/kqemu/render/canvas.h"

namespace kqemu {

// Draws `code_point` into `cell` (whose size is the font's: the face's ascent and descent fill
// its height and its average character its width), the glyph's advance centred and the top of
// the face's line at the top. A code point no face has gets DejaVu's missing-glyph box. Returns
// false (and draws nothing) when no font can be loaded at all.
bool DrawCharacter(Canvas& cell, char32_t code_point);

}  // namespace kqemu
