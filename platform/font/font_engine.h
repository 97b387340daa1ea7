// The font engine: host fonts found by fontconfig, rendered monochrome by FreeType.
//
// A font is made from a face name, a height, an average character width and a weight, and
// behaves as the library's callers expect of a Windows font made from the same values:
//   - the face name is matched by fontconfig; an unknown or empty name gets its best match;
//   - height > 0 is the cell height (ascent + descent) in pixels, height < 0 the em height, 0 a
//     cell height of 16; the cell actually made may differ from a positive request by a pixel,
//     since em sizes are whole pixels;
//   - width != 0 is the average character width: glyphs are scaled horizontally to it;
//   - em sizes are limited to 2048 pixels both ways, far beyond any surface;
//   - the weight picks the nearest weight of the family (0 means regular, 400); bold (600 and
//     up) is synthesised where the family has no bold face.
// Text in scripts of one glyph per letter (Latin, Greek, Cyrillic, CJK) is measured as the sum of
// the glyphs' advance widths, without kerning, and one cell high. A paragraph with right-to-left
// or shaped text (Arabic, Hebrew, Thai, the Indic scripts, Khmer) is laid out by the bidi
// algorithm and shaped by HarfBuzz, run by run; it still starts at the given x and is as wide as
// its glyphs' advances. A character the face has no glyph for is drawn in fontconfig's fallback
// face for it. Drawing puts the top of the cell at the given y and sets glyph pixels exactly as
// FreeType's monochrome rendering does (no smoothing).
//
// Faces, sizes and rendered glyphs are cached: after the first use of a font and of a glyph,
// measuring and drawing text of the simple scripts allocate nothing. A paragraph that is laid
// out is laid out once while the same text is measured and drawn again (the bidi algorithm
// allocates as it works). A font is not safe to use from two threads at once; `Font::Open` is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kq::font {

// The code point that stands for a byte the host code page cannot decode: it draws the font's
// missing-glyph box.
inline constexpr char32_t kUndecodable = 0xFFFFFFFF;

// The font a caller asks for: the nearest face the system has, at these sizes in pixels (0: the
// face's default) and this weight (0: regular).
struct FontRequest {
  const char* face = "";  // nullptr reads as empty
  int height = 0;
  int width = 0;
  int weight = 0;
};

// A 1-bit picture, `stride` bytes a row, the leftmost pixel of each byte in bit 0x80. The bits
// belong to the caller.
struct MonoBitmap {
  std::uint8_t* bits = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Pixels outside [left, right) x [top, bottom) are never touched.
struct ClipRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct Extent {
  int cx = 0;
  int cy = 0;
};

// How text is drawn into a MonoBitmap: glyph pixels get `ink` (1 or 0); with `opaque` the other
// pixels of the text's cells get `background`, otherwise they are left alone.
struct DrawStyle {
  std::uint8_t ink = 1;
  bool opaque = true;
  std::uint8_t background = 0;
};

class Font {
 public:
  // The font for `wanted_font`, shared with every other holder of the same description; nullptr
  // when no font at all can be loaded (no fonts installed).
  static std::shared_ptr<Font> Open(const FontRequest& wanted_font);

  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  int CellHeight() const { return ascent_ + descent_; }
  int Ascent() const { return ascent_; }
  int Descent() const { return descent_; }
  // The em size in pixels the face is set to, vertically and horizontally.
  int EmHeight() const { return em_height_; }
  int EmWidth() const { return em_width_; }
  // The font file and face index fontconfig matched, and whether bold is synthesised.
  const char* File() const;
  int FaceIndex() const { return face_index_; }
  bool SynthesisedBold() const { return embolden_; }
  // The font file that draws `code_point`: this font's, or that of the fallback face used where
  // this one has no glyph for it.
  const char* FileOf(char32_t code_point);

  Extent Measure(const char32_t* text, std::size_t length);
  // Draws the text with the top-left corner of its cell at (x, y), clipped to `clip` and the
  // bitmap. Returns the extent drawn (as Measure).
  Extent Draw(MonoBitmap& target, const ClipRect& clip, int x, int y, const char32_t* text,
              std::size_t length, const DrawStyle& style = {});

  // One rendered glyph, for callers that place glyphs themselves: its bits (`pitch` bytes a
  // row, leftmost pixel in bit 0x80), its offset from the pen position on the baseline (left
  // to the right, top upward) and its advance width. Valid until the font is destroyed.
  struct Glyph {
    const std::uint8_t* bits = nullptr;
    int width = 0, rows = 0, pitch = 0;
    int left = 0, top = 0;
    int advance = 0;
  };
  const Glyph& GlyphOf(char32_t code_point);

  // The engine's own state, defined inside it.
  struct Impl;

 private:
  explicit Font(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int ascent_ = 0, descent_ = 0, em_height_ = 0, em_width_ = 0, face_index_ = 0;
  bool embolden_ = false;
};

// Decodes `length` bytes of text in the host code page into code points: $KQ_CODEPAGE when set
// (any name iconv knows: CP1252, CP437, GBK, BIG5, SHIFT_JIS, UTF-8), else the charset named by
// the first of $LC_ALL, $LC_CTYPE, $LANG that is set (the process locale is not changed), UTF-8
// for the C locale or none. Each byte that does not decode gives kUndecodable. Writes at most
// `capacity` code points and returns how many it wrote; `*consumed` (when not nullptr) is set to
// the bytes they came from, so that a long text can be decoded piece by piece.
std::size_t DecodeHostText(const char* bytes, std::size_t length, char32_t* out,
                           std::size_t capacity, std::size_t* consumed = nullptr);

// The code page name DecodeHostText uses now, as described above (for example "CP1252").
void HostCodePage(char* out, std::size_t size);

}  // namespace kq::font
