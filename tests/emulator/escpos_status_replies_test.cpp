// The escpos model's status replies as a host reads them: automatic status back sends the four
// bytes when what GS a watches changes (and only then, and again when GS a is sent again),
// GS r and ESC p take their parameters as numbers or ASCII digits, and ESC p names the pin it
// pulses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/emulator/escpos_support.h"
#include "tests/support/bytes.h"

namespace {

using namespace kq::test::escpos;
using kq::test::Hex;
using kq::test::ToHex;
using kqemu::Fault;

TEST(EscposStatusReplies, AutomaticStatusIsSentWhenWhatItWatchesChanges) {
  const struct {
    const char* name;
    std::uint8_t watched;
    Fault fault;
    std::string sent;  // after the fault is set
  } cases[] = {
      {"cover open, errors watched", 0x04, Fault::kCoverOpen, "38 00 00 00"},
      {"paper low, the roll watched", 0x08, Fault::kPaperLow, "10 00 03 00"},
      {"paper low, the drawer watched", 0x01, Fault::kPaperLow, ""},
      {"drawer open, the drawer watched", 0x01, Fault::kDrawerOpen, "14 00 00 00"},
      {"offline, the roll watched", 0x08, Fault::kOffline, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Printer printer;
    EXPECT_EQ(ToHex(printer.Feed({0x1D, 0x61, c.watched})), "10 00 00 00");
    printer.faults.Set(c.fault, true);
    EXPECT_EQ(ToHex(printer.Feed({})), c.sent);
    EXPECT_EQ(ToHex(printer.Feed({})), "");
  }
  // GS a sent again sends the status again, changed or not.
  Printer printer;
  EXPECT_EQ(ToHex(printer.Feed(Hex("1D 61 0F 1D 61 0F"))), "10 00 00 00 10 00 00 00");
}

TEST(EscposStatusReplies, ParametersAsNumbersAndAsDigits) {
  const struct {
    const char* name;
    Bytes stream;
    std::string reply;
    std::string logged;
  } cases[] = {
      {"GS r 2, drawer closed", Hex("1D 72 02"), "00", ""},
      {"GS r '2', drawer open", Hex("1B 70 00 19 19 1D 72 32"), "01", "drawer kick on pin 2"},
      {"GS r 2, drawer open", Hex("1B 70 00 19 19 1D 72 02"), "01", "drawer kick on pin 2"},
      {"ESC p 1", Hex("1B 70 01 19 FA 10 04 01"), "16", "drawer kick on pin 5 (50 ms on, 500"},
      {"ESC p '1'", Hex("1B 70 31 19 19"), "", "drawer kick on pin 5"},
      {"ESC p '0'", Hex("1B 70 30 19 19"), "", "drawer kick on pin 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool in_pieces : {false, true}) {
      Printer printer;
      EXPECT_EQ(ToHex(printer.Feed(c.stream, in_pieces)), c.reply);
      std::string all;
      for (const std::string& line : printer.log) all += line + "\n";
      EXPECT_NE(all.find(c.logged), std::string::npos) << all;
    }
  }
}

}  // namespace
