// Face loading: the face fontconfig matches for a request, opened by FreeType at the request's
// sizes, and the cache of fonts made so far.
#include <fontconfig/fontconfig.h>
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <list>

#include "platform/font/font_internal.h"
// clang-format off
#include FT_TRUETYPE_TABLES_H
// clang-format on

namespace kq::font {

namespace {

constexpr int kDefaultCellHeight = 16;
constexpr int kRegularWeight = 400;
constexpr int kBoldFrom = 600;  // requests from here on want a bold face
constexpr std::size_t kFontCacheSize = 16;
// No surface is near this size; a larger request would only make FreeType render glyph bitmaps
// of gigabytes.
constexpr int kMaxEm = 2048;

}  // namespace

// Recursive because its holders nest: FallbackFor keeps it while OpenFile takes it again, and an
// Open that fails destroys its half-made Impl, whose destructor locks too.
std::recursive_mutex& EngineMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Started on the first call and shared from then on. A failed start is kept as null and not tried
// again.
FT_Library Library() {
  static FT_Library library = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return library;
}

// Runs for half-made fonts too, hence the null checks. A fallback with no other owner is destroyed
// here and locks again in its own destructor. The HarfBuzz font goes before the face so that it
// cannot outlast it.
Font::Impl::~Impl() {
  std::lock_guard<std::recursive_mutex> lock(EngineMutex());
  fallbacks.clear();
  if (hb_font != nullptr) hb_font_destroy(hb_font);
  if (face != nullptr) FT_Done_Face(face);
}

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::~Font() = default;

// The pointer belongs to this font and is good only while the font lives.
const char* Font::File() const { return impl_->file.c_str(); }

namespace {

struct Match {
  std::string file;
  std::string family;
  int index = 0;
};

// Takes the nearest scalable face, not an exact one: a name that is not installed can still get a
// substitute, and an empty name leaves the choice to fontconfig's configuration.
bool MatchFace(const char* face, int weight, Match* out) {
  if (FcInit() == FcFalse) return false;
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return false;
  if (face != nullptr && face[0] != '\0')
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face));
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  // Both substitutions must come before FcFontMatch, which expects the configured rules and the
  // defaults to be filled in already.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* found = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (found == nullptr) return false;
  FcChar8* file = nullptr;
  bool ok = FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch && file != nullptr;
  if (ok) {
    // The string belongs to `found`, so it is copied before that pattern is destroyed.
    out->file = reinterpret_cast<const char*>(file);
    int index = 0;
    if (FcPatternGetInteger(found, FC_INDEX, 0, &index) == FcResultMatch) out->index = index;
    FcChar8* family = nullptr;
    if (FcPatternGetString(found, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr)
      out->family = reinterpret_cast<const char*>(family);
  }
  FcPatternDestroy(found);
  return ok;
}

// The key holds the sizes as asked but the weight as resolved: weights 0 and 400 share an entry,
// while heights 0 and 16 get one each.
struct CacheEntry {
  std::string face;
  int height, width, weight;
  std::shared_ptr<Font> font;
};
std::list<CacheEntry> g_cache;  // most recently used first

// Anything but 0 is held within 1 to 1000: 1200 becomes 1000 and -5 becomes 1.
int EffectiveWeight(int weight) {
  return weight == 0 ? kRegularWeight : std::clamp(weight, 1, 1000);
}

bool FaceIsBold(FT_Face face) {
  const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  return (face->style_flags & FT_STYLE_FLAG_BOLD) != 0 ||
         (os2 != nullptr && os2->usWeightClass >= kBoldFrom);
}

}  // namespace

// Equal requests share one Font while it is cached, and a caller's pointer keeps its font alive
// after eviction. Failures return null and are not remembered, so the next call tries again.
std::shared_ptr<Font> Font::Open(const FontRequest& wanted_font) {
  const char* face_name = wanted_font.face != nullptr ? wanted_font.face : "";
  const int weight = EffectiveWeight(wanted_font.weight);
  // A font dropped from the cache is destroyed after the lock is given back: destroying its
  // face takes the lock too.
  std::shared_ptr<Font> evicted;
  std::lock_guard<std::recursive_mutex> lock(EngineMutex());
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
  impl->family = match.family;
  if (FT_New_Face(library, match.file.c_str(), match.index, &impl->face) != 0) {
    // Null keeps the destructor from closing a face that never opened.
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
    // With 2048 units to the em and a cell of 2400 units, a height of 16 gives 16 * 2048 / 2400 =
    // 13.65, so an em of 14.
    wanted_em = std::llround(static_cast<double>(cell) * units / cell_units);
  }
  const int em = static_cast<int>(std::clamp<long long>(wanted_em, 1, kMaxEm));
  int em_width = em;
  if (wanted_font.width != 0) {
    // The average character width of the face, scaled to the requested one.
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // A share of the em: 1024 of 2048 units is 0.5, so a requested width of 8 gives a horizontal
    // em of 16. The width's sign is ignored.
    const double average = os2 != nullptr && os2->xAvgCharWidth > 0
                               ? static_cast<double>(os2->xAvgCharWidth) / units
                               : 0.5;
    const double wanted = std::abs(static_cast<double>(wanted_font.width)) / average;
    em_width = static_cast<int>(std::clamp(std::lround(wanted), 1L, static_cast<long>(kMaxEm)));
  }
  if (FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(em_width), static_cast<FT_UInt>(em)) != 0)
    return nullptr;

  // The resolved weight is stored because FallbackFor matches with it and OpenFile tests it
  // against kBoldFrom.
  impl->request = FontRequest{"", wanted_font.height, wanted_font.width, weight};
  std::shared_ptr<Font> font(new Font(std::move(impl)));
  font->em_height_ = em;
  font->em_width_ = em_width;
  font->face_index_ = match.index;
  font->ascent_ = static_cast<int>(face->size->metrics.ascender >> 6);
  // Metrics are in 1/64 pixel, negative below the baseline: -256 >> 6 is -4, kept as a descent of
  // 4.
  font->descent_ = static_cast<int>(-(face->size->metrics.descender >> 6));
  // Stays false when the matched face is bold already, even if bold was asked for.
  font->embolden_ = weight >= kBoldFrom && !FaceIsBold(face);
  font->impl_->missing = font->GlyphOf(kUndecodable);

  g_cache.push_front(CacheEntry{face_name, wanted_font.height, wanted_font.width, weight, font});
  if (g_cache.size() > kFontCacheSize) {
    evicted = std::move(g_cache.back().font);
    g_cache.pop_back();
  }
  return font;
}

// Takes the em sizes of `like` instead of working them out from the height again, so both fonts
// share an em though their ascents may differ. The result stays out of g_cache; FallbackFor keeps
// it in `fallbacks`.
std::shared_ptr<Font> Font::Impl::OpenFile(const std::string& file, int index, const Font& like) {
  std::lock_guard<std::recursive_mutex> lock(EngineMutex());
  FT_Library library = Library();
  if (library == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->file = file;
  impl->request = like.impl_->request;
  if (FT_New_Face(library, file.c_str(), index, &impl->face) != 0) {
    impl->face = nullptr;
    return nullptr;
  }
  FT_Face face = impl->face;
  FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  if (FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(like.em_width_),
                         static_cast<FT_UInt>(like.em_height_)) != 0)
    return nullptr;
  std::shared_ptr<Font> font(new Font(std::move(impl)));
  font->em_height_ = like.em_height_;
  font->em_width_ = like.em_width_;
  font->face_index_ = index;
  font->ascent_ = static_cast<int>(face->size->metrics.ascender >> 6);
  font->descent_ = static_cast<int>(-(face->size->metrics.descender >> 6));
  font->embolden_ = like.impl_->request.weight >= kBoldFrom && !FaceIsBold(face);
  font->impl_->missing = font->GlyphOf(kUndecodable);
  return font;
}

}  // namespace kq::font
