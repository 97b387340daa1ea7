// Writes pictures as PNG files: 1-bit black on white, or 8-bit RGB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kqemu/render/canvas.h"

namespace kqemu {

// Encodes the canvas as a 1-bit greyscale PNG (black dots black, the rest white).
std::vector<std::uint8_t> EncodePng(const Canvas& canvas);
// Encodes width x height RGB pixels (3 bytes each, rows top to bottom).
std::vector<std::uint8_t> EncodePngRgb(int width, int height, const std::vector<std::uint8_t>& rgb);

// Writes the bytes to `path` through a temporary file and a rename, so that a reader never sees
// half a file. Returns false on failure.
bool WriteFileAtomic(const std::string& path, const std::vector<std::uint8_t>& bytes);
bool WritePng(const std::string& path, const Canvas& canvas);

// Decodes a PNG written by EncodePng or EncodePngRgb (for the tests' picture comparisons);
// returns false for anything else.
bool DecodePng(const std::vector<std::uint8_t>& png, int& width, int& height,
               std::vector<std::uint8_t>& rgb);

}  // namespace kqemu
