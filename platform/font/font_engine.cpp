#include "platform/font/font_engine.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kq::font {

namespace {

constexpr int kDefaultCellHeight = 16;
constexpr int kRegularWeight = 400;
constexpr int kBoldFrom = 600;  // requests from here on want a bold face
constexpr std::size_t kFontCacheSize = 16;
// No surface is near this size; a larger request would only make FreeType render glyph bitmaps
// of gigabytes.
constexpr int kMaxEm = 2048;

std::recursive_mutex g_mutex;  // guards the FreeType library, fontconfig and the font cache

FT_Library Library() {
  static FT_Library library = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return library;
}

}  // namespace

struct Font::Impl {
  std::string file;
  FT_Face face = nullptr;
  std::unordered_map<char32_t, Glyph> glyphs;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  Glyph missing;

  ~Impl() {
    if (face != nullptr) {
      std::lock_guard<std::recursive_mutex> lock(g_mutex);
      FT_Done_Face(face);
    }
  }
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::~Font() = default;

const char* Font::File() const { return impl_->file.c_str(); }

namespace {

struct Match {
  std::string file;
  int index = 0;
};

bool MatchFace(const char* face, int weight, Match* out) {
  if (FcInit() == FcFalse) return false;
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return false;
  if (face != nullptr && face[0] != '\0')
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face));
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* found = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (found == nullptr) return false;
  FcChar8* file = nullptr;
  bool ok = FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch && file != nullptr;
  if (ok) {
    out->file = reinterpret_cast<const char*>(file);
    int index = 0;
    if (FcPatternGetInteger(found, FC_INDEX, 0, &index) == FcResultMatch) out->index = index;
  }
  FcPatternDestroy(found);
  return ok;
}

struct CacheEntry {
  std::string face;
  int height, width, weight;
  std::shared_ptr<Font> font;
};
std::list<CacheEntry> g_cache;  // most recently used first

}  // namespace

std::shared_ptr<Font> Font::Open(const FontRequest& wanted_font) {
  const char* face_name = wanted_font.face != nullptr ? wanted_font.face : "";
  const int weight =
      wanted_font.weight == 0 ? kRegularWeight : std::clamp(wanted_font.weight, 1, 1000);
  // A font dropped from the cache is destroyed after the lock is given back: destroying its
  // face takes the lock too.
  std::shared_ptr<Font> evicted;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
    if (it->height == wanted_font.height && it->width == wanted_font.width &&
        it->weight == weight && it->face == face_name) {
      g_cache.splice(g_cache.begin(), g_cache, it);
      return it->font;
    }
  }

  FT_Library library = Library();
  Match match;
  if (library == nullptr || !MatchFace(face_name, weight, &match)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->file = match.file;
  if (FT_New_Face(library, match.file.c_str(), match.index, &impl->face) != 0) {
    impl->face = nullptr;
    return nullptr;
  }
  FT_Face face = impl->face;
  FT_Select_Charmap(face, FT_ENCODING_UNICODE);

  // The em size: a cell height is turned into the em size whose ascent + descent come nearest.
  const int units = face->units_per_EM > 0 ? face->units_per_EM : 2048;
  const int cell_units =
      face->ascender - face->descender > 0 ? face->ascender - face->descender : units;
  // Worked out in a wider type: the magnitude of the most negative height does not fit an int.
  long long wanted_em = 0;
  if (wanted_font.height < 0) {
    wanted_em = -static_cast<long long>(wanted_font.height);
  } else {
    const int cell = wanted_font.height > 0 ? wanted_font.height : kDefaultCellHeight;
    wanted_em = std::llround(static_cast<double>(cell) * units / cell_units);
  }
  const int em = static_cast<int>(std::clamp<long long>(wanted_em, 1, kMaxEm));
  int em_width = em;
  if (wanted_font.width != 0) {
    // The average character width of the face, scaled to the requested one.
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const double average = os2 != nullptr && os2->xAvgCharWidth > 0
                               ? static_cast<double>(os2->xAvgCharWidth) / units
                               : 0.5;
    const double wanted = std::abs(static_cast<double>(wanted_font.width)) / average;
    em_width = static_cast<int>(std::clamp(std::lround(wanted), 1L, static_cast<long>(kMaxEm)));
  }
  if (FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(em_width), static_cast<FT_UInt>(em)) != 0)
    return nullptr;

  std::shared_ptr<Font> font(new Font(std::move(impl)));
  font->em_height_ = em;
  font->em_width_ = em_width;
  font->face_index_ = match.index;
  font->ascent_ = static_cast<int>(face->size->metrics.ascender >> 6);
  font->descent_ = static_cast<int>(-(face->size->metrics.descender >> 6));
  // The weight of the face itself, as its own tables give it.
  const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const bool face_is_bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0 ||
                            (os2 != nullptr && os2->usWeightClass >= kBoldFrom);
  font->embolden_ = weight >= kBoldFrom && !face_is_bold;
  font->impl_->missing = font->GlyphOf(kUndecodable);

  g_cache.push_front(CacheEntry{face_name, wanted_font.height, wanted_font.width, weight, font});
  if (g_cache.size() > kFontCacheSize) {
    evicted = std::move(g_cache.back().font);
    g_cache.pop_back();
  }
  return font;
}

const Font::Glyph& Font::GlyphOf(char32_t code_point) {
  auto it = impl_->glyphs.find(code_point);
  if (it != impl_->glyphs.end()) return it->second;

  Glyph glyph;
  FT_Face face = impl_->face;
  const FT_UInt index = code_point == kUndecodable ? 0 : FT_Get_Char_Index(face, code_point);
  if (FT_Load_Glyph(face, index, FT_LOAD_TARGET_MONO) == 0) {
    FT_GlyphSlot slot = face->glyph;
    if (embolden_) FT_GlyphSlot_Embolden(slot);
    if (slot->format == FT_GLYPH_FORMAT_BITMAP || FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) == 0) {
      const FT_Bitmap& b = slot->bitmap;
      glyph.width = static_cast<int>(b.width);
      glyph.rows = static_cast<int>(b.rows);
      glyph.pitch = (glyph.width + 7) / 8;
      glyph.left = slot->bitmap_left;
      glyph.top = slot->bitmap_top;
      if (b.pixel_mode == FT_PIXEL_MODE_MONO && glyph.width > 0 && glyph.rows > 0) {
        auto bits = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(glyph.pitch) *
                                                     static_cast<std::size_t>(glyph.rows));
        for (int r = 0; r < glyph.rows; ++r) {
          const std::uint8_t* src = b.buffer + static_cast<std::ptrdiff_t>(r) * b.pitch;
          if (b.pitch < 0)
            src = b.buffer + static_cast<std::ptrdiff_t>(glyph.rows - 1 - r) * -b.pitch;
          std::memcpy(bits.get() + static_cast<std::size_t>(r) * glyph.pitch, src,
                      static_cast<std::size_t>(glyph.pitch));
        }
        glyph.bits = bits.get();
        impl_->storage.push_back(std::move(bits));
      } else {
        glyph.width = glyph.rows = 0;
      }
    }
    glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
  }
  return impl_->glyphs.emplace(code_point, glyph).first->second;
}

Extent Font::Measure(const char32_t* text, std::size_t length) {
  Extent e{0, CellHeight()};
  for (std::size_t i = 0; i < length; ++i) e.cx += GlyphOf(text[i]).advance;
  return e;
}

namespace {

void FillRow(std::uint8_t* row, int from, int to, std::uint8_t value) {
  const std::uint8_t fill = value != 0 ? 0xFF : 0x00;
  while (from < to && (from & 7) != 0) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (from & 7));
    row[from >> 3] =
        static_cast<std::uint8_t>(value != 0 ? row[from >> 3] | mask : row[from >> 3] & ~mask);
    ++from;
  }
  if (to - from >= 8) {
    std::memset(row + (from >> 3), fill, static_cast<std::size_t>((to - from) >> 3));
    from += (to - from) & ~7;
  }
  while (from < to) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (from & 7));
    row[from >> 3] =
        static_cast<std::uint8_t>(value != 0 ? row[from >> 3] | mask : row[from >> 3] & ~mask);
    ++from;
  }
}

}  // namespace

Extent Font::Draw(MonoBitmap& target, const ClipRect& clip, int x, int y, const char32_t* text,
                  std::size_t length, const DrawStyle& style) {
  const Extent extent = Measure(text, length);
  const int left = std::max({clip.left, 0});
  const int top = std::max({clip.top, 0});
  const int right = std::min(clip.right, target.width);
  const int bottom = std::min(clip.bottom, target.height);
  if (left >= right || top >= bottom || target.bits == nullptr) return extent;
  const std::uint8_t ink = style.ink != 0 ? 1 : 0;

  if (style.opaque) {
    const int x0 = std::max(left, x), x1 = std::min<long long>(right, 0LL + x + extent.cx);
    const int y0 = std::max(top, y), y1 = std::min<long long>(bottom, 0LL + y + extent.cy);
    for (int row = y0; row < y1; ++row)
      FillRow(target.bits + static_cast<std::ptrdiff_t>(row) * target.stride, x0, x1,
              style.background);
  }

  long long pen = x;
  const long long baseline = 0LL + y + ascent_;
  for (std::size_t i = 0; i < length; ++i) {
    const Glyph& g = GlyphOf(text[i]);
    const long long gx = pen + g.left;
    const long long gy = baseline - g.top;
    pen += g.advance;
    if (g.bits == nullptr || gx >= right || gy >= bottom || gx + g.width <= left ||
        gy + g.rows <= top)
      continue;
    const int r0 = static_cast<int>(std::max<long long>(0, top - gy));
    const int r1 = static_cast<int>(std::min<long long>(g.rows, bottom - gy));
    const int c0 = static_cast<int>(std::max<long long>(0, left - gx));
    const int c1 = static_cast<int>(std::min<long long>(g.width, right - gx));
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* src = g.bits + static_cast<std::ptrdiff_t>(r) * g.pitch;
      std::uint8_t* dst = target.bits + static_cast<std::ptrdiff_t>(gy + r) * target.stride;
      for (int c = c0; c < c1; ++c) {
        if ((src[c >> 3] & (0x80 >> (c & 7))) == 0) continue;
        const int px = static_cast<int>(gx + c);
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (px & 7));
        if (ink != 0)
          dst[px >> 3] |= mask;
        else
          dst[px >> 3] &= static_cast<std::uint8_t>(~mask);
      }
    }
  }
  return extent;
}

// --- host code page -----------------------------------------------------------------------------

namespace {

void CodePageFromEnvironment(char* out, std::size_t size) {
  const char* forced = std::getenv("KQ_CODEPAGE");
  if (forced != nullptr && forced[0] != '\0') {
    std::snprintf(out, size, "%s", forced);
    return;
  }
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') {
      locale = v;
      break;
    }
  }
  // language_TERRITORY.CHARSET@modifier: the charset, where there is one.
  const char* dot = locale != nullptr ? std::strchr(locale, '.') : nullptr;
  if (dot == nullptr || dot[1] == '\0' || dot[1] == '@') {
    std::snprintf(out, size, "UTF-8");
    return;
  }
  const char* end = std::strchr(dot + 1, '@');
  const std::size_t n =
      end != nullptr ? static_cast<std::size_t>(end - dot - 1) : std::strlen(dot + 1);
  std::snprintf(out, size, "%.*s", static_cast<int>(n), dot + 1);
}

// One converter, kept for the code page it was opened for.
struct Converter {
  char code_page[64] = {};
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  bool utf8 = false;
};
Converter g_converter;
std::mutex g_converter_mutex;

bool IsUtf8Name(const char* name) {
  return strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0;
}

// Decodes UTF-8 without iconv: the common case, and the fallback for an unknown code page.
std::size_t DecodeUtf8(const unsigned char* p, std::size_t length, char32_t* out,
                       std::size_t capacity, std::size_t* consumed) {
  std::size_t i = 0, n = 0;
  while (i < length && n < capacity) {
    const unsigned char c = p[i];
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < length;
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char t = p[i + static_cast<std::size_t>(k)];
      if ((t & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (ok && ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
               (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out[n++] = cp;
      i += static_cast<std::size_t>(extra) + 1;
    } else {
      out[n++] = kUndecodable;
      i += 1;
    }
  }
  if (consumed != nullptr) *consumed = i;
  return n;
}

}  // namespace

void HostCodePage(char* out, std::size_t size) { CodePageFromEnvironment(out, size); }

std::size_t DecodeHostText(const char* bytes, std::size_t length, char32_t* out,
                           std::size_t capacity, std::size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (bytes == nullptr || length == 0 || capacity == 0) return 0;
  char code_page[64];
  CodePageFromEnvironment(code_page, sizeof code_page);

  std::lock_guard<std::mutex> lock(g_converter_mutex);
  Converter& conv = g_converter;
  if (std::strcmp(conv.code_page, code_page) != 0) {
    if (conv.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(conv.cd);
    std::snprintf(conv.code_page, sizeof conv.code_page, "%s", code_page);
    conv.utf8 = IsUtf8Name(code_page);
    conv.cd = conv.utf8 ? reinterpret_cast<iconv_t>(-1) : iconv_open("UTF-32LE", code_page);
  }
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  if (conv.utf8 || conv.cd == reinterpret_cast<iconv_t>(-1))
    return DecodeUtf8(in, length, out, capacity, consumed);

  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  std::size_t i = 0, n = 0;
  while (i < length && n < capacity) {
    unsigned char units[4 * 8];
    char* src = const_cast<char*>(bytes + i);
    std::size_t src_left = length - i;
    char* dst = reinterpret_cast<char*>(units);
    // A few code points at a time, so that no more are decoded than `out` can take.
    const std::size_t want = std::min<std::size_t>(capacity - n, 8);
    std::size_t dst_left = want * 4;
    const std::size_t r = iconv(conv.cd, &src, &src_left, &dst, &dst_left);
    const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
    const std::size_t produced = (want * 4 - dst_left) / 4;
    for (std::size_t k = 0; k < produced; ++k) {
      const unsigned char* u = units + 4 * k;
      out[n++] = static_cast<char32_t>(u[0] | (u[1] << 8) | (u[2] << 16) |
                                       (static_cast<char32_t>(u[3]) << 24));
    }
    i = static_cast<std::size_t>(src - bytes);
    if (error == EILSEQ || error == EINVAL) {
      if (n < capacity) {
        out[n++] = kUndecodable;
        i += 1;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
      }
    } else if (error != 0 && error != E2BIG) {
      break;
    } else if (produced == 0 && error == 0) {
      break;
    }
  }
  if (consumed != nullptr) *consumed = i;
  return n;
}

}  // namespace kq::font
