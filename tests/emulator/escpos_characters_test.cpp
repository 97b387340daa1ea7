// The escpos model's characters below 80: each ESC R national set prints its own characters in
// place of some of the US ones (the same as those characters printed through the code tables),
// and DEL, which has no character, prints the box of a missing one.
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

// The bytes that print `text` (UTF-8) through the code tables, not the national sets: ASCII as
// it is, Latin-1 letters in WPC1252 (ESC t 16), the peseta sign in PC437 (ESC t 0).
Bytes ThroughCodeTables(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
    } else if (b == 0xC2 || b == 0xC3) {  // U+0080..U+00FF
      const auto next = static_cast<std::uint8_t>(text[++i]);
      out.insert(out.end(),
                 {0x1B, 0x74, 16, static_cast<std::uint8_t>((b & 0x03) << 6 | (next & 0x3F))});
    } else if (text.compare(i, 3, "₧") == 0) {
      out.insert(out.end(), {0x1B, 0x74, 0, 0x9E});
      i += 2;
    } else {
      ADD_FAILURE() << "no code table has byte " << static_cast<int>(b);
    }
  }
  return out;
}

TEST(EscposCharacters, EachNationalSetPrintsItsOwnCharacters) {
  // What each set prints at 23 24 40 5B 5C 5D 5E 60 7B 7C 7D 7E.
  const Bytes positions = Str("#$@[\\]^`{|}~");
  const char* const sets[] = {
      "#$@[\\]^`{|}~",  // 0 USA
      "#$à°ç§^`éùè¨",   // 1 France
      "#$§ÄÖÜ^`äöüß",   // 2 Germany
      "£$@[\\]^`{|}~",  // 3 UK
      "#$@ÆØÅ^`æøå~",   // 4 Denmark I
      "#¤ÉÄÖÅÜéäöåü",   // 5 Sweden
      "#$@°\\é^ùàòèì",  // 6 Italy
      "₧$@¡Ñ¿^`¨ñ}~",   // 7 Spain I
      "#$@[¥]^`{|}~",   // 8 Japan
      "#¤ÉÆØÅÜéæøåü",   // 9 Norway
      "#$ÉÆØÅÜéæøåü",   // 10 Denmark II
  };
  auto line = [](std::uint8_t set, const Bytes& text) {
    return PictureOf(Cat({Hex("1B 40 1B 52"), {set}, text, Hex("0A 1D 56 00")}));
  };
  for (std::uint8_t set = 0; set <= 10; ++set) {
    SCOPED_TRACE(static_cast<int>(set));
    EXPECT_EQ(line(set, positions), line(0, ThroughCodeTables(sets[set])));
  }
  // A set this printer does not have prints as USA.
  EXPECT_EQ(line(11, positions), line(0, positions));
}

TEST(EscposCharacters, DelPrintsTheBoxOfAMissingCharacter) {
  // 81 has no character in WPC1252 (ESC t 16).
  EXPECT_EQ(PictureOf(Hex("1B 40 7F 0A 1D 56 00")),
            PictureOf(Hex("1B 40 1B 74 10 81 0A 1D 56 00")));
  EXPECT_NE(PictureOf(Hex("1B 40 7F 0A 1D 56 00")), PictureOf(Hex("1B 40 3F 0A 1D 56 00")));
}

}  // namespace
