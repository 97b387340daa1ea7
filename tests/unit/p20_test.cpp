// One file past 400 lines: the whole P20 command set on one fake-platform fixture.
// The P20 command set on the fake platform: bytes in their send groups, results, the enlarged
// text in pieces, the block check, and the two queries on virtual clocks.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "port/timing.h"
#include "port/transfer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

Bytes Status() {
  const std::uint8_t* s = port::StatusBuffer();
  return Bytes(s, s + port::kStatusSize);
}

Bytes StatusOf(const Bytes& front) {
  Bytes s = front;
  s.resize(port::kStatusSize, 0);
  return s;
}

class P20 : public Com1Test {};

TEST_F(P20, CommandsSendTheirGroupsAndNeverClearTheBlockCheck) {
  const Bytes none;
  const std::vector<SendCase> cases = {
      {"P20Open", [](int p) { return P20Open(p); }, {Hex("1B 47 0D")}, 3},
      {"P20Cut", [](int p) { return P20Cut(p); }, {Hex("1B 43 0D")}, 3},
      {"P20Stamp", [](int p) { return P20Stamp(p); }, {Hex("1B 53 0D")}, 3},
      {"P20Reset", [](int p) { return P20Reset(p); }, {Hex("1B 52 0D")}, 3},
      {"P20CutFom 1", [](int p) { return P20CutFom(p, 1); }, {Hex("1B 56 52 0D")}, 4},
      {"P20CutFom 2", [](int p) { return P20CutFom(p, 2); }, {Hex("1B 56 4A 0D")}, 4},
      {"P20CutFom 0", [](int p) { return P20CutFom(p, 0); }, {Hex("1B 56 42 0D")}, 4},
      {"P20CutFom 3", [](int p) { return P20CutFom(p, 3); }, {Hex("1B 56 42 0D")}, 4},
      {"P20CutFom -1", [](int p) { return P20CutFom(p, -1); }, {Hex("1B 56 42 0D")}, 4},
      {"P20LinFed 1,3", [](int p) { return P20LinFed(p, 1, 3); }, {Hex("1B 4C 52 33 0D")}, 5},
      {"P20LinFed 2,10", [](int p) { return P20LinFed(p, 2, 10); }, {Hex("1B 4C 4A 3A 0D")}, 5},
      {"P20LinFed 7,0x105",
       [](int p) { return P20LinFed(p, 7, 0x105); },
       {Hex("1B 4C 42 35 0D")},
       5},
      {"P20LinFed 0,-1", [](int p) { return P20LinFed(p, 0, -1); }, {Hex("1B 4C 42 2F 0D")}, 5},
      {"P20Prn empty",
       [](int p) { return P20Prn(p, 2, 0, ""); },
       {Hex("1B 50 4A 30"), none, Hex("0D")},
       1},
      {"P20Prn NULL",
       [](int p) { return P20Prn(p, 2, 0, nullptr); },
       {Hex("1B 50 4A 30"), none, Hex("0D")},
       1},
      {"P20Prn text",
       [](int p) { return P20Prn(p, 1, 9, "Total 12.50"); },
       {Hex("1B 50 52 39"), Str("Total 12.50"), Hex("0D")},
       1},
      {"P20PrnBig AB",
       [](int p) { return P20PrnBig(p, 3, 1, "AB"); },
       {Hex("1B 50 42 31"), Hex("0E 41 0E 42"), Hex("0D")},
       1},
      {"P20PrnBig empty",
       [](int p) { return P20PrnBig(p, 1, 0, ""); },
       {Hex("1B 50 52 30"), none, Hex("0D")},
       1},
      {"P20SetHed 3,0,2,0",
       [](int p) { return P20SetHed(p, "abc", "", "de", "", ""); },
       {Hex("1B 73 09"), Str("abc"), Hex("0A"), Hex("0A"), Str("de"), Hex("0A"), Hex("0A")},
       1},
      {"P20SetHed 3,0,2,0,4",
       [](int p) { return P20SetHed(p, "abc", "", "de", "", "wxyz"); },
       {Hex("1B 73 0E"), Str("abc"), Hex("0A"), Hex("0A"), Str("de"), Hex("0A"), Hex("0A"),
        Str("wxyz"), Hex("0A")},
       1},
      {"P20SetHed all empty",
       [](int p) { return P20SetHed(p, "", "", "", "", ""); },
       {Hex("1B 73 04"), Hex("0A"), Hex("0A"), Hex("0A"), Hex("0A")},
       1},
      {"P20SetHed NULL lines",
       [](int p) { return P20SetHed(p, nullptr, "x", nullptr, nullptr, nullptr); },
       {Hex("1B 73 05"), Hex("0A"), Str("x"), Hex("0A"), Hex("0A"), Hex("0A")},
       1},
      {"P20CanHed", [](int p) { return P20CanHed(p); }, {Hex("1B 73 00")}, 3},
  };
  // A block check left by earlier traffic: P20 commands only ever add to it.
  KQSendByte(1, 0x77);
  ClearWrites("COM1");
  CheckSends(cases, 1, "COM1", BlockCheckRule::kAddsTheSentBytes);
}

TEST_F(P20, HeaderLengthIsTheLowByteOfTheTotal) {
  // 4 lines of 64 bytes and their LFs make 260 bytes: the length byte carries 260 - 256.
  const std::string line(64, 'h');
  P20SetHed(1, line.c_str(), line.c_str(), line.c_str(), line.c_str(), "");
  ASSERT_FALSE(com1->writes.empty());
  EXPECT_EQ(ToHex(com1->writes.front()), "1B 73 04");
  EXPECT_EQ(com1->writes.size(), 9u);
}

TEST_F(P20, QueriesSendTheirRequestsAndReturnTheStatusBuffer) {
  EXPECT_EQ(P20Sta(1), port::StatusBuffer());
  P20IsOpen(1);
  EXPECT_EQ(Groups(com1->writes), Groups({Hex("1B 4F 0D"), Hex("1B 3F 0D")}));
}

TEST_F(P20, MultiSendCommandsStopWhenTheFirstSendFails) {
  fake.platform_id = 1;  // the 9x family probes the printer before every send
  OpenPort(10, "");
  const std::vector<std::function<int(int)>> calls = {
      [](int p) { return P20Prn(p, 1, 1, "text"); },
      [](int p) { return P20PrnBig(p, 1, 1, "text"); },
      [](int p) { return P20SetHed(p, "a", "b", "c", "d", "e"); },
  };
  // Refused indexes, an empty slot whose write fails, a printer that is not ready.
  for (int port : {0, 14, 3, 10}) {
    for (std::size_t k = 0; k < calls.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "port " << port << " call " << k);
      fake.lpt_script[0] = ProbeScript({false});
      fake.ClearCalls();
      EXPECT_EQ(calls[k](port), 0);
      EXPECT_EQ(fake.CountOf("Write"), port == 3 ? 1 : 0);
    }
  }
}

// After the first send, a refused send does not stop the ones after it; only the last one's
// count is the result.
TEST_F(P20, MultiSendCommandsGoOnAfterALaterRefusedSend) {
  fake.platform_id = 1;
  OpenPort(10, "");
  const std::string forty(40, 'x');
  const Bytes piece1 = [] {
    Bytes b;
    for (int i = 0; i < 31; ++i) b.insert(b.end(), {0x0E, 'x'});
    return b;
  }();
  const Bytes piece2 = [] {
    Bytes b;
    for (int i = 0; i < 9; ++i) b.insert(b.end(), {0x0E, 'x'});
    return b;
  }();
  CheckRefusals({
      {{true, false},
       {"Prn, text refused",
        [](int p) { return P20Prn(p, 1, 1, "text"); },
        {Hex("1B 50 52 31"), Hex("0D")},
        1}},
      {{true, true, false},
       {"Prn, CR refused",
        [](int p) { return P20Prn(p, 1, 1, "text"); },
        {Hex("1B 50 52 31"), Str("text")},
        0}},
      {{true, false},
       {"PrnBig, first piece refused",
        [&](int p) { return P20PrnBig(p, 1, 1, forty.c_str()); },
        {Hex("1B 50 52 31"), piece2, Hex("0D")},
        1}},
      {{true, true, false},
       {"PrnBig, second piece refused",
        [&](int p) { return P20PrnBig(p, 1, 1, forty.c_str()); },
        {Hex("1B 50 52 31"), piece1, Hex("0D")},
        1}},
      {{true, false},
       {"SetHed, line 1 refused",
        [](int p) { return P20SetHed(p, "a", "", "c", "", ""); },
        {Hex("1B 73 06"), Hex("0A"), Hex("0A"), Str("c"), Hex("0A"), Hex("0A")},
        1}},
      {{true, true, true, true, true, true, false},
       {"SetHed, last LF refused",
        [](int p) { return P20SetHed(p, "a", "", "c", "", ""); },
        {Hex("1B 73 06"), Str("a"), Hex("0A"), Hex("0A"), Str("c"), Hex("0A")},
        0}},
  });
}

// Enlarged text is built from characters: a single byte or a pair of bytes with the top bit set.
struct Char {
  std::uint8_t first, second;  // second 0 for a single-byte character
};

Bytes TextOf(const std::vector<Char>& chars) {
  Bytes t;
  for (const Char& c : chars) {
    t.push_back(c.first);
    if (c.second != 0) t.push_back(c.second);
  }
  return t;
}

Bytes Expanded(const Char& c) {
  return c.second != 0 ? Bytes{0x0E, c.first, c.second} : Bytes{0x0E, c.first};
}

std::vector<Char> Singles(int n) {
  std::vector<Char> out;
  for (int i = 0; i < n; ++i) out.push_back({static_cast<std::uint8_t>('A' + i % 26), 0});
  return out;
}

std::vector<Char> Doubles(int n) {
  std::vector<Char> out;
  for (int i = 0; i < n; ++i) out.push_back({static_cast<std::uint8_t>(0xB0 + i % 16), 0xA1});
  return out;
}

std::vector<Char> Join(std::initializer_list<std::vector<Char>> parts) {
  std::vector<Char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class P20Big : public P20 {
 protected:
  // The sends between the print command and the closing CR.
  std::vector<Bytes> TextSends(const Bytes& text) {
    ClearWrites("COM1");
    const std::string t(text.begin(), text.end());
    EXPECT_EQ(P20PrnBig(1, 2, 4, t.c_str()), 1);
    std::vector<Bytes> w = com1->writes;
    EXPECT_GE(w.size(), 3u);
    if (w.size() < 3) return {};
    EXPECT_EQ(ToHex(w.front()), "1B 50 4A 34");
    EXPECT_EQ(ToHex(w.back()), "0D");
    return std::vector<Bytes>(w.begin() + 1, w.end() - 1);
  }
};

Bytes ExpandedText(const std::vector<Char>& chars) {
  Bytes out;
  for (const Char& c : chars) {
    const Bytes e = Expanded(c);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

TEST_F(P20Big, ShortTextsExpandIntoOneSend) {
  struct Short {
    const char* what;
    Bytes text;
    Bytes sent;
  } cases[] = {
      {"single-byte", Str("AB"), Hex("0E 41 0E 42")},
      {"double-byte", Hex("B0 A1"), Hex("0E B0 A1")},
      {"trailing high byte", Hex("41 B0"), Hex("0E 41 0E B0")},
      {"double then trailing", Hex("B0 A1 B2"), Hex("0E B0 A1 0E B2")},
      {"single then double", Hex("41 B0 A1 42"), Hex("0E 41 0E B0 A1 0E 42")},
      {"high byte before a low one", Hex("B0 41"), Hex("0E B0 0E 41")},
      {"control bytes", Hex("01 7F"), Hex("0E 01 0E 7F")},
      {"31 single-byte: 62 bytes", TextOf(Singles(31)), ExpandedText(Singles(31))},
      {"21 double-byte: 63 bytes", TextOf(Doubles(21)), ExpandedText(Doubles(21))},
  };
  for (const Short& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Groups(TextSends(c.text)), Groups({c.sent}));
  }
}

TEST_F(P20Big, LongTextsGoOutInPiecesOfWholeCharacters) {
  struct Long {
    const char* what;
    std::vector<Char> chars;
    std::vector<std::size_t> piece_sizes;
  } cases[] = {
      {"32 single-byte", Singles(32), {62, 2}},
      {"22 double-byte", Doubles(22), {63, 3}},
      {"double-byte at the split", Join({Singles(31), Doubles(1)}), {62, 3}},
      {"double-byte across 63", Join({Singles(20), Doubles(10)}), {61, 9}},
      {"single after 21 double", Join({Doubles(21), Singles(1)}), {63, 2}},
      {"long mixed", Join({Singles(50), Doubles(30), Singles(7)}), {62, 62, 63, 17}},
  };
  for (const Long& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Bytes> sends = TextSends(TextOf(c.chars));
    std::vector<std::size_t> sizes;
    for (const Bytes& s : sends) sizes.push_back(s.size());
    EXPECT_EQ(sizes, c.piece_sizes);
    // Every piece is a run of whole expanded characters, and together they are the whole text.
    std::size_t next = 0;
    for (const Bytes& s : sends) {
      std::size_t at = 0;
      while (at < s.size() && next < c.chars.size()) {
        const Bytes e = Expanded(c.chars[next++]);
        ASSERT_LE(at + e.size(), s.size()) << "a character split at piece end";
        EXPECT_EQ(
            Bytes(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + e.size())),
            e);
        at += e.size();
      }
      EXPECT_EQ(at, s.size());
    }
    EXPECT_EQ(next, c.chars.size());
  }
}

class P20Query : public P20 {
 protected:
  void SetUp() override {
    P20::SetUp();
    fake.time_ms = 0;
  }
};

TEST_F(P20Query, StatusTextIsStoredUpToCrFilteredAndLimited) {
  struct Reply {
    const char* what;
    Bytes reply;
    Bytes status;        // status bytes 0.. (the rest must be 0)
    std::size_t unread;  // bytes left on the port
  } cases[] = {
      {"text and CR", Hex("41 42 43 0D"), Hex("41 42 43 0D"), 0},
      {"bell dropped", Hex("07 41 0D"), Hex("41 0D"), 0},
      {"control range", Hex("00 0C 0E 0D"), Hex("0E 0D"), 0},
      {"what follows CR", Hex("41 0D 42 43"), Hex("41 0D"), 2},
      {"14 characters", Str("ABCDEFGHIJKLMN"), Str("ABCDEFGHIJK"), 3},
      {"no CR", Str("OK"), Str("OK"), 0},
      {"nothing", Bytes(), Bytes(), 0},
  };
  for (const Reply& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(port::StatusBuffer(), 0xEE, port::kStatusSize);
    com1->input.clear();
    com1->Queue(c.reply);
    unsigned char* status = P20Sta(1);
    EXPECT_EQ(status, port::StatusBuffer());
    EXPECT_EQ(ToHex(Status()), ToHex(StatusOf(c.status)));
    EXPECT_EQ(com1->input.size(), c.unread);
  }
}

TEST_F(P20Query, OpenStateFromTheLastZeroOrOne) {
  struct Reply {
    Bytes reply;
    int result;
    Bytes status;
    std::size_t unread;
  } cases[] = {
      {Str("1\r"), 1, Str("1\r"), 0},   {Str("0\r"), 0, Str("0\r"), 0},
      {Str("X\r"), -1, Str("X\r"), 0},  {Bytes(), -1, Bytes(), 0},
      {Str("01\r"), 1, Str("01\r"), 0}, {Str("10\r"), 0, Str("10\r"), 0},
      {Str("0001"), 0, Str("000"), 1},  {Hex("07 31 0D"), 1, Str("1\r"), 0},
      {Str("\r1"), -1, Str("\r"), 1},
  };
  for (const Reply& c : cases) {
    SCOPED_TRACE(ToHex(c.reply));
    std::memset(port::StatusBuffer(), 0xEE, port::kStatusSize);
    com1->input.clear();
    com1->Queue(c.reply);
    EXPECT_EQ(P20IsOpen(1), c.result);
    EXPECT_EQ(ToHex(Status()), ToHex(StatusOf(c.status)));
    EXPECT_EQ(com1->input.size(), c.unread);
  }
}

TEST_F(P20Query, SilentPrinterEndsAfterTheReplyWait) {
  struct Wait {
    int base;  // WaitBaseSet argument, 0 for the initial wait
    std::uint64_t min_ms, max_ms;
  } cases[] = {{0, 1500, 1510}, {3, 3500, 3510}, {6, 6500, 6510}};
  const std::vector<std::function<void()>> queries = {
      [] { EXPECT_EQ(P20Sta(1), port::StatusBuffer()); },
      [] { EXPECT_EQ(P20IsOpen(1), -1); },
  };
  for (const Wait& c : cases) {
    SCOPED_TRACE(c.base);
    WaitBaseSet(c.base);
    for (const auto& query : queries) {
      std::memset(port::StatusBuffer(), 0xEE, port::kStatusSize);
      fake.time_ms = 500;  // half-way through a second: the first change comes after 0.5 s
      query();
      EXPECT_GE(fake.time_ms - 500, c.min_ms);
      EXPECT_LE(fake.time_ms - 500, c.max_ms);
      EXPECT_EQ(ToHex(Status()), ToHex(StatusOf({})));
    }
  }
}

TEST_F(P20Query, LateReplyIsReadOnlyWithinTheReplyWait) {
  // The printer answers 2.5 s after the request: too late for the initial wait of 2 (1 to 2
  // seconds), in time for WaitBaseSet(3) (3 to 4 seconds).
  bool answered = false;
  com1->on_read = [&](FakeDevice& d) {
    if (fake.time_ms >= 2500 && !answered) {
      d.Queue(Str("RDY\r"));
      answered = true;
    }
  };
  P20Sta(1);
  EXPECT_FALSE(answered);
  EXPECT_EQ(ToHex(Status()), ToHex(StatusOf({})));

  fake.time_ms = 0;
  WaitBaseSet(3);
  P20Sta(1);
  EXPECT_EQ(ToHex(Status()), ToHex(StatusOf(Str("RDY\r"))));
  EXPECT_LT(fake.time_ms, 2600u);  // the CR ended the wait
}

TEST_F(P20Query, OpenPerCallModeLeavesNothingToRead) {
  KqOpnCls(1);
  com1->Queue(Str("1\r"));
  EXPECT_EQ(P20IsOpen(1), -1);
  P20Sta(1);
  EXPECT_EQ(ToHex(Status()), ToHex(StatusOf({})));
  EXPECT_EQ(com1->input.size(), 2u);  // the reply stays on the closed port
  EXPECT_EQ(ToHex(com1->writes.front()), "1B 3F 0D");
}

}  // namespace
}  // namespace kq::test
