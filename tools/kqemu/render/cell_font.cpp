#include "tools/kqemu/render/cell_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kqemu {
namespace {

FT_Library Library() {
  static FT_Library library = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  return library;
}

// The file fontconfig matches for a family name, or "" when none.
std::string FindFile(const char* family, int& index) {
  if (FcInit() == FcFalse) return "";
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* found = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (found == nullptr) return "";
  std::string file;
  FcChar8* name = nullptr;
  if (FcPatternGetString(found, FC_FILE, 0, &name) == FcResultMatch && name != nullptr)
    file = reinterpret_cast<const char*>(name);
  index = 0;
  FcPatternGetInteger(found, FC_INDEX, 0, &index);
  FcPatternDestroy(found);
  return file;
}

// One face set to a cell size: the em size whose ascent + descent come nearest the cell's
// height, scaled across so that the face's average character is the cell's width.
class Face {
 public:
  static std::unique_ptr<Face> Open(const char* family, int width, int height) {
    FT_Library library = Library();
    int index = 0;
    const std::string file = library != nullptr ? FindFile(family, index) : "";
    FT_Face face = nullptr;
    if (file.empty() || FT_New_Face(library, file.c_str(), index, &face) != 0) return nullptr;
    std::unique_ptr<Face> f(new Face(face));
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    const int units = face->units_per_EM > 0 ? face->units_per_EM : 2048;
    const int line =
        face->ascender - face->descender > 0 ? face->ascender - face->descender : units;
    const long em = std::max(1L, std::lround(static_cast<double>(height) * units / line));
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const double average = os2 != nullptr && os2->xAvgCharWidth > 0
                               ? static_cast<double>(os2->xAvgCharWidth) / units
                               : 0.5;
    const long em_width = std::max(1L, std::lround(width / average));
    if (FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(em_width), static_cast<FT_UInt>(em)) != 0)
      return nullptr;
    f->ascent_ = static_cast<int>(face->size->metrics.ascender >> 6);
    return f;
  }
  ~Face() { FT_Done_Face(face_); }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  bool Has(char32_t code_point) const { return FT_Get_Char_Index(face_, code_point) != 0; }

  // The glyph's advance centred in the cell, its baseline at the face's ascent.
  void Draw(Canvas& cell, char32_t code_point) const {
    const FT_UInt index = FT_Get_Char_Index(face_, code_point);
    if (FT_Load_Glyph(face_, index, FT_LOAD_TARGET_MONO) != 0) return;
    FT_GlyphSlot slot = face_->glyph;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0)
      return;
    const FT_Bitmap& b = slot->bitmap;
    if (b.pixel_mode != FT_PIXEL_MODE_MONO) return;
    const int advance = static_cast<int>((slot->advance.x + 32) >> 6);
    const int left = (cell.width() - advance) / 2 + slot->bitmap_left;
    const int top = ascent_ - slot->bitmap_top;
    for (int r = 0; r < static_cast<int>(b.rows); ++r) {
      const int from = b.pitch >= 0 ? r : static_cast<int>(b.rows) - 1 - r;
      const unsigned char* row = b.buffer + static_cast<std::ptrdiff_t>(from) * std::abs(b.pitch);
      for (int c = 0; c < static_cast<int>(b.width); ++c)
        if (row[c >> 3] & (0x80 >> (c & 7))) cell.Set(left + c, top + r);
    }
  }

 private:
  explicit Face(FT_Face face) : face_(face) {}
  FT_Face face_;
  int ascent_ = 0;
};

// The faces for a cell size, opened once: the text face first, then the one for what it lacks.
const std::pair<std::unique_ptr<Face>, std::unique_ptr<Face>>& FacesFor(int width, int height) {
  static std::map<std::pair<int, int>, std::pair<std::unique_ptr<Face>, std::unique_ptr<Face>>>
      faces;
  auto it = faces.find({width, height});
  if (it == faces.end()) {
    it = faces
             .emplace(std::make_pair(width, height),
                      std::make_pair(Face::Open("DejaVu Sans Mono", width, height),
                                     Face::Open("WenQuanYi Micro Hei Mono", width, height)))
             .first;
  }
  return it->second;
}

}  // namespace

bool DrawCharacter(Canvas& cell, char32_t code_point) {
  const auto& [text, wide] = FacesFor(cell.width(), cell.height());
  if (!text) return false;
  if (!text->Has(code_point) && wide && wide->Has(code_point)) {
    wide->Draw(cell, code_point);
  } else {
    text->Draw(cell, code_point);
  }
  return true;
}

}  // namespace kqemu
