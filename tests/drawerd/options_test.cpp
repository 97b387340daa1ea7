// The drawer driver's command line: what it takes, what it refuses, and the defaults.
#include "tools/kq-drawerd/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kqd {
namespace {

// Runs ParseOptions on hand-built argument arrays and checks what it returns and writes through
// its pointers. A table of command lines pins down which are accepted and which refused, looking
// only at the result and the error text. A second test then reads the Options fields after three
// accepted command lines, covering defaults, unit conversion and the choice of lines.
TEST(DrawerdOptions, CommandLines) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{"--socket", "/s", "--simulate"}, true},
      {{"--socket", "/s", "--simulate", "--close-after", "0.25"}, true},
      {{"--socket", "/s", "--serial", "/dev/ttyS0", "--pulse", "rts", "--pulse-ms", "120",
        "--sense", "dcd", "--sense-open-low", "--group", "pos"},
       true},
      {{"--simulate"}, false},                                                // no socket
      {{"--socket", "/s"}, false},                                            // no drawer
      {{"--socket", "/s", "--simulate", "--serial", "/dev/ttyS0"}, false},    // both
      {{"--socket", "/s", "--simulate", "--close-after", "-1"}, false},       //
      {{"--socket", "/s", "--simulate", "--close-after", "5s"}, false},       //
      {{"--socket", "/s", "--simulate", "--close-after"}, false},             // no value
      {{"--socket", "/s", "--serial", "/d", "--pulse", "dsr"}, false},        // an input line
      {{"--socket", "/s", "--serial", "/d", "--sense", "dtr"}, false},        // an output line
      {{"--socket", "/s", "--serial", "/d", "--pulse-ms", "0"}, false},       //
      {{"--socket", "/s", "--serial", "/d", "--pulse-ms", "100000"}, false},  //
      {{"--socket", "/s", "--simulate", "-v"}, true},                         //
      {{"--socket", "/s", "--simulate", "--pulse-ms", "50"}, true},           // its pulse
      {{"--socket", "/s", "--simulate", "--close-after", "86400"}, true},     // a day
      {{"--socket", "/s", "--simulate", "--close-after", "86400.5"}, false},  // more
      {{"--socket", "/s", "--simulate", "--close-after", "1e9"}, false},      //
      {{"--socket", "/s", "--simulate", "--loud"}, false},                    // unknown
  };
  for (const Case& c : cases) {
    // The cases list only what follows the program name, so it is put in front here and counted in
    // the argc passed on.
    std::vector<const char*> argv = {"kq-drawerd"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Fresh for each case, so text left by a refused command line cannot spoil the check of the
    // next one.
    Options o;
    std::string error;
    bool help = false;
    const bool ok = ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error, &help);
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(ok, c.ok) << line << error;
    // The error text must be empty exactly when the line is accepted: a refusal without a message
    // fails here too.
    EXPECT_EQ(error.empty(), c.ok) << line;
  }
}

// One Options object passes through all three parses, so a field that a later command line does
// not set may show an earlier value rather than a default. The literal counts 4, 7 and 12 are the
// array lengths and must change with them.
TEST(DrawerdOptions, ValuesAndDefaults) {
  const char* simulate[] = {"kq-drawerd", "--socket", "/run/x", "--simulate"};
  Options o;
  std::string error;
  bool help = false;
  ASSERT_TRUE(ParseOptions(4, simulate, &o, &error, &help));
  EXPECT_EQ(o.socket, "/run/x");
  EXPECT_TRUE(o.simulate);
  // The option is given in seconds and the field holds milliseconds.
  EXPECT_EQ(o.close_after_ms, 5000);
  // The default pulse is an output line and the default sensor an input line; the table above
  // refuses dsr for the one and dtr for the other.
  EXPECT_EQ(o.pulse, Line::kDtr);
  EXPECT_EQ(o.pulse_ms, 200);
  EXPECT_EQ(o.sense, Line::kDsr);
  EXPECT_TRUE(o.open_high);
  EXPECT_FALSE(o.verbose);

  const char* day[] = {"kq-drawerd",    "--socket", "/s", "--simulate",
                       "--close-after", "86400",    "-v"};
  ASSERT_TRUE(ParseOptions(7, day, &o, &error, &help));
  // 86400 s * 1000 = 86400000 ms, the longest time the table accepts, which still fits a 32-bit
  // int.
  EXPECT_EQ(o.close_after_ms, 86400000);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.pulse_ms, 200);

  const char* serial[] = {"kq-drawerd",    "--socket", "/s",      "--serial", "/dev/ttyUSB0",
                          "--pulse",       "rts",      "--sense", "cts",      "--sense-open-low",
                          "--close-after", "1.5"};
  ASSERT_TRUE(ParseOptions(12, serial, &o, &error, &help));
  EXPECT_EQ(o.serial, "/dev/ttyUSB0");
  EXPECT_EQ(o.pulse, Line::kRts);
  EXPECT_EQ(o.sense, Line::kCts);
  // The flag takes no value and turns off the default checked in the first parse.
  EXPECT_FALSE(o.open_high);
  // Fractions of a second are kept: 1.5 s * 1000 = 1500 ms.
  EXPECT_EQ(o.close_after_ms, 1500);
}

}  // namespace
}  // namespace kqd
