// Glyphs: each glyph rendered once, monochrome, by FreeType, and kept by code point and by glyph
// index. A code point the face has no glyph for takes the glyph of a fallback face.
#include <cstring>

#include "platform/font/font_internal.h"
// clang-format off
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H
// clang-format on

namespace kq::font {

namespace {

// The glyph of `index` in the face, its bits kept in `storage`.
Font::Glyph Render(FT_Face face, unsigned index, bool embolden,
                   std::vector<std::unique_ptr<std::uint8_t[]>>* storage) {
  Font::Glyph glyph;
  if (FT_Load_Glyph(face, index, FT_LOAD_TARGET_MONO) != 0) return glyph;
  FT_GlyphSlot slot = face->glyph;
  if (embolden) FT_GlyphSlot_Embolden(slot);
  if (slot->format == FT_GLYPH_FORMAT_BITMAP || FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) == 0) {
    const FT_Bitmap& b = slot->bitmap;
    glyph.width = static_cast<int>(b.width);
    glyph.rows = static_cast<int>(b.rows);
    glyph.pitch = (glyph.width + 7) / 8;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    if (b.pixel_mode == FT_PIXEL_MODE_MONO && glyph.width > 0 && glyph.rows > 0) {
      // Eight zero bytes after the last row, so that drawing may read any row as a word.
      auto bits = std::make_unique<std::uint8_t[]>(
          static_cast<std::size_t>(glyph.pitch) * static_cast<std::size_t>(glyph.rows) + 8);
      for (int r = 0; r < glyph.rows; ++r) {
        const std::uint8_t* src = b.buffer + static_cast<std::ptrdiff_t>(r) * b.pitch;
        if (b.pitch < 0)
          src = b.buffer + static_cast<std::ptrdiff_t>(glyph.rows - 1 - r) * -b.pitch;
        std::memcpy(bits.get() + static_cast<std::size_t>(r) * glyph.pitch, src,
                    static_cast<std::size_t>(glyph.pitch));
      }
      glyph.bits = bits.get();
      storage->push_back(std::move(bits));
    } else {
      glyph.width = glyph.rows = 0;
    }
  }
  glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
  return glyph;
}

}  // namespace

const Font::Glyph& Font::GlyphOf(char32_t code_point) {
  auto it = impl_->glyphs.find(code_point);
  if (it != impl_->glyphs.end()) return it->second;

  FT_Face face = impl_->face;
  const unsigned index = impl_->IndexOf(code_point);
  Glyph glyph;
  Font* fallback =
      index == 0 && code_point != kUndecodable ? Impl::FallbackFor(*this, code_point) : nullptr;
  if (fallback != nullptr)
    glyph = fallback->GlyphOf(code_point);
  else
    glyph = Render(face, index, embolden_, &impl_->storage);
  return impl_->glyphs.emplace(code_point, glyph).first->second;
}

unsigned Font::Impl::IndexOf(char32_t code_point) {
  if (code_point == kUndecodable) return 0;
  IndexSlot& slot = index_slots[code_point % index_slots.size()];
  if (slot.code_point != code_point) {
    slot.code_point = code_point;
    slot.index = FT_Get_Char_Index(face, code_point);
  }
  return slot.index;
}

const Font::Glyph& Font::Impl::GlyphAt(Font& font, unsigned index) {
  Impl& impl = *font.impl_;
  if (impl.glyph_at.empty() && impl.face->num_glyphs > 0)
    impl.glyph_at.assign(static_cast<std::size_t>(impl.face->num_glyphs), nullptr);
  if (index < impl.glyph_at.size() && impl.glyph_at[index] != nullptr) return *impl.glyph_at[index];
  auto it = impl.glyph_indices.find(index);
  if (it == impl.glyph_indices.end())
    it = impl.glyph_indices.emplace(index, Render(impl.face, index, font.embolden_, &impl.storage))
             .first;
  if (index < impl.glyph_at.size()) impl.glyph_at[index] = &it->second;
  return it->second;
}

}  // namespace kq::font
