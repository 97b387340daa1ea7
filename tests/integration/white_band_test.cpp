// The memory surface's band reads (KQ3GPrn's scan, eight columns at a time) against the same
// pixels read one at a time: at every bit offset, widths that end inside a byte, short bands,
// and bands the clip or the bitmap cuts, where the pixels that cannot be read count as dots.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "exports/library_state.h"
#include "platform/platform.h"

namespace kq::test {
namespace {

using platform::Colour;
using platform::Handle;
using platform::kNoHandle;

class WhiteBand : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    platform::SetPlatform(nullptr);
    platform::Platform& p = platform::Get();
    context_ = p.CreateMemoryContext(kNoHandle);
    ASSERT_NE(context_, kNoHandle);
    platform::FontRequest request;
    request.height = 40;
    request.face = "DejaVu Sans";
    font_ = p.CreateFont(request);
    ASSERT_NE(font_, kNoHandle);
    bitmap_ = p.CreateBitmap(context_, 100, 60);
    ASSERT_NE(bitmap_, kNoHandle);
    old_font_ = p.SelectObject(context_, font_);
    old_bitmap_ = p.SelectObject(context_, bitmap_);
    p.SetTextColour(context_, platform::kWhite);
    p.SetBackgroundColour(context_, platform::kBlack);
    region_ = p.CreateRectRegion({3, 2, 90, 50});
    ASSERT_TRUE(p.SelectClipRegion(context_, region_));
    const char text[] = "KQ Corner Shop";
    ASSERT_TRUE(p.DrawText(context_, -4, 6, text, static_cast<int>(std::strlen(text))));
  }
  void TearDown() override {
    platform::Platform& p = platform::Get();
    p.SelectObject(context_, old_font_);
    p.SelectObject(context_, old_bitmap_);
    for (Handle h : {font_, bitmap_, region_}) p.DeleteObject(h);
    p.DeleteContext(context_);
    ResetLibraryState();
  }

  Handle context_ = kNoHandle, font_ = kNoHandle, bitmap_ = kNoHandle, region_ = kNoHandle;
  Handle old_font_ = kNoHandle, old_bitmap_ = kNoHandle;
};

TEST_F(WhiteBand, ReadsAsPixelByPixel) {
  struct Case {
    int x, y, count, rows;
  };
  std::vector<Case> cases;
  // Every bit offset, with widths ending at every offset inside a byte, in full and short bands.
  for (int x = 3; x < 11; ++x) {
    for (int count : {1, 7, 8, 9, 30, 90 - x}) {
      for (int rows : {8, 5, 1}) cases.push_back({x, 14, count, rows});
    }
  }
  // Bands the clip (3, 2)-(90, 50) cuts on each side, and one off the bitmap altogether.
  cases.push_back({0, 10, 40, 8});
  cases.push_back({60, 10, 40, 8});
  cases.push_back({10, 0, 40, 8});
  cases.push_back({10, 46, 40, 8});
  cases.push_back({95, 58, 10, 8});
  platform::Platform& p = platform::Get();
  int dots = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.count << "x" << c.rows);
    std::vector<std::uint8_t> fast(static_cast<std::size_t>(c.count), 0xA5);
    std::vector<std::uint8_t> slow(static_cast<std::size_t>(c.count), 0x5A);
    const Colour fast_last = p.ReadWhiteBand(context_, c.x, c.y, c.count, c.rows, fast.data());
    const Colour slow_last =
        p.Platform::ReadWhiteBand(context_, c.x, c.y, c.count, c.rows, slow.data());
    EXPECT_EQ(fast, slow);
    EXPECT_EQ(fast_last, slow_last);
    // Both as GetPixel reads each pixel: a dot where it is white or cannot be read.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(c.count), 0);
    for (int k = 0; k < c.rows; ++k)
      for (int i = 0; i < c.count; ++i) {
        const Colour colour = p.GetPixel(context_, c.x + i, c.y + k);
        if (colour == platform::kInvalidColour || colour == platform::kWhite)
          pixels[static_cast<std::size_t>(i)] |= static_cast<std::uint8_t>(0x80 >> k);
      }
    EXPECT_EQ(slow, pixels);
    EXPECT_EQ(slow_last, p.GetPixel(context_, c.x + c.count - 1, c.y + c.rows - 1));
    for (std::uint8_t b : fast) dots += b != 0;
  }
  EXPECT_GT(dots, 100);  // the text is there to be read
}

}  // namespace
}  // namespace kq::test
