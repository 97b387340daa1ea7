// The drawer driver's own parts: command line, requests, the simulated drawer and the serial
// drawer's pulse and sensor, on a fake clock and fake modem lines.
#include "tools/kq-drawerd/drawerd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kqd {
namespace {

class FakeClock final : public Clock {
 public:
  std::int64_t NowMs() override { return now; }
  void SleepMs(int ms) override { now += ms; }
  std::int64_t now = 1000;
};

// Records every change of an output line with the time it was made.
class FakeLines final : public ModemLines {
 public:
  explicit FakeLines(FakeClock& clock) : clock_(clock) {}
  struct Change {
    Line line;
    bool on;
    std::int64_t at;
    bool operator==(const Change&) const = default;
  };
  bool Set(Line line, bool on) override {
    if (!on) ++drops_tried;
    if (set_fails || (!on && drop_fails)) return false;
    changes.push_back({line, on, clock_.now});
    return true;
  }
  bool Get(Line line, bool* high) override {
    if (get_fails) return false;
    *high = line == Line::kDsr ? dsr : line == Line::kCts ? cts : dcd;
    return true;
  }
  std::vector<Change> changes;
  bool dsr = false, cts = false, dcd = false;
  bool set_fails = false, get_fails = false;
  bool drop_fails = false;  // only dropping a line fails
  int drops_tried = 0;

 private:
  FakeClock& clock_;
};

std::string Request(std::uint32_t code, std::uint8_t fill = 0) {
  std::string r(kRequestSize, static_cast<char>(fill));
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(code >> (8 * i));
  return r;
}

// Feeds the bytes and gives back the replies as (flag, first output byte) pairs.
std::vector<std::pair<int, int>> Exchange(Drawer& drawer, RequestStream& stream,
                                          const std::string& bytes) {
  std::string replies;
  stream.Feed(drawer, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &replies);
  std::vector<std::pair<int, int>> out;
  EXPECT_EQ(replies.size() % kReplySize, 0u);
  for (std::size_t i = 0; i + kReplySize <= replies.size(); i += kReplySize) {
    out.emplace_back(static_cast<std::uint8_t>(replies[i]),
                     static_cast<std::uint8_t>(replies[i + 1]));
    EXPECT_EQ(replies.substr(i + 2, kReplySize - 2), std::string(kReplySize - 2, '\0'));
  }
  return out;
}

using Replies = std::vector<std::pair<int, int>>;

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
      {{"--socket", "/s", "--simulate", "--close-after", "86400"}, true},     // a day
      {{"--socket", "/s", "--simulate", "--close-after", "86400.5"}, false},  // more
      {{"--socket", "/s", "--simulate", "--close-after", "1e9"}, false},      //
      {{"--socket", "/s", "--simulate", "--loud"}, false},                    // unknown
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"kq-drawerd"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options o;
    std::string error;
    bool help = false;
    const bool ok = ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error, &help);
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(ok, c.ok) << line << error;
    EXPECT_EQ(error.empty(), c.ok) << line;
  }
}

TEST(DrawerdOptions, ValuesAndDefaults) {
  const char* simulate[] = {"kq-drawerd", "--socket", "/run/x", "--simulate"};
  Options o;
  std::string error;
  bool help = false;
  ASSERT_TRUE(ParseOptions(4, simulate, &o, &error, &help));
  EXPECT_EQ(o.socket, "/run/x");
  EXPECT_TRUE(o.simulate);
  EXPECT_EQ(o.close_after_ms, 5000);
  EXPECT_EQ(o.pulse, Line::kDtr);
  EXPECT_EQ(o.pulse_ms, 200);
  EXPECT_EQ(o.sense, Line::kDsr);
  EXPECT_TRUE(o.open_high);
  EXPECT_FALSE(o.verbose);

  const char* day[] = {"kq-drawerd",    "--socket", "/s", "--simulate",
                       "--close-after", "86400",    "-v"};
  ASSERT_TRUE(ParseOptions(7, day, &o, &error, &help));
  EXPECT_EQ(o.close_after_ms, 86400000);
  EXPECT_TRUE(o.verbose);

  const char* serial[] = {"kq-drawerd",    "--socket", "/s",      "--serial", "/dev/ttyUSB0",
                          "--pulse",       "rts",      "--sense", "cts",      "--sense-open-low",
                          "--close-after", "1.5"};
  ASSERT_TRUE(ParseOptions(12, serial, &o, &error, &help));
  EXPECT_EQ(o.serial, "/dev/ttyUSB0");
  EXPECT_EQ(o.pulse, Line::kRts);
  EXPECT_EQ(o.sense, Line::kCts);
  EXPECT_FALSE(o.open_high);
  EXPECT_EQ(o.close_after_ms, 1500);
}

TEST(DrawerdRequests, SimulatedDrawerOpensAndClosesAfterItsTime) {
  FakeClock clock;
  SimulatedDrawer drawer(clock, 5000);
  RequestStream stream;
  EXPECT_EQ(Exchange(drawer, stream, Request(kReadStateCode)), (Replies{{1, 0}}));
  EXPECT_EQ(Exchange(drawer, stream, Request(kOpenDrawerCode) + Request(kReadStateCode)),
            (Replies{{1, 0}, {1, 1}}));
  clock.now += 4999;
  EXPECT_EQ(Exchange(drawer, stream, Request(kReadStateCode)), (Replies{{1, 1}}));
  clock.now += 1;
  EXPECT_EQ(Exchange(drawer, stream, Request(kReadStateCode)), (Replies{{1, 0}}));

  Exchange(drawer, stream, Request(kOpenDrawerCode));
  drawer.Close();  // SIGUSR1
  EXPECT_EQ(Exchange(drawer, stream, Request(kReadStateCode)), (Replies{{1, 0}}));
}

TEST(DrawerdRequests, UnknownCodesAreRefusedAndTheStreamGoesOn) {
  FakeClock clock;
  SimulatedDrawer drawer(clock, 5000);
  RequestStream stream;
  const std::uint32_t unknown[] = {0, 0x222038, 0x222031, 0x302222, 0xFFFFFFFF};
  for (std::uint32_t code : unknown) {
    EXPECT_EQ(Exchange(drawer, stream, Request(code, 0xFF)), (Replies{{0, 0}})) << code;
  }
  // Counted as refused, not as a fault of the drawer, and the last one named.
  std::string bytes = Request(0x222038) + Request(kReadStateCode) + Request(0x12345678);
  std::string replies;
  const RequestStream::Counts counts = stream.Feed(
      drawer, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &replies);
  EXPECT_EQ(counts.refused, 2);
  EXPECT_EQ(counts.last_refused_code, 0x12345678u);
  EXPECT_EQ(counts.failed, 0);
  bool open = true;
  ASSERT_TRUE(drawer.ReadState(&open));
  EXPECT_FALSE(open);
  // Input bytes other than zero do not change what a known code does.
  EXPECT_EQ(Exchange(drawer, stream, Request(kOpenDrawerCode, 0x55)), (Replies{{1, 0}}));
}

// Two requests cut into three pieces at every pair of positions: each is answered once, when
// its last byte arrives, and what is left over waits for the next piece.
TEST(DrawerdRequests, RequestsArriveInAnyPieces) {
  const std::string bytes = Request(kOpenDrawerCode) + Request(kReadStateCode);
  const Replies answers = {{1, 0}, {1, 1}};
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    for (std::size_t j = i; j <= bytes.size(); ++j) {
      FakeClock clock;
      SimulatedDrawer drawer(clock, 5000);
      RequestStream stream;
      Replies got;
      for (const auto& [from, to] : {std::pair{std::size_t{0}, i}, {i, j}, {j, bytes.size()}}) {
        const Replies r = Exchange(drawer, stream, bytes.substr(from, to - from));
        got.insert(got.end(), r.begin(), r.end());
        EXPECT_EQ(got.size(), to / kRequestSize) << i << " " << j;
        EXPECT_EQ(stream.pending(), to % kRequestSize) << i << " " << j;
      }
      EXPECT_EQ(got, answers) << i << " " << j;
    }
  }
}

TEST(DrawerdSerial, OpenPulsesTheChosenLineForItsTime) {
  struct Case {
    Line pulse;
    int ms;
  } cases[] = {{Line::kDtr, 200}, {Line::kRts, 50}, {Line::kDtr, 1000}};
  for (const Case& c : cases) {
    FakeClock clock;
    FakeLines lines(clock);
    SerialDrawer drawer(lines, clock, c.pulse, c.ms, Line::kDsr, true);
    ASSERT_TRUE(drawer.Open());
    EXPECT_EQ(lines.changes, (std::vector<FakeLines::Change>{{c.pulse, true, 1000},
                                                             {c.pulse, false, 1000 + c.ms}}))
        << LineName(c.pulse) << " " << c.ms;
  }
}

// A pulse line that rose but would not drop keeps the solenoid energised: the opening failed,
// whatever the drawer did, and the driver reports it as a fault of the drawer.
TEST(DrawerdSerial, PulseLineThatDoesNotDropFailsTheOpening) {
  FakeClock clock;
  FakeLines lines(clock);
  lines.drop_fails = true;
  SerialDrawer drawer(lines, clock, Line::kRts, 200, Line::kDsr, true);
  RequestStream stream;
  std::string replies;
  const std::string open = Request(kOpenDrawerCode);
  const RequestStream::Counts counts = stream.Feed(
      drawer, reinterpret_cast<const std::uint8_t*>(open.data()), open.size(), &replies);
  EXPECT_EQ(replies, std::string(kReplySize, '\0'));
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(counts.last_failed_code, kOpenDrawerCode);
  EXPECT_EQ(counts.opened, 0);
  EXPECT_EQ(counts.refused, 0);
  EXPECT_EQ(lines.changes, (std::vector<FakeLines::Change>{{Line::kRts, true, 1000}}));
  EXPECT_EQ(lines.drops_tried, 1);
  EXPECT_EQ(clock.now, 1200);  // the full pulse before the drop was tried
}

TEST(DrawerdSerial, FailedPulseIsRefused) {
  FakeClock clock;
  FakeLines lines(clock);
  SerialDrawer drawer(lines, clock, Line::kDtr, 200, Line::kDsr, true);
  lines.set_fails = true;
  RequestStream stream;
  EXPECT_EQ(Exchange(drawer, stream, Request(kOpenDrawerCode)), (Replies{{0, 0}}));
  EXPECT_EQ(clock.now, 1000);       // no pulse time spent on a line that did not rise
  EXPECT_EQ(lines.drops_tried, 1);  // but it is dropped all the same, in case it half rose
  lines.get_fails = true;
  EXPECT_EQ(Exchange(drawer, stream, Request(kReadStateCode)), (Replies{{0, 0}}));
}

TEST(DrawerdSerial, SensorLineAndPolarityGiveTheState) {
  struct Case {
    Line sense;
    bool open_high;
    bool dsr, cts, dcd;
    int state;
  } cases[] = {
      {Line::kDsr, true, true, false, false, 1},  {Line::kDsr, true, false, true, true, 0},
      {Line::kDsr, false, false, true, true, 1},  {Line::kCts, true, false, true, false, 1},
      {Line::kCts, false, false, true, false, 0}, {Line::kDcd, true, true, true, false, 0},
      {Line::kDcd, true, false, false, true, 1},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    FakeLines lines(clock);
    lines.dsr = c.dsr;
    lines.cts = c.cts;
    lines.dcd = c.dcd;
    SerialDrawer drawer(lines, clock, Line::kDtr, 200, c.sense, c.open_high);
    RequestStream stream;
    EXPECT_EQ(Exchange(drawer, stream, Request(kReadStateCode)), (Replies{{1, c.state}}))
        << LineName(c.sense) << (c.open_high ? " high" : " low");
  }
}

}  // namespace
}  // namespace kqd
