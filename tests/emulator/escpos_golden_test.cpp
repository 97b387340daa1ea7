// The escpos printer model on its own, one stream per command group: fed whole and in pieces
// of 1 to 7 bytes, each makes the golden pictures pixel for pixel and logs the golden lines.
//
// KQEMU_REGENERATE=1 writes the pictures and logs anew (look at every changed one).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/emulator/escpos_support.h"

namespace {

using namespace kq::test::escpos;

fs::path GoldenPicture(const std::string& group, std::size_t n) {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%03zu.png", group.c_str(), n);
  return kGoldenDir / name;
}

// The narrow group prints on 58 mm paper, the others on 80 mm.
int WidthOf(const std::string& group) { return group == "narrow" ? 384 : 0; }

class EscposGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(EscposGolden, PicturesAndLogMatch) {
  const std::string group = GetParam();
  const Bytes stream = ReadStream(kGoldenDir / (group + ".stream"));
  ASSERT_FALSE(stream.empty());
  const bool regenerate = std::getenv("KQEMU_REGENERATE") != nullptr;
  for (const bool in_pieces : {false, true}) {
    SCOPED_TRACE(in_pieces ? "in pieces" : "whole");
    Printer printer(WidthOf(group));
    printer.Feed(stream, in_pieces);
    TempDir out;
    const std::vector<fs::path> receipts = printer.Receipts(out.path());
    std::string log;
    for (const std::string& line : printer.log) log += line + "\n";
    if (regenerate && !in_pieces) {
      for (std::size_t n = 1; fs::exists(GoldenPicture(group, n)); ++n)
        fs::remove(GoldenPicture(group, n));
      for (std::size_t i = 0; i < receipts.size(); ++i)
        fs::copy_file(receipts[i], GoldenPicture(group, i + 1));
      std::ofstream(kGoldenDir / (group + ".log")) << log;
    }
    EXPECT_EQ(log, ReadText(kGoldenDir / (group + ".log")));
    ASSERT_FALSE(receipts.empty());
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      const fs::path golden = GoldenPicture(group, i + 1);
      ASSERT_TRUE(fs::exists(golden)) << golden;
      EXPECT_EQ(PixelsDiffering(receipts[i], golden), 0) << golden;
    }
    EXPECT_FALSE(fs::exists(GoldenPicture(group, receipts.size() + 1)))
        << "fewer receipts than golden pictures";
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, EscposGolden,
                         ::testing::Values("text", "layout", "characters", "images", "symbols",
                                           "paper", "skipped", "narrow"));

}  // namespace
