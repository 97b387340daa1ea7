// Serial ports behind a COM port server that does what a real one may: refuses the COM port
// option, never reports its modem lines, stops reading while the client writes, or floods the
// line. What the client sent is checked command by command as the server decoded it.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"
#include "platform/platform.h"
#include "port/port_table.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/scripted_com_server.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;
using Command = ScriptedComServer::Command;
using Bytes = ScriptedComServer::Bytes;

class NetRfc2217Server : public RealBackendTest {
 protected:
  void TearDown() override {
    RealBackendTest::TearDown();
    unsetenv("KQ_COM1");
  }
  static void PointAt(const ScriptedComServer& server) {
    setenv("KQ_COM1", server.Url().c_str(), 1);
  }
};

// The client's COM port commands by their numbers, written here from the protocol.
constexpr std::uint8_t kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                       kSetControl = 5, kSetLineMask = 10, kSetModemMask = 11;

std::vector<Command> After(const std::vector<Command>& all, std::size_t first) {
  return first < all.size()
             ? std::vector<Command>(all.begin() + static_cast<long>(first), all.end())
             : std::vector<Command>();
}

TEST_F(NetRfc2217Server, TheOpenAsksForEveryModemReportAndSendsEveryFirstSetting) {
  struct Case {
    const char* settings;
    std::vector<Command> sent;  // after the two masks
  };
  const Case cases[] = {
      // 9600 8N1 with DTR and RTS raised: the defaults of a port are still sent, once.
      {"9600,N,8,1",
       {{kSetBaud, {0, 0, 0x25, 0x80}},
        {kSetDataSize, {8}},
        {kSetParity, {1}},
        {kSetStopSize, {1}},
        {kSetControl, {1}},
        {kSetControl, {14}},
        {kSetControl, {8}},
        {kSetControl, {11}}}},
      {"115200,O,7,2",
       {{kSetBaud, {0, 1, 0xC2, 0}},
        {kSetDataSize, {7}},
        {kSetParity, {2}},
        {kSetStopSize, {2}},
        {kSetControl, {1}},
        {kSetControl, {14}},
        {kSetControl, {8}},
        {kSetControl, {11}}}},
      {"1200,M,8,1.5,x",
       {{kSetBaud, {0, 0, 0x04, 0xB0}},
        {kSetDataSize, {8}},
        {kSetParity, {4}},
        {kSetStopSize, {3}},
        {kSetControl, {2}},
        {kSetControl, {15}},
        {kSetControl, {8}},
        {kSetControl, {11}}}},
      {"2400,S,6,1,p",  // hardware flow control: DTR and RTS are the server's to drive
       {{kSetBaud, {0, 0, 0x09, 0x60}},
        {kSetDataSize, {6}},
        {kSetParity, {5}},
        {kSetStopSize, {1}},
        {kSetControl, {3}},
        {kSetControl, {16}}}},
      {"baud=300 odsr=on octs=off rts=off",  // DSR flow control; RTS dropped
       {{kSetBaud, {0, 0, 0x01, 0x2C}},
        {kSetDataSize, {8}},
        {kSetParity, {1}},
        {kSetStopSize, {1}},
        {kSetControl, {19}},
        {kSetControl, {14}},
        {kSetControl, {8}},
        {kSetControl, {12}}}},
      {"baud=4800 parity=E data=5 stop=1 dtr=off rts=hs",
       {{kSetBaud, {0, 0, 0x12, 0xC0}},
        {kSetDataSize, {5}},
        {kSetParity, {3}},
        {kSetStopSize, {1}},
        {kSetControl, {1}},
        {kSetControl, {16}},
        {kSetControl, {9}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ScriptedComServer server({.modem_lines = 0x30});
    PointAt(server);
    ASSERT_EQ(KQOpenPort(1, c.settings), 1);
    const std::vector<Command> got = server.WaitForCommands(2 + c.sent.size());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], (Command{kSetModemMask, {0xFF}}));
    // No line errors asked for: nothing would report them.
    EXPECT_EQ(got[1], (Command{kSetLineMask, {0x00}}));
    EXPECT_EQ(After(got, 2), c.sent);
    EXPECT_FALSE(server.malformed());
    KQClosePort(1);
  }
}

TEST_F(NetRfc2217Server, AServerRefusingTheComPortOptionFailsTheOpenAtOnce) {
  ScriptedComServer server({.agree_com_port = false});
  PointAt(server);
  const auto start = Clock::now();
  EXPECT_EQ(KQOpenPort(1, "9600,N,8,1"), 0);
  EXPECT_EQ(WinErrCode(), EPROTONOSUPPORT);
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_EQ(KQSendStr(1, "x"), 0);
}

TEST_F(NetRfc2217Server, AServerThatNeverReportsItsModemLinesLeavesThemUnknown) {
  ScriptedComServer server({.modem_lines = -1});
  PointAt(server);
  auto start = Clock::now();
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  EXPECT_LT(ElapsedMs(start), 1000) << "the open waits for no report";
  // The first query waits a little for the report, then fails; later ones fail at once.
  start = Clock::now();
  EXPECT_EQ(GetComSta(1), -1);
  EXPECT_GE(ElapsedMs(start), 150);
  EXPECT_LT(ElapsedMs(start), 1000);
  start = Clock::now();
  EXPECT_EQ(GetComSta(1), -1);
  EXPECT_LT(ElapsedMs(start), 100);
  // Nothing known, nothing held: CTS flow control does not stop the output on a guess.
  EXPECT_EQ(GetComErr(1, 1), 0);
  EXPECT_EQ(KQSendStr(1, "ok"), 2);
  EXPECT_EQ(server.WaitForData(2), (Bytes{'o', 'k'}));
  // A late report is taken.
  server.SendWire({255, 250, 44, 107, 0x30, 255, 240});
  start = Clock::now();
  int lines = GetComSta(1);
  while (lines != 0x30 && ElapsedMs(start) < 2000) {
    usleep(2000);
    lines = GetComSta(1);
  }
  EXPECT_EQ(lines, 0x30);
}

TEST_F(NetRfc2217Server, HoldsFollowTheServersLinesAndItsFlowControl) {
  // Hardware flow control (CTS and DSR) with CTS on and DSR off: the output waits for DSR.
  ScriptedComServer server({.modem_lines = 0x10});
  PointAt(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1,p"), 1);
  ASSERT_EQ(GetComSta(1), 0x10);
  EXPECT_EQ(GetComErr(1, 1), 0);  // CTS hold
  EXPECT_EQ(GetComErr(1, 2), 1);  // DSR hold
  EXPECT_EQ(GetComErr(1, 4), 0);  // XOFF hold
  // The server suspends our output (FLOWCONTROL-SUSPEND) and resumes it.
  server.SendWire({255, 250, 44, 108, 255, 240});
  usleep(50 * 1000);
  EXPECT_EQ(GetComErr(1, 1), 0);
  EXPECT_EQ(GetComErr(1, 4), 1);
  // A send waits for the resume, and goes out after it.
  std::thread resume([&server] {
    usleep(300 * 1000);
    server.SendWire({255, 250, 44, 109, 255, 240});
  });
  const auto start = Clock::now();
  EXPECT_EQ(KQSendStr(1, "go"), 2);
  EXPECT_GE(ElapsedMs(start), 250);
  resume.join();
  EXPECT_EQ(server.WaitForData(2), (Bytes{'g', 'o'}));
  EXPECT_EQ(GetComErr(1, 1), 0);
  EXPECT_EQ(GetComErr(1, 4), 0);
  // Suspended for good: the send gives up on the stall limit.
  server.SendWire({255, 250, 44, 108, 255, 240});
  usleep(50 * 1000);
  const auto held = Clock::now();
  EXPECT_EQ(KQSendStr(1, "no"), 0);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
  EXPECT_LT(ElapsedMs(held), 2000 + 600) << "the 2 s stall limit";
}

TEST_F(NetRfc2217Server, AReceivePurgeDropsMoreThanOneBufferOfInput) {
  ScriptedComServer server({.modem_lines = 0x30});
  PointAt(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  server.SendWire(Bytes(20000, 'q'));
  usleep(100 * 1000);
  EXPECT_EQ(KQPurgeComm(1), 1);
  GetComErr(1, 1);
  EXPECT_EQ(GetComErr(1, 9), 0);
  unsigned char buffer[64];
  EXPECT_EQ(KQReadPort(1, buffer, sizeof buffer), 0);
  EXPECT_EQ(GetComSta(1), 0x30);  // the notifications among it were still taken
}

TEST_F(NetRfc2217Server, APartialReadKeepsTheRestInOrder) {
  ScriptedComServer server({.modem_lines = 0x30});
  PointAt(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  // A 0xFF doubled, and a notification among the data that is not data.
  server.SendWire({'a', 'b', 255, 255, 'c', 255, 250, 44, 107, 0x20, 255, 240, 'd', 'e', 'f'});
  usleep(50 * 1000);
  unsigned char buffer[16] = {};
  EXPECT_EQ(KQReadPort(1, buffer, 2), 2);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{'a', 'b'}));
  EXPECT_EQ(KQReadPort(1, buffer, 3), 3);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xFF, 'c', 'd'}));
  GetComErr(1, 1);
  EXPECT_EQ(GetComErr(1, 9), 2);
  EXPECT_EQ(KQReadPort(1, buffer, sizeof buffer), 2);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{'e', 'f'}));
  EXPECT_EQ(GetComSta(1), 0x20);
}

TEST_F(NetRfc2217Server, AWriteCutByAServerThatStoppedReadingLosesNoByteAndTellsNoLie) {
  // Data of 0xFF only, doubled on the wire: wherever the socket cuts the write, it may cut a
  // doubled byte in two. One leading byte shifts the cut by one, so one of the two runs cuts
  // inside a pair.
  for (const std::size_t lead : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(lead);
    ScriptedComServer server({.modem_lines = 0x30, .receive_buffer = 4096});
    PointAt(server);
    ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
    server.WaitForCommands(10);
    server.Reading(false);
    Bytes data(lead, 'L');
    data.resize(lead + 8000000, 0xFF);  // more than any socket buffers hold
    const int sent = KQSendPort(1, data.data(), static_cast<int>(data.size()));
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, static_cast<int>(data.size())) << "the server's buffers took it all";
    server.Reading(true);
    ASSERT_GE(server.WaitForData(static_cast<std::size_t>(sent), 10000).size(),
              static_cast<std::size_t>(sent));
    // Bytes sent after the cut come after the ones reported sent, nothing between.
    EXPECT_EQ(KQSendStr(1, "END"), 3);
    Bytes expected(data.begin(), data.begin() + sent);
    expected.insert(expected.end(), {'E', 'N', 'D'});
    const Bytes got = server.WaitForData(expected.size(), 5000);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_FALSE(server.malformed());
    KQClosePort(1);
  }
}

TEST_F(NetRfc2217Server, TheOutputQueueCountsDataBytesInFlight) {
  ScriptedComServer server({.modem_lines = 0x30, .receive_buffer = 2048});
  PointAt(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  server.WaitForCommands(10);
  server.Reading(false);
  usleep(20 * 1000);
  // 3000 data bytes are 6000 on the wire; whatever part waits, it is at most 3000 data bytes.
  const Bytes data(3000, 0xFF);
  ASSERT_EQ(KQSendPort(1, data.data(), static_cast<int>(data.size())), 3000);
  GetComErr(1, 1);
  const int waiting = GetComErr(1, 10);
  EXPECT_GT(waiting, 0);
  EXPECT_LE(waiting, 3000);
  server.Reading(true);
  EXPECT_EQ(server.WaitForData(3000).size(), 3000u);
  const auto start = Clock::now();
  int left = waiting;
  while (left != 0 && ElapsedMs(start) < 2000) {
    usleep(2000);
    GetComErr(1, 1);
    left = GetComErr(1, 10);
  }
  EXPECT_EQ(left, 0);
}

// Modem and line state reports and nothing else, many to a send.
Bytes Notifications() {
  Bytes wire;
  for (int i = 0; i < 1000; ++i) {
    wire.insert(wire.end(), {255, 250, 44, 107, 0x30, 255, 240, 255, 250, 44, 106, 0, 255, 240});
  }
  return wire;
}

TEST_F(NetRfc2217Server, AFloodingServerCannotHoldACall) {
  struct Case {
    const char* what;
    Bytes wire;
  };
  const Case cases[] = {
      {"data", Bytes(4096, 'z')},
      {"notifications", Notifications()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedComServer server({.modem_lines = 0x30});
    PointAt(server);
    ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
    server.Flood(c.wire);
    usleep(50 * 1000);
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      EXPECT_EQ(GetComSta(1), 0x30);
      EXPECT_EQ(KQSendStr(1, "x"), 1);
      EXPECT_LT(ElapsedMs(start), 500);
    }
    unsigned char buffer[8192];
    const int n = KQReadPort(1, buffer, sizeof buffer);
    EXPECT_LE(n, static_cast<int>(sizeof buffer));
    for (int i = 0; i < n; ++i) ASSERT_EQ(buffer[i], 'z') << i;
    server.StopFlood();
    KQClosePort(1);
  }
}

// A DTR setting that could not be sent (the server stopped reading, and what waits for it
// filled up), by the line settings or by SetComSta, is sent by the next call that asks for it:
// the line is recorded as set only once its command went out.
TEST_F(NetRfc2217Server, ALineSettingThatCouldNotBeSentGoesOutWithTheNextCall) {
  struct Case {
    const char* what;
    bool by_settings;  // through the line settings, else through SetComSta
  };
  for (const Case& c : {Case{"line settings", true}, Case{"SetComSta", false}}) {
    SCOPED_TRACE(c.what);
    ScriptedComServer server({.modem_lines = 0x30, .receive_buffer = 4096});
    PointAt(server);
    ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
    server.WaitForCommands(10);
    server.Reading(false);
    const Bytes data(8000000, 'D');  // more than the socket buffers hold: the port stalls
    const int sent = KQSendPort(1, data.data(), static_cast<int>(data.size()));
    ASSERT_LT(sent, static_cast<int>(data.size()));
    const platform::Handle h = port::SlotHandle(1);
    platform::LineSettings settings;
    ASSERT_TRUE(platform::Get().GetLineSettings(h, &settings));
    // DTR off and on again and again until the commands waiting for the server fill up.
    bool off = true;
    const auto set = [&](bool dtr_off) {
      if (!c.by_settings) return SetComSta(1, dtr_off ? 6 : 5) != 0;
      settings.dtr_control = dtr_off ? platform::kLineDisable : platform::kLineEnable;
      return platform::Get().SetLineSettings(h, settings);
    };
    int calls = 0;
    while (set(off) && ++calls < 1000) off = !off;
    ASSERT_LT(calls, 1000) << "the commands never filled up";
    server.Reading(true);
    ASSERT_GE(server.WaitForData(static_cast<std::size_t>(sent), 10000).size(),
              static_cast<std::size_t>(sent));
    // The same setting again through the line settings, which send only what changed, then a
    // break as a marker: DTR off (or on) goes out before it.
    settings.dtr_control = off ? platform::kLineDisable : platform::kLineEnable;
    ASSERT_TRUE(platform::Get().SetLineSettings(h, settings));
    ASSERT_EQ(SetComSta(1, 8), 1);
    std::vector<Command> got;
    for (int round = 0; round < 50; ++round) {
      got = server.WaitForCommands(got.size() + 1, 10000);
      if (!got.empty() && got.back() == (Command{kSetControl, {5}})) break;
    }
    ASSERT_GE(got.size(), 2u);
    ASSERT_EQ(got.back(), (Command{kSetControl, {5}}));
    EXPECT_EQ(got[got.size() - 2],
              (Command{kSetControl, {static_cast<std::uint8_t>(off ? 9 : 8)}}));
    KQClosePort(1);
  }
}

// A server that asks the client to do and to let it do options of its own, and goes on with the
// open only once the client has answered both (refused them: it knows neither).
TEST_F(NetRfc2217Server, AServerThatInsistsOnTheNegotiationRepliesGetsThemAndOpens) {
  ScriptedComServer server({.modem_lines = 0x30, .insist_on_replies = true});
  PointAt(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1) << WinErrCode();
  EXPECT_EQ(server.WaitForCommands(10).size(), 10u);
  EXPECT_EQ(GetComSta(1), 0x30);
  EXPECT_FALSE(server.malformed());
  KQClosePort(1);
}

// Commands that a full socket did not take wait, and go out whole and in order as soon as it
// takes bytes again: the server decodes each of them and nothing malformed.
TEST_F(NetRfc2217Server, CommandsAFullSocketDidNotTakeGoOutWholeAndInOrder) {
  ScriptedComServer server({.modem_lines = 0x30, .receive_buffer = 4096});
  PointAt(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  const std::size_t opened = server.WaitForCommands(10).size();
  ASSERT_EQ(opened, 10u);
  server.PauseReading();
  const Bytes data(8000000, 'D');  // more than the socket buffers hold: the port stalls
  const int sent = KQSendPort(1, data.data(), static_cast<int>(data.size()));
  ASSERT_LT(sent, static_cast<int>(data.size()));
  std::vector<Command> expected;
  for (int i = 0; i < 10; ++i) {
    const bool off = i % 2 == 0;
    ASSERT_EQ(SetComSta(1, off ? 6 : 5), 1) << i;
    expected.push_back(Command{kSetControl, {static_cast<std::uint8_t>(off ? 9 : 8)}});
  }
  server.Reading(true);
  ASSERT_GE(server.WaitForData(static_cast<std::size_t>(sent), 10000).size(),
            static_cast<std::size_t>(sent));
  EXPECT_EQ(KQSendStr(1, "END"), 3);
  const Bytes got = server.WaitForData(static_cast<std::size_t>(sent) + 3, 5000);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sent) + 3);
  EXPECT_EQ(Bytes(got.end() - 3, got.end()), (Bytes{'E', 'N', 'D'}));
  EXPECT_EQ(After(server.WaitForCommands(opened + expected.size(), 5000), opened), expected);
  EXPECT_FALSE(server.malformed());
  KQClosePort(1);
}

// A flush once the server has ended the connection says the bytes will not arrive.
TEST_F(NetRfc2217Server, AFlushAfterTheConnectionWasLostFails) {
  ScriptedComServer server({.modem_lines = 0x30});
  PointAt(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  ASSERT_EQ(server.WaitForCommands(10).size(), 10u);
  const platform::Handle h = port::SlotHandle(1);
  EXPECT_TRUE(platform::Get().Flush(h));
  server.Drop();
  const auto start = Clock::now();
  while (GetComSta(1) != 0 && ElapsedMs(start) < 5000) usleep(2000);
  ASSERT_EQ(GetComSta(1), 0) << "the line never went down";
  EXPECT_FALSE(platform::Get().Flush(h));
  EXPECT_EQ(KQSendStr(1, "lost"), 0);
  KQClosePort(1);
}

// The output queue's count, with more unacknowledged wire bytes than the latest send: every
// send's doubled 0xFF bytes count once, however many sends the waiting bytes span, and a send
// the server's side took in part counts for the part that waits. The first send is larger than
// the server's window, so the server's side takes only part of it.
TEST_F(NetRfc2217Server, TheOutputQueueCountSpansSeveralSends) {
  ScriptedComServer server({.modem_lines = 0x30, .receive_buffer = 2048});
  PointAt(server);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  ASSERT_EQ(server.WaitForCommands(10).size(), 10u);
  server.PauseReading();
  const Bytes large(3000, 0xFF), small(1000, 0xFF);  // twice as many bytes on the wire
  ASSERT_EQ(KQSendPort(1, large.data(), 3000), 3000);
  ASSERT_EQ(KQSendPort(1, small.data(), 1000), 1000);
  ASSERT_EQ(KQSendPort(1, small.data(), 1000), 1000);
  // What waits on our side is what the server's side has not taken, half of it data.
  const auto waiting_wire = [&] { return 2 * 5000 - server.Unread(); };
  const auto count = [] {
    GetComErr(1, 1);
    return GetComErr(1, 10);
  };
  const auto start = Clock::now();
  while (count() != waiting_wire() / 2 && ElapsedMs(start) < 2000) usleep(2000);
  const int wire = waiting_wire();
  EXPECT_GT(wire, 2000) << "the waiting bytes span a single send";
  EXPECT_EQ(count(), wire / 2) << server.Unread() << " bytes with the server";
  server.Reading(true);
  EXPECT_EQ(server.WaitForData(5000).size(), 5000u);
  KQClosePort(1);
}

// A server that ends the connection before it agreed to the COM port option fails the open at
// once with the cause, not at the end of the open's budget.
TEST_F(NetRfc2217Server, AServerThatHangsUpDuringTheNegotiationFailsTheOpenAtOnce) {
  struct Case {
    const char* what;
    bool read_greeting;
  };
  for (const Case& c : {Case{"at once", false}, Case{"after the greeting", true}}) {
    SCOPED_TRACE(c.what);
    LoopbackListener listener;
    std::thread server([&] {
      const int peer = listener.Accept();
      if (peer < 0) return;
      if (c.read_greeting) ReadFor(peer, 3);
      close(peer);
    });
    setenv("KQ_COM1", listener.Url("rfc2217").c_str(), 1);
    const auto start = Clock::now();
    EXPECT_EQ(KQOpenPort(1, "9600,N,8,1"), 0);
    EXPECT_EQ(WinErrCode(), ECONNRESET);
    EXPECT_LT(ElapsedMs(start), 1500) << "the open's budget is 3 s";
    server.join();
  }
}

}  // namespace
}  // namespace kq::test
