// The escpos model's characters below 80: each ESC R national set replaces some of the US
// characters on the receipt, and DEL, which has no character, prints the box of a missing one.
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

// The picture of the one receipt `stream` prints.
Bytes Picture(const Bytes& stream) {
  Printer printer;
  printer.Feed(stream);
  TempDir out;
  const std::vector<fs::path> receipts = printer.Receipts(out.path());
  int width = 0, height = 0;
  Bytes rgb;
  if (receipts.size() != 1 || !kqemu::DecodePng(ReadFile(receipts[0]), width, height, rgb))
    ADD_FAILURE() << receipts.size() << " receipts";
  return rgb;
}

TEST(EscposCharacters, EachNationalSetHasCharactersOfItsOwn) {
  // The positions the national sets change.
  const Bytes national = Str("#$@[\\]^`{|}~");
  auto line = [&](std::uint8_t set) {
    return Picture(Cat({Hex("1B 40 1B 52"), {set}, national, Hex("0A 1D 56 00")}));
  };
  const Bytes usa = line(0);
  for (std::uint8_t set = 1; set <= 10; ++set) {
    SCOPED_TRACE(static_cast<int>(set));
    EXPECT_NE(line(set), usa);
  }
  // A set this printer does not have prints as USA.
  EXPECT_EQ(line(11), usa);
}

TEST(EscposCharacters, DelPrintsTheBoxOfAMissingCharacter) {
  // 81 has no character in WPC1252 (ESC t 16).
  EXPECT_EQ(Picture(Hex("1B 40 7F 0A 1D 56 00")), Picture(Hex("1B 40 1B 74 10 81 0A 1D 56 00")));
  EXPECT_NE(Picture(Hex("1B 40 7F 0A 1D 56 00")), Picture(Hex("1B 40 3F 0A 1D 56 00")));
}

}  // namespace
