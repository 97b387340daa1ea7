// Bringing up an infrared adapter on the fake platform: the probe search, the speed command and
// the line states and pauses around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "port/port_table.h"
#include "port/transfer.h"
#include "tests/support/fake_platform.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

using platform::kLineDisable;
using platform::kLineEnable;
using platform::LineSettings;

// One line change or adapter byte as the adapter sees it, with the counter when it happened.
struct Event {
  std::string text;  // "set 9600 rts0", "write 0F @9600 rts0", "queues"
  std::uint32_t tick = 0;
};

std::string LineText(const LineSettings& s) {
  return std::to_string(s.baud) + " rts" + std::to_string(s.rts_control);
}

// The fake, also keeping the order and time of line changes and writes on COM1.
class TracingFake : public FakePlatform {
 public:
  bool SetLineSettings(platform::Handle h, const LineSettings& s) override {
    events.push_back({"set " + LineText(s), tick});
    settings_written.push_back(s);
    return FakePlatform::SetLineSettings(h, s);
  }
  std::uint32_t Write(platform::Handle h, const std::uint8_t* data, std::uint32_t count) override {
    events.push_back(
        {"write " + ToHex(Bytes(data, data + count)) + " @" + LineText(Device("COM1").settings),
         tick});
    return FakePlatform::Write(h, data, count);
  }
  bool SetQueueSizes(platform::Handle h, std::uint32_t in, std::uint32_t out) override {
    events.push_back({"queues", tick});
    return FakePlatform::SetQueueSizes(h, in, out);
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.text);
    return out;
  }

  std::vector<Event> events;
  std::vector<LineSettings> settings_written;
};

class InfraredTest : public FreshLibrary<TracingFake> {
 protected:
  // An adapter on COM1 that answers the probe with `reply` only while the line runs at `baud`.
  FakeDevice& Adapter(std::uint32_t baud, Bytes reply = {0x0F}) {
    FakeDevice& d = fake.Device("COM1");
    d.on_write = [baud, reply](FakeDevice& dev, const Bytes& bytes) {
      if (bytes == Bytes{0x0F} && dev.settings.baud == baud) dev.Queue(reply);
    };
    return d;
  }

  // The speed the command bytes went out at: the trace entry of the 07 write.
  std::string CommandLine() const {
    for (const Event& e : fake.events) {
      if (e.text.rfind("write 07", 0) == 0) return e.text.substr(9);
    }
    return "none";
  }
};

TEST_F(InfraredTest, EchoAt38400ThenCommandThereAndPortEndsAtTarget) {
  FakeDevice& com1 = Adapter(38400);
  com1.settings.dtr_control = kLineDisable;
  // The application's own port, its current-port choice and block check must survive.
  fake.Device("COM2");
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  ASSERT_EQ(KQSendByte(2, 0x5A), 1);
  fake.events.clear();
  fake.settings_written.clear();

  ASSERT_EQ(KQOpenIr(1, "baud=115200 parity=N data=8 stop=1 xon=on octs=on dtr=off rts=hs"), 1);

  const std::vector<Event>& ir = fake.events;
  EXPECT_EQ(fake.Texts(), (std::vector<std::string>{
                              "set 115200 rts1",
                              "queues",
                              "set 9600 rts0",
                              "write 0F @9600 rts0",
                              "set 9600 rts1",
                              "set 38400 rts0",
                              "write 0F @38400 rts0",
                              "set 38400 rts1",
                              "set 38400 rts0",
                              "write 07 @38400 rts0",
                              "write 36 @38400 rts0",
                              "write 51 @38400 rts0",
                              "set 115200 rts1",
                          }));
  // Every step but the last is followed by a pause of more than 100 ms; a probe that gets no
  // echo adds its 100 ms reading window to the pause after the probe byte.
  ASSERT_EQ(ir.size(), 13u);
  for (std::size_t i = 0; i + 1 < ir.size(); ++i) {
    EXPECT_GT(ir[i + 1].tick - ir[i].tick, 100u) << "after " << ir[i].text;
  }
  const std::uint32_t no_echo = ir[4].tick - ir[3].tick;
  EXPECT_GE(no_echo, 200u);
  EXPECT_LE(no_echo, 205u);
  const std::uint32_t echo = ir[7].tick - ir[6].tick;
  EXPECT_LT(echo, no_echo);

  // DTR held on and output flow control off from the first line change on.
  ASSERT_FALSE(fake.settings_written.empty());
  for (std::size_t i = 0; i < fake.settings_written.size(); ++i) {
    const LineSettings& s = fake.settings_written[i];
    EXPECT_EQ(s.dtr_control, kLineEnable) << i;
    EXPECT_FALSE(s.cts_out_flow) << i;
    EXPECT_FALSE(s.xon_xoff_out) << i;
  }
  EXPECT_EQ(com1.settings.baud, 115200u);
  EXPECT_EQ(com1.settings.rts_control, kLineEnable);
  for (const FakeCall& read : fake.CallsOf("Read", "COM1")) EXPECT_EQ(read.a, 1);

  EXPECT_EQ(port::BlockCheck(), 0x5A);
  EXPECT_EQ(fake.CountOf("Flush", "COM1"), 0);
  EXPECT_EQ(port::State().current_port, 2);
  EXPECT_NE(port::SlotHandle(1), platform::kNoHandle);
}

TEST_F(InfraredTest, NoAnswerGivesMinusTwoAndLeavesThePortOpen) {
  FakeDevice& com1 = fake.Device("COM1");
  EXPECT_EQ(KQOpenIr(1, "115200,N,8,1"), -2);

  std::vector<std::string> probes;
  for (const Event& e : fake.events) {
    if (e.text.rfind("write", 0) == 0) probes.push_back(e.text);
  }
  EXPECT_EQ(probes, (std::vector<std::string>{"write 0F @9600 rts0", "write 0F @38400 rts0",
                                              "write 0F @115200 rts0", "write 0F @57600 rts0",
                                              "write 0F @19200 rts0"}));
  EXPECT_EQ(fake.events.back().text, "set 19200 rts1");
  EXPECT_EQ(com1.settings.baud, 19200u);
  EXPECT_NE(port::SlotHandle(1), platform::kNoHandle);

  // The port is open, so a second call does nothing and reports success.
  fake.ClearCalls();
  EXPECT_EQ(KQOpenIr(1, "115200,N,8,1"), 1);
  EXPECT_TRUE(fake.Ops().empty());
}

TEST_F(InfraredTest, OnlyTheProbeByteCountsAsAnEcho) {
  struct Case {
    const char* name;
    std::uint32_t baud;
    Bytes reply;
    int result;
    std::string command_line;
  } cases[] = {
      {"0E everywhere", 0, {0x0E}, -2, "none"},
      {"0E at 38400", 38400, {0x0E}, -2, "none"},
      {"noise before the echo", 57600, {0x0E, 0x00, 0x0F}, 1, "@57600 rts0"},
      {"echo at the last speed", 19200, {0x0F}, 1, "@19200 rts0"},
  };
  for (const Case& c : cases) {
    ResetLibraryState();
    fake = TracingFake();
    FakeDevice& com1 = fake.Device("COM1");
    com1.on_write = [&c](FakeDevice& dev, const Bytes& bytes) {
      if (bytes == Bytes{0x0F} && (c.baud == 0 || dev.settings.baud == c.baud)) dev.Queue(c.reply);
    };
    EXPECT_EQ(KQOpenIr(1, "38400,N,8,1"), c.result) << c.name;
    EXPECT_EQ(CommandLine(), c.command_line) << c.name;
  }
}

// The window is measured on the 32-bit counter, so a wrap inside it neither ends it early nor
// makes it endless; an echo late in the window still counts.
TEST_F(InfraredTest, EchoLateInAWindowThatCrossesTheCounterWrap) {
  FakeDevice& com1 = fake.Device("COM1");
  bool probe_sent = false;
  std::uint32_t first_read = 0;
  int reads = 0;
  com1.on_write = [&](FakeDevice&, const Bytes& bytes) {
    if (bytes != Bytes{0x0F} || probe_sent) return;
    probe_sent = true;
    fake.tick = 0xFFFFFFFFu - 150;  // the pause after the probe ends just before the wrap
  };
  com1.on_read = [&](FakeDevice& dev) {
    if (!probe_sent) return;
    if (reads++ == 0) first_read = fake.tick;
    if (fake.tick - first_read == 90) dev.Queue({0x0F});
  };
  EXPECT_EQ(KQOpenIr(1, "19200,N,8,1"), 1);
  EXPECT_EQ(CommandLine(), "@9600 rts0");
  EXPECT_GT(first_read, 0xFFFFFF00u);  // the window did start before the wrap
  EXPECT_EQ(com1.settings.baud, 19200u);
}

TEST_F(InfraredTest, TargetSpeedChoosesTheCodeByte) {
  struct Case {
    const char* settings;
    std::uint32_t port_baud;  // the port's own speed before the opening
    std::uint8_t code;
    std::uint32_t final_baud;
  } cases[] = {
      {"115200,N,8,1", 2400, '6', 115200},
      {"57600,N,8,1", 2400, '5', 57600},
      {"38400,E,7,1", 2400, '4', 38400},
      {"19200,N,8,1", 2400, '3', 19200},
      {"9600,N,8,1", 2400, '2', 9600},
      {"4800,N,8,1", 2400, '2', 9600},
      {"230400,N,8,1", 2400, '2', 9600},
      // A string the platform cannot use keeps the port's own speed as the target.
      {"fast please", 57600, '5', 57600},
      {"", 19200, '3', 19200},
      {nullptr, 1200, '2', 9600},
  };
  for (const Case& c : cases) {
    const std::string name = c.settings ? c.settings : "NULL";
    ResetLibraryState();
    fake = TracingFake();
    FakeDevice& com1 = Adapter(9600);
    com1.settings.baud = c.port_baud;
    ASSERT_EQ(KQOpenIr(1, c.settings), 1) << name;
    const Bytes sent = com1.received;
    ASSERT_GE(sent.size(), 3u) << name;
    EXPECT_EQ(ToHex(Bytes(sent.end() - 3, sent.end())), ToHex(Bytes{0x07, c.code, 0x51})) << name;
    EXPECT_EQ(CommandLine(), "@9600 rts0") << name;
    EXPECT_EQ(com1.settings.baud, c.final_baud) << name;
    EXPECT_EQ(fake.events.back().text, "set " + std::to_string(c.final_baud) + " rts1") << name;
  }
}

TEST_F(InfraredTest, PortIndexAndOpeningFailures) {
  for (int port : {0, 10, 13, 14, -1}) {
    EXPECT_EQ(KQOpenIr(port, "9600,N,8,1"), 0) << port;
  }
  EXPECT_TRUE(fake.Ops().empty());

  // A port already open, even by the ordinary opening, is left as it is.
  Adapter(9600);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  fake.ClearCalls();
  EXPECT_EQ(KQOpenIr(1, "115200,N,8,1"), 1);
  EXPECT_TRUE(fake.Ops().empty());

  fake.Device("COM3").can_open = false;
  EXPECT_EQ(KQOpenIr(3, "9600,N,8,1"), 0);
  EXPECT_EQ(port::SlotHandle(3), platform::kNoHandle);

  // Unreadable settings: the port stays open, untouched, and counts as open from then on.
  fake.Device("COM4").get_settings_fails = true;
  fake.ClearCalls();
  EXPECT_EQ(KQOpenIr(4, "9600,N,8,1"), -1);
  EXPECT_EQ(fake.Ops(), (std::vector<std::string>{"Open", "GetLineSettings"}));
  EXPECT_NE(port::SlotHandle(4), platform::kNoHandle);
  EXPECT_EQ(KQOpenIr(4, "9600,N,8,1"), 1);
  EXPECT_EQ(port::State().current_port, 1);
}

}  // namespace
}  // namespace kq::test
