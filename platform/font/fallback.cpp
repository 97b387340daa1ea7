// Font fallback: where the face has no glyph for a character, the face fontconfig puts first
// among those that have it (for the face's family, weight and the character), opened at the
// same sizes. A run of text is drawn in one face: the requested one when it has every glyph,
// else the fallback with the most of them.
#include <fontconfig/fontconfig.h>

#include "platform/font/font_internal.h"

namespace kq::font {

namespace {

// Characters that need no glyph of their own: controls, joiners and bidi marks.
bool Ignorable(char32_t c) {
  return c < 0x20 || c == kUndecodable || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool Has(Font::Impl& impl, char32_t c) { return impl.IndexOf(c) != 0; }

// The face fontconfig sorts first among those with `code_point`, other than `font`'s own.
bool FindFace(const Font::Impl& impl, int weight, char32_t code_point, std::string* file,
              int* index) {
  if (FcInit() == FcFalse) return false;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  if (pattern == nullptr || wanted == nullptr) {
    if (pattern != nullptr) FcPatternDestroy(pattern);
    if (wanted != nullptr) FcCharSetDestroy(wanted);
    return false;
  }
  FcCharSetAddChar(wanted, code_point);
  if (!impl.family.empty())
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(impl.family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcCharSetDestroy(wanted);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* set = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  bool found = false;
  for (int i = 0; set != nullptr && i < set->nfont && !found; ++i) {
    FcCharSet* charset = nullptr;
    FcChar8* path = nullptr;
    FcBool scalable = FcFalse;
    if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch ||
        FcCharSetHasChar(charset, code_point) == FcFalse ||
        FcPatternGetString(set->fonts[i], FC_FILE, 0, &path) != FcResultMatch ||
        (FcPatternGetBool(set->fonts[i], FC_SCALABLE, 0, &scalable) == FcResultMatch &&
         scalable == FcFalse))
      continue;
    if (impl.file == reinterpret_cast<const char*>(path)) continue;
    *file = reinterpret_cast<const char*>(path);
    *index = 0;
    FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, index);
    found = true;
  }
  if (set != nullptr) FcFontSetDestroy(set);
  return found;
}

}  // namespace

Font* Font::Impl::FallbackFor(Font& font, char32_t code_point) {
  Impl& impl = *font.impl_;
  if (Ignorable(code_point) || impl.uncovered.count(code_point) != 0) return nullptr;
  for (const std::shared_ptr<Font>& f : impl.fallbacks)
    if (Has(*f->impl_, code_point)) return f.get();
  std::lock_guard<std::recursive_mutex> lock(EngineMutex());
  std::string file;
  int index = 0;
  std::shared_ptr<Font> opened;
  if (FindFace(impl, impl.request.weight, code_point, &file, &index))
    opened = OpenFile(file, index, font);
  if (opened == nullptr || !Has(*opened->impl_, code_point)) {
    impl.uncovered.insert(code_point);
    return nullptr;
  }
  impl.fallbacks.push_back(std::move(opened));
  return impl.fallbacks.back().get();
}

const char* Font::FileOf(char32_t code_point) {
  if (code_point == kUndecodable || Has(*impl_, code_point)) return File();
  Font* fallback = Impl::FallbackFor(*this, code_point);
  return fallback != nullptr ? fallback->File() : File();
}

Font& Font::Impl::FontForRun(Font& font, const char32_t* text, std::size_t start,
                             std::size_t length) {
  auto missing_in = [&](Font& f) {
    std::size_t missing = 0;
    for (std::size_t i = start; i < start + length; ++i)
      if (!Ignorable(text[i]) && !Has(*f.impl_, text[i])) ++missing;
    return missing;
  };
  std::size_t least = missing_in(font);
  Font* best = &font;
  for (std::size_t i = start; i < start + length && least > 0; ++i) {
    if (Ignorable(text[i]) || Has(*best->impl_, text[i])) continue;
    Font* candidate = FallbackFor(font, text[i]);
    if (candidate == nullptr || candidate == best) continue;
    const std::size_t missing = missing_in(*candidate);
    if (missing < least) {
      least = missing;
      best = candidate;
    }
  }
  return *best;
}

}  // namespace kq::font
