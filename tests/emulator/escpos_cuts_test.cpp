// The escpos model's cuts as the receipts show them: GS V m n feeds n dots before the cut for
// m 65, 66, 97 and 98, cuts where it is for 103 and 104, and cuts nothing for a mode it does not
// have; paper fed with nothing printed on it after the last cut is no receipt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/emulator/escpos_support.h"
#include "tests/support/bytes.h"

namespace {

using namespace kq::test::escpos;
using kq::test::Cat;
using kq::test::Hex;
using kq::test::Str;

// The height in dots of each receipt `stream` prints.
std::vector<int> Heights(const Bytes& stream) {
  Printer printer;
  printer.Feed(stream);
  TempDir out;
  std::vector<int> heights;
  for (const fs::path& receipt : printer.Receipts(out.path())) {
    int width = 0, height = 0;
    Bytes rgb;
    EXPECT_TRUE(kqemu::DecodePng(ReadFile(receipt), width, height, rgb));
    heights.push_back(height);
  }
  return heights;
}

TEST(EscposCuts, GsVFeedsFirstOnlyWhereItsModeSays) {
  const Bytes text = Cat({Hex("1B 40"), Str("KQ cut"), {0x0A}});
  const int plain = Heights(Cat({text, Hex("1D 56 00")})).at(0);
  const struct {
    std::uint8_t m;
    int fed;
  } cases[] = {{65, 40}, {66, 40}, {97, 40}, {98, 40}, {103, 0}, {104, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.m));
    EXPECT_EQ(Heights(Cat({text, {0x1D, 0x56, c.m, 40}})), std::vector<int>{plain + c.fed});
  }
}

TEST(EscposCuts, AGsVModeThePrinterDoesNotHaveCutsNothing) {
  // GS V m n with m none of the cuts: its n is read, the receipt goes on uncut.
  const Bytes first = Cat({Hex("1B 40"), Str("KQ one"), {0x0A}});
  const Bytes rest = Cat({Str("KQ two"), Hex("0A 1D 56 00")});
  const std::vector<int> uncut = Heights(Cat({first, rest}));
  for (const std::uint8_t m : {2, 50, 64, 67, 96, 99, 102, 105, 255}) {
    SCOPED_TRACE(static_cast<int>(m));
    Printer printer;
    printer.Feed(Cat({first, {0x1D, 0x56, m, 0x41}, rest}));
    TempDir out;
    const std::vector<fs::path> receipts = printer.Receipts(out.path());
    ASSERT_EQ(receipts.size(), 1u);
    int width = 0, height = 0;
    Bytes rgb;
    ASSERT_TRUE(kqemu::DecodePng(ReadFile(receipts[0]), width, height, rgb));
    EXPECT_EQ(std::vector<int>{height}, uncut);
    ASSERT_EQ(printer.log.size(), 1u);
    EXPECT_EQ(printer.log[0], "kqemu: escpos: skipped at byte 9: GS V (4 bytes): no cut mode " +
                                  std::to_string(m) + ", not cut");
  }
}

TEST(EscposCuts, PaperFedWithNothingOnItIsNoReceipt) {
  EXPECT_EQ(Heights(Cat({Hex("1B 40"), Str("KQ"), Hex("0A 1D 56 00 0A 0A 1B 4A 40")})).size(), 1u);
  EXPECT_TRUE(Heights(Hex("1B 40 0A 0A 1B 4A 40")).empty());
}

}  // namespace
