// The escpos model under the byte strings real POS software sends and gets wrong: status asked
// in the middle of an image, a barcode whose count byte was forgotten, lengths past what the
// printer keeps, options out of range, commands it does not know. Each stream is fed whole and
// in pieces of 1 to 7 bytes; the printer must answer, print what follows, and stay in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/emulator/escpos_support.h"
#include "tests/support/bytes.h"

namespace {

using namespace kq::test::escpos;
using kq::test::Cat;
using kq::test::Hex;
using kq::test::Str;
using kq::test::ToHex;

// GS ( k: store `data` as a QR code, then print it.
Bytes Qr(const std::string& data) {
  const auto n = static_cast<std::uint8_t>(data.size() + 3);
  return Cat({{0x1D, 0x28, 0x6B, n, 0x00, 0x31, 0x50, 0x30},
              Str(data),
              {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30}});
}
const Bytes kCut = {0x0A, 0x1D, 0x56, 0x00};

// DLE EOT 1..4 without faults: bits 1 and 4 set, nothing else.
const Bytes kAllWell = {0x12, 0x12, 0x12, 0x12};

struct Printed {
  Bytes reply;
  std::vector<std::string> log;
  std::vector<std::string> scanned;  // what zbarimg reads on each receipt
  std::vector<fs::path> receipts;
};

// Feeds `stream` to a fresh printer whole and in pieces; `check` runs on both.
template <class Check>
void ForBothFeeds(const Bytes& stream, Check check, int width = 0) {
  for (const bool in_pieces : {false, true}) {
    SCOPED_TRACE(in_pieces ? "in pieces" : "whole");
    Printer printer(width);
    Printed p;
    p.reply = printer.Feed(stream, in_pieces);
    TempDir out;
    p.receipts = printer.Receipts(out.path());
    for (const fs::path& r : p.receipts) p.scanned.push_back(Scan(r));
    p.log = printer.log;
    check(p);
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

TEST(EscposRealTime, StatusIsAnsweredInsideAnImagesDataWhichStaysWhole) {
  // GS v 0, 2 bytes x 5 rows: the ten data bytes are the first three queries and a DLE; the
  // fourth query ends after the image.
  const Bytes queries = Hex("10 04 01 10 04 02 10 04 03 10 04 04");
  const Bytes image = Cat({Hex("1B 40 1D 76 30 00 02 00 05 00"), queries, kCut});
  // The same picture sent as plain data, without queries inside it.
  const Bytes plain = Cat(
      {Hex("1B 40 1D 76 30 00 02 00 05 00"), Bytes(queries.begin(), queries.begin() + 10), kCut});
  TempDir expected_dir;
  Printer reference;
  reference.Feed(plain);
  const fs::path expected = reference.Receipts(expected_dir.path()).at(0);
  ForBothFeeds(image, [&](const Printed& p) {
    EXPECT_EQ(ToHex(p.reply), ToHex(kAllWell));
    EXPECT_EQ(Joined(p.log), "");
    ASSERT_EQ(p.receipts.size(), 1u);
    EXPECT_EQ(PixelsDiffering(p.receipts[0], expected), 0);
  });
}

TEST(EscposRealTime, DleCommandsHaveTheirOwnLengths) {
  const struct {
    const char* name;
    Bytes stream;
    Bytes reply;
    std::string logged;  // a line the log must hold
  } cases[] = {
      // DLE DC4 7 m is four bytes: the query after it is answered.
      {"DLE DC4 7", Hex("10 14 07 01 10 04 01"), {0x12}, "skipped at byte 0: DLE 14 07 (4 bytes)"},
      {"DLE DC4 8", Hex("10 14 08 01 03 14 01 06 02 08 10 04 01"), {0x12}, ""},
      {"DLE DC4 2", Hex("10 14 02 01 08 10 04 01"), {0x12}, ""},
      // The pulse time is in 100 ms units; the drawer then reads open.
      {"pulse", Hex("10 14 01 00 05 10 04 01"), {0x16}, "drawer kick on pin 2 (500 ms on, 500"},
      {"unknown DC4 function", Hex("10 14 09 10 04 01"), {0x12}, "DLE 14 09 (3 bytes)"},
      {"DLE ENQ", Hex("10 05 02 10 04 02"), {0x12}, "DLE 05 02 (3 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForBothFeeds(c.stream, [&](const Printed& p) {
      EXPECT_EQ(ToHex(p.reply), ToHex(c.reply));
      EXPECT_NE(Joined(p.log).find(c.logged), std::string::npos) << Joined(p.log);
      EXPECT_EQ(Joined(p.log).find("not understood"), std::string::npos) << Joined(p.log);
    });
  }
}

TEST(EscposBarcode, ABrokenGsKSwallowsNothingAfterIt) {
  const struct {
    const char* name;
    Bytes stream;
    std::string scanned;
  } cases[] = {
      // CODE128 whose count byte was forgotten: "K" would be the count.
      {"CODE128 without a code set",
       Cat({Hex("1B 40 1D 6B 49"), Str("KQ-2024"), {0x00}, Qr("after the barcode"), kCut}),
       "QR-Code:after the barcode\n"},
      // A symbology the printer does not know: GS k m only.
      {"undefined m", Cat({Hex("1B 40 1D 6B 08"), Qr("after GS k 08"), kCut}),
       "QR-Code:after GS k 08\n"},
      {"m 64", Cat({Hex("1B 40 1D 6B 40"), Qr("after GS k 40"), kCut}), "QR-Code:after GS k 40\n"},
      // The same barcode with its code set prints.
      {"CODE128 with {B", Cat({Hex("1B 40 1D 6B 49 09"), Str("{BKQ-2024"), kCut}),
       "CODE-128:KQ-2024\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForBothFeeds(c.stream, [&](const Printed& p) {
      ASSERT_EQ(p.receipts.size(), 1u) << Joined(p.log);
      EXPECT_EQ(p.scanned[0], c.scanned);
    });
  }
}

TEST(EscposBarcode, ARasterImageAfterABrokenCode128PrintsAsAnImage) {
  // 1 byte x 8 rows of FF: an 8 x 8 black square, after the broken barcode and its text.
  const Bytes stream = Cat({Hex("1B 40 1D 6B 49"),
                            Str("KQ-1"),
                            {0x00, 0x0A},
                            Hex("1D 76 30 00 01 00 08 00 FF FF FF FF FF FF FF FF"),
                            kCut});
  const Bytes alone = Cat({Hex("1B 40"),
                           Str("Q-1"),
                           {0x0A},
                           Hex("1D 76 30 00 01 00 08 00 FF FF FF FF FF FF FF FF"),
                           kCut});
  TempDir dir;
  Printer reference;
  reference.Feed(alone);
  const fs::path expected = reference.Receipts(dir.path()).at(0);
  ForBothFeeds(stream, [&](const Printed& p) {
    ASSERT_EQ(p.receipts.size(), 1u);
    EXPECT_EQ(PixelsDiffering(p.receipts[0], expected), 0);
    EXPECT_NE(Joined(p.log).find("CODE128 data selects no code set"), std::string::npos);
  });
}

TEST(EscposLengths, FsQWithAnImagePastWhatIsKeptLeavesTheReaderInStep) {
  // FS q 2: a first image of 1024 x 2049 x 8 bytes (more than the printer keeps of a
  // command), a second of 1 x 1 x 8; then a status query and a line of text.
  Bytes stream = Hex("1C 71 02 00 04 01 08");
  stream.resize(stream.size() + 8u * 1024 * 2049, 0x00);
  stream = Cat({stream, Hex("01 00 01 00 00 00 00 00 00 00 00 00 10 04 01"), Qr("in step"), kCut});
  ForBothFeeds(stream, [&](const Printed& p) {
    EXPECT_EQ(ToHex(p.reply), "12");
    ASSERT_EQ(p.receipts.size(), 1u);
    EXPECT_EQ(p.scanned[0], "QR-Code:in step\n");
  });
}

TEST(EscposLengths, EscZIsASymbolOfItsOwnLength) {
  const Bytes stream = Cat({Hex("1B 40 1B 5A 00 4D 04 0B 00"),
                            Str("hello world"),
                            {0x0A, 0x0A},
                            Qr("after ESC Z"),
                            kCut});
  ForBothFeeds(stream, [&](const Printed& p) {
    ASSERT_EQ(p.receipts.size(), 1u);
    EXPECT_NE(p.scanned[0].find("QR-Code:hello world\n"), std::string::npos) << p.scanned[0];
    EXPECT_NE(p.scanned[0].find("QR-Code:after ESC Z\n"), std::string::npos) << p.scanned[0];
    EXPECT_EQ(Joined(p.log), "");
  });
}

TEST(EscposSymbols, OptionsOutOfRangeLeaveTheSettingAsItWas) {
  auto pdf417 = [](const Bytes& options) {
    return Cat({Hex("1B 40"), options, Hex("1D 28 6B 08 00 30 50 30"), Str("KQ-42"),
                Hex("1D 28 6B 03 00 30 51 30"), Hex("1B 40"), options,
                Hex("1D 28 6B 06 00 31 50 30 4B 51 31"), Hex("1D 28 6B 03 00 31 51 30"), kCut});
  };
  const struct {
    const char* name;
    Bytes options;
  } cases[] = {
      {"PDF417 module width 20", Hex("1D 28 6B 03 00 30 43 14")},
      {"PDF417 module width 1", Hex("1D 28 6B 03 00 30 43 01")},
      {"PDF417 row height 9", Hex("1D 28 6B 03 00 30 44 09")},
      {"PDF417 columns 31", Hex("1D 28 6B 03 00 30 41 1F")},
      {"PDF417 rows 2", Hex("1D 28 6B 03 00 30 42 02")},
      {"PDF417 rows 91", Hex("1D 28 6B 03 00 30 42 5B")},
      {"PDF417 level 57", Hex("1D 28 6B 04 00 30 45 30 39")},
      {"PDF417 option 2", Hex("1D 28 6B 03 00 30 46 02")},
      {"QR module 17", Hex("1D 28 6B 03 00 31 43 11")},
      {"QR level 52", Hex("1D 28 6B 03 00 31 45 34")},
  };
  TempDir dir;
  Printer reference;
  reference.Feed(pdf417({}));
  const fs::path expected = reference.Receipts(dir.path()).at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForBothFeeds(pdf417(c.options), [&](const Printed& p) {
      ASSERT_EQ(p.receipts.size(), 1u);
      EXPECT_EQ(PixelsDiffering(p.receipts[0], expected), 0);
      EXPECT_NE(Joined(p.log).find("out of range, the setting stays"), std::string::npos);
    });
  }
}

TEST(EscposUnknown, NothingUnknownChangesTheLine) {
  // The line after the bytes is 48 columns, the last a euro sign: it fits exactly, and must not
  // wrap. ESC 5 (italics off in another printer's command set) is skipped without a mark; ESC 80
  // starts no command at all: logged, and marked in the margin only.
  const Bytes line = Cat({Str(std::string(47, '=')), {0xD5, 0x0A}});
  const Bytes without = Cat({Hex("1B 40 1B 74 13 1B 45 01"), line, Hex("1D 56 00")});
  TempDir dir;
  Printer reference;
  reference.Feed(without);
  const fs::path expected = reference.Receipts(dir.path()).at(0);
  int width = 0, height = 0;
  Bytes plain_rgb;
  ASSERT_TRUE(kqemu::DecodePng(ReadFile(expected), width, height, plain_rgb));
  EXPECT_EQ(height, 30);  // one line
  const struct {
    const char* name;
    Bytes bytes;
    bool marked;
    std::string logged;
  } cases[] = {
      {"ESC 5", Hex("1B 35"), false, "skipped at byte 8: ESC 5 (2 bytes)"},
      {"ESC 4", Hex("1B 34"), false, "skipped at byte 8: ESC 4 (2 bytes)"},
      {"GS x", Hex("1D 78 00"), false, "skipped at byte 8: GS x (3 bytes)"},
      {"ESC 80", Hex("1B 80"), true, "not understood at byte 8: 1B 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes with = Cat({Hex("1B 40 1B 74 13 1B 45 01"), c.bytes, line, Hex("1D 56 00")});
    ForBothFeeds(with, [&](const Printed& p) {
      ASSERT_EQ(p.receipts.size(), 1u);
      int w = 0, h = 0;
      Bytes rgb;
      ASSERT_TRUE(kqemu::DecodePng(ReadFile(p.receipts[0]), w, h, rgb));
      ASSERT_EQ(w, width);
      ASSERT_EQ(h, height);
      long in_margin = 0, in_print_area = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const std::size_t i = 3 * (static_cast<std::size_t>(y) * w + x);
          if (rgb[i] == plain_rgb[i]) continue;
          ++(x < 32 ? in_margin : in_print_area);
        }
      EXPECT_EQ(in_margin > 0, c.marked);
      EXPECT_EQ(in_print_area, 0);
      EXPECT_NE(Joined(p.log).find(c.logged), std::string::npos) << Joined(p.log);
    });
  }
}

}  // namespace

namespace {

// The picture of one receipt printed from `stream`, as RGB.
Bytes PictureOf(const Bytes& stream, int& width, int& height) {
  Printer printer;
  printer.Feed(stream);
  TempDir out;
  const std::vector<fs::path> receipts = printer.Receipts(out.path());
  Bytes rgb;
  if (receipts.size() != 1 || !kqemu::DecodePng(ReadFile(receipts[0]), width, height, rgb))
    ADD_FAILURE() << receipts.size() << " receipts";
  return rgb;
}

TEST(EscposCodeTables, KatakanaRulesAreSolidLines) {
  // ESC t 1, then 48 times 95: one unbroken rule across the print area.
  int width = 0, height = 0;
  const Bytes rgb =
      PictureOf(Cat({Hex("1B 40 1B 74 01"), Bytes(48, 0x95), Hex("0A 1D 56 00")}), width, height);
  int longest = 0;
  for (int y = 0; y < height; ++y) {
    int run = 0;
    for (int x = 0; x < width; ++x) {
      run = rgb[3 * (static_cast<std::size_t>(y) * width + x)] == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  EXPECT_EQ(longest, 576);
}

TEST(EscposCodeTables, TablesWithTheEuroHaveItWherePrintersPutIt) {
  int width = 0, height = 0;
  const Bytes euro = PictureOf(Hex("1B 40 1B 74 13 D5 0A 1D 56 00"), width, height);  // PC858
  const struct {
    const char* name;
    std::uint8_t table, code;
  } cases[] = {{"PC857", 13, 0xD5},    {"PC855", 34, 0xCF},   {"PC866", 17, 0xFD},
               {"PC1125", 44, 0xFD},   {"WPC1252", 16, 0x80}, {"ISO8859-15", 40, 0xA4},
               {"ISO8859-7", 15, 0xA4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int w = 0, h = 0;
    EXPECT_EQ(PictureOf(Cat({Hex("1B 40 1B 74"), {c.table, c.code}, Hex("0A 1D 56 00")}), w, h),
              euro);
  }
}

TEST(EscposCodeTables, EveryTableAGenericPrinterHasIsThere) {
  Bytes stream = Hex("1B 40");
  for (const int table : {0,  1,  2,  3,  4,  5,  13, 14, 15, 16, 17, 18, 19, 32, 33, 34,
                          35, 36, 37, 38, 39, 40, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53})
    stream = Cat({stream, {0x1B, 0x74, static_cast<std::uint8_t>(table), 0xC0}});
  Printer printer;
  printer.Feed(Cat({stream, kCut}));
  EXPECT_EQ(Joined(printer.log), "");
}

}  // namespace

namespace {

TEST(EscposLog, HostBytesAreShownEscapedNeverPassedOn) {
  // An EAN-13 that cannot be encoded: its text goes into the log line, with an escape sequence
  // that would clear a terminal, a line end that would forge a line, and a byte from 80 up.
  const Bytes stream = Cat({Hex("1B 40 1D 6B 02"), Str("\x1b[2J\nkqemu: forged \\"), {0xE9, 0x00}});
  ForBothFeeds(stream, [&](const Printed& p) {
    ASSERT_EQ(p.log.size(), 1u) << Joined(p.log);
    const std::string& line = p.log[0];
    EXPECT_NE(line.find("cannot be encoded: \\x1B[2J\\x0Akqemu: forged \\x5C\\xE9"),
              std::string::npos)
        << line;
    for (const char c : line)
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
  });
}

}  // namespace

namespace {

TEST(EscposCodeTables, KatakanaAreDrawnNotBoxed) {
  // Two different katakana (A, I) are two different pictures, not twice the missing-glyph box.
  int width = 0, height = 0;
  const Bytes a = PictureOf(Hex("1B 40 1B 74 01 B1 0A 1D 56 00"), width, height);
  const Bytes i = PictureOf(Hex("1B 40 1B 74 01 B2 0A 1D 56 00"), width, height);
  const Bytes missing = PictureOf(Hex("1B 40 1B 74 10 81 0A 1D 56 00"), width, height);
  EXPECT_NE(a, i);
  EXPECT_NE(a, missing);
}

}  // namespace
