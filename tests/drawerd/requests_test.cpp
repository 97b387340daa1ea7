// The drawer driver's service without sockets: requests from several clients, the pulse that
// nothing waits for, the simulated drawer and the serial drawer's lines, on a fake clock and fake
// modem lines. Time passes only when a test moves the clock.
#include "tools/kq-drawerd/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kq-drawerd/log.h"

namespace kqd {
namespace {

class FakeClock final : public Clock {
 public:
  std::int64_t NowMs() override { return now; }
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
std::string Times(int n, const std::string& bytes) {
  std::string out;
  for (int i = 0; i < n; ++i) out += bytes;
  return out;
}
const std::string kOpen = Request(kOpenDrawerCode);
const std::string kState = Request(kReadStateCode);

using Replies = std::vector<std::pair<int, int>>;  // (flag, first output byte)

// A service and its clients 1, 2, 3.
class Service3 {
 public:
  Service3(Drawer& drawer, Clock& clock) : service(drawer, clock, seam_) {
    for (int id = 1; id <= 3; ++id) service.Add(id);
  }
  // Feeds the bytes as one read; the replies the client has at once.
  Replies Feed(int id, const std::string& bytes, bool connected = true) {
    fed_ok = service.Feed(id, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                          [connected] { return connected; });
    return Take(id);
  }
  Replies Take(int id) {
    const std::string replies = service.TakeReplies(id);
    Replies out;
    EXPECT_EQ(replies.size() % kReplySize, 0u);
    for (std::size_t i = 0; i + kReplySize <= replies.size(); i += kReplySize) {
      out.emplace_back(static_cast<std::uint8_t>(replies[i]),
                       static_cast<std::uint8_t>(replies[i + 1]));
      EXPECT_EQ(replies.substr(i + 2, kReplySize - 2), std::string(kReplySize - 2, '\0'));
    }
    return out;
  }
  Seam seam_;
  Service service;
  bool fed_ok = true;
};

class DrawerdRequests : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(kSilent); }
  void TearDown() override { SetLogLevel(kInfo); }
  FakeClock clock;
  FakeLines lines{clock};
};

Replies Ones(int n, int first = 0) { return Replies(static_cast<std::size_t>(n), {1, first}); }

TEST_F(DrawerdRequests, SimulatedDrawerOpensAtThePulseAndClosesAfterItsTime) {
  SimulatedDrawer drawer(clock, 200, 5000);
  Service3 s(drawer, clock);
  EXPECT_EQ(s.Feed(1, kState), (Replies{{1, 0}}));
  EXPECT_EQ(s.Feed(1, kOpen), Replies{});  // answered when the pulse ends
  EXPECT_EQ(s.service.PulseEndsMs(), 1200);
  EXPECT_EQ(s.Feed(2, kState), (Replies{{1, 1}}));  // open from the start of the pulse
  clock.now = 1200;
  s.service.Tick();
  EXPECT_EQ(s.Take(1), (Replies{{1, 0}}));
  EXPECT_EQ(s.service.PulseEndsMs(), -1);
  clock.now = 1000 + 4999;
  EXPECT_EQ(s.Feed(1, kState), (Replies{{1, 1}}));
  clock.now = 1000 + 5000;
  EXPECT_EQ(s.Feed(1, kState), (Replies{{1, 0}}));

  s.Feed(1, kOpen);
  drawer.Close();  // SIGUSR1
  EXPECT_EQ(s.Feed(2, kState), (Replies{{1, 0}}));
}

// 64 openings written at once, and openings of other clients during the pulse, fire the drawer
// once; every other request is answered at once while the line is still up, and the first
// opening asked after the pulse fires a new one.
TEST_F(DrawerdRequests, OpeningsAskedDuringAPulseAnswerWithItAndFireNothingMore) {
  SerialDrawer drawer(lines, Line::kDtr, 200, Line::kDsr, true);
  Service3 s(drawer, clock);
  EXPECT_EQ(s.Feed(1, Times(64, kOpen)), Replies{});
  const std::vector<FakeLines::Change> raised = {{Line::kDtr, true, 1000}};
  EXPECT_EQ(lines.changes, raised);
  clock.now = 1100;
  EXPECT_EQ(s.Feed(2, kState + kState), Ones(2));  // during the pulse
  EXPECT_EQ(lines.changes, raised);
  EXPECT_EQ(s.Feed(3, kOpen), Replies{});
  EXPECT_EQ(s.Feed(1, kOpen), Replies{});  // one more from the first client
  clock.now = 1199;
  s.service.Tick();
  EXPECT_EQ(s.Take(1), Replies{});
  EXPECT_EQ(lines.changes, raised);
  clock.now = 1200;
  s.service.Tick();
  EXPECT_EQ(s.Take(1), Ones(65));
  EXPECT_EQ(s.Take(3), Ones(1));
  EXPECT_EQ(lines.changes,
            (std::vector<FakeLines::Change>{{Line::kDtr, true, 1000}, {Line::kDtr, false, 1200}}));

  clock.now = 1300;
  EXPECT_EQ(s.Feed(2, kOpen), Replies{});
  EXPECT_EQ(lines.changes.size(), 3u);
  EXPECT_EQ(lines.changes.back(), (FakeLines::Change{Line::kDtr, true, 1300}));
}

// Each client's replies keep the order of its requests: a state request behind an opening
// waits for the pulse, and an opening behind it, asked during the pulse, answers as it did.
TEST_F(DrawerdRequests, RepliesKeepTheOrderOfTheRequests) {
  SerialDrawer drawer(lines, Line::kRts, 50, Line::kDsr, true);
  Service3 s(drawer, clock);
  lines.dsr = true;
  EXPECT_EQ(s.Feed(1, kOpen + kState + Request(0x222038) + kOpen), Replies{});
  EXPECT_EQ(s.service.Unanswered(1), 3 * kRequestSize);
  clock.now += 50;
  s.service.Tick();
  EXPECT_EQ(s.Take(1), (Replies{{1, 0}, {1, 1}, {0, 0}, {1, 0}}));
  EXPECT_EQ(lines.changes.size(), 2u);  // one pulse
  EXPECT_EQ(s.service.Unanswered(1), 0u);
}

// An opening whose client has gone by the time the drawer would fire is not carried out.
TEST_F(DrawerdRequests, OpeningOfAClientThatHasGoneFiresNothing) {
  SerialDrawer drawer(lines, Line::kDtr, 200, Line::kDsr, true);
  Service3 s(drawer, clock);
  EXPECT_EQ(s.Feed(1, kState + kOpen, /*connected=*/false), Ones(1));
  EXPECT_FALSE(s.fed_ok);
  EXPECT_TRUE(lines.changes.empty());
  EXPECT_EQ(s.service.PulseEndsMs(), -1);
}

// The driver stopping in the middle of a pulse drops the line.
TEST_F(DrawerdRequests, FinishDropsTheLineOfAPulseInProgress) {
  SerialDrawer drawer(lines, Line::kDtr, 1000, Line::kDsr, true);
  Service3 s(drawer, clock);
  s.Feed(1, kOpen);
  clock.now = 1010;
  s.service.Finish();
  EXPECT_EQ(lines.changes,
            (std::vector<FakeLines::Change>{{Line::kDtr, true, 1000}, {Line::kDtr, false, 1010}}));
  EXPECT_EQ(s.Take(1), Ones(1));
}

TEST_F(DrawerdRequests, UnknownCodesAreRefusedAndTheStreamGoesOn) {
  SimulatedDrawer drawer(clock, 200, 5000);
  Service3 s(drawer, clock);
  const std::uint32_t unknown[] = {0, 0x222038, 0x222031, 0x302222, 0xFFFFFFFF};
  for (std::uint32_t code : unknown) {
    EXPECT_EQ(s.Feed(1, Request(code, 0xFF)), (Replies{{0, 0}})) << code;
  }
  EXPECT_EQ(s.Feed(1, kState), (Replies{{1, 0}}));
  // Input bytes other than zero do not change what a known code does.
  EXPECT_EQ(s.Feed(1, Request(kOpenDrawerCode, 0x55)), Replies{});
  clock.now += 200;
  s.service.Tick();
  EXPECT_EQ(s.Take(1), (Replies{{1, 0}}));
}

// Two requests cut into three pieces at every pair of positions: each is answered once, when
// its last byte arrives, and what is left over waits for the next piece.
TEST_F(DrawerdRequests, RequestsArriveInAnyPieces) {
  std::string bytes = kState;
  bytes += Request(0x12345678);
  const Replies answers = {{1, 0}, {0, 0}};
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    for (std::size_t j = i; j <= bytes.size(); ++j) {
      SimulatedDrawer drawer(clock, 200, 5000);
      Service3 s(drawer, clock);
      Replies got;
      for (const auto& [from, to] : {std::pair{std::size_t{0}, i}, {i, j}, {j, bytes.size()}}) {
        const Replies r = s.Feed(1, bytes.substr(from, to - from));
        got.insert(got.end(), r.begin(), r.end());
        EXPECT_EQ(got.size(), to / kRequestSize) << i << " " << j;
        EXPECT_EQ(s.service.Unanswered(1), to % kRequestSize) << i << " " << j;
      }
      EXPECT_EQ(got, answers) << i << " " << j;
    }
  }
}

TEST_F(DrawerdRequests, OpenPulsesTheChosenLineForItsTime) {
  struct Case {
    Line pulse;
    int ms;
  } cases[] = {{Line::kDtr, 200}, {Line::kRts, 50}, {Line::kDtr, 1000}};
  for (const Case& c : cases) {
    FakeLines fresh(clock);
    clock.now = 1000;
    SerialDrawer drawer(fresh, c.pulse, c.ms, Line::kDsr, true);
    Service3 s(drawer, clock);
    s.Feed(1, kOpen);
    clock.now = 1000 + c.ms;
    s.service.Tick();
    EXPECT_EQ(s.Take(1), Ones(1));
    EXPECT_EQ(fresh.changes, (std::vector<FakeLines::Change>{{c.pulse, true, 1000},
                                                             {c.pulse, false, 1000 + c.ms}}))
        << LineName(c.pulse) << " " << c.ms;
  }
}

// A pulse line that rose but would not drop keeps the solenoid energised: the opening failed,
// whatever the drawer did, for every opening that waited on that pulse.
TEST_F(DrawerdRequests, PulseLineThatDoesNotDropFailsTheOpening) {
  lines.drop_fails = true;
  SerialDrawer drawer(lines, Line::kRts, 200, Line::kDsr, true);
  Service3 s(drawer, clock);
  s.Feed(1, kOpen);
  s.Feed(2, kOpen);
  clock.now += 200;
  s.service.Tick();
  EXPECT_EQ(s.Take(1), (Replies{{0, 0}}));
  EXPECT_EQ(s.Take(2), (Replies{{0, 0}}));
  EXPECT_EQ(lines.changes, (std::vector<FakeLines::Change>{{Line::kRts, true, 1000}}));
  EXPECT_EQ(lines.drops_tried, 1);
}

TEST_F(DrawerdRequests, FailedPulseIsRefusedAtOnce) {
  SerialDrawer drawer(lines, Line::kDtr, 200, Line::kDsr, true);
  Service3 s(drawer, clock);
  lines.set_fails = true;
  EXPECT_EQ(s.Feed(1, kOpen), (Replies{{0, 0}}));  // no pulse on a line that did not rise
  EXPECT_EQ(s.service.PulseEndsMs(), -1);
  EXPECT_EQ(lines.drops_tried, 1);  // but it is dropped all the same, in case it half rose
  lines.get_fails = true;
  EXPECT_EQ(s.Feed(1, kState), (Replies{{0, 0}}));
}

TEST_F(DrawerdRequests, SensorLineAndPolarityGiveTheState) {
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
    lines.dsr = c.dsr;
    lines.cts = c.cts;
    lines.dcd = c.dcd;
    SerialDrawer drawer(lines, Line::kDtr, 200, c.sense, c.open_high);
    Service3 s(drawer, clock);
    EXPECT_EQ(s.Feed(1, kState), (Replies{{1, c.state}}))
        << LineName(c.sense) << (c.open_high ? " high" : " low");
  }
}

}  // namespace
}  // namespace kqd
