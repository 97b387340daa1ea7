// The kqemu program with the library on the other side of its pseudo-terminal: every fault seen
// through the families' status functions, silence as the no-reply result within the reply wait,
// and the program's own life: first line, link, control socket, signals and output files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "tests/emulator/tcp_client.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/kqemu_session.h"

namespace {

namespace fs = std::filesystem;
using kq::test::KqemuProcess;
using Clock = std::chrono::steady_clock;

// The library on COM1, which is the emulator's link.
class Session : public kq::test::KqemuSession {
 protected:
  template <typename Query>
  static long long Millis(Query&& query) {
    const auto start = Clock::now();
    query();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
  std::string P20Status() { return reinterpret_cast<const char*>(P20Sta(1)); }
  std::string Kq7Status() { return reinterpret_cast<const char*>(KQ7Sta(1)); }
};

TEST_F(Session, Kq9StatusByteShowsEachFault) {
  KqemuProcess emu("kq9");
  Open(emu);
  EXPECT_EQ(KQ9Sta(1), 0);
  const struct {
    const char* fault;
    int status;
  } cases[] = {{"paper-low", 0x01},
               {"paper-out", 0x04},
               {"offline", 0x08},
               {"drawer-open", 0x10},
               {"cover-open", 0x20}};
  for (const auto& c : cases) {
    ASSERT_EQ(emu.Fault(c.fault, true), "ok");
    EXPECT_EQ(KQ9Sta(1), c.status) << c.fault;
    ASSERT_EQ(emu.Fault(c.fault, false), "ok");
  }
  EXPECT_EQ(KQ9Sta(1), 0);
}

TEST_F(Session, Kq71StatusDecodesPaperLowOutAndOtherFaults) {
  KqemuProcess emu("kq71");
  Open(emu);
  EXPECT_EQ(KQ71Sta(1), 0);
  const struct {
    std::vector<const char*> faults;
    int decoded;
  } cases[] = {{{"paper-low"}, 1},    {{"paper-out"}, 2}, {{"paper-low", "paper-out"}, 3},
               {{"cover-open"}, 128}, {{"offline"}, 128}, {{"drawer-open"}, 128}};
  for (const auto& c : cases) {
    for (const char* f : c.faults) ASSERT_EQ(emu.Fault(f, true), "ok");
    EXPECT_EQ(KQ71Sta(1), c.decoded) << c.faults[0];
    for (const char* f : c.faults) ASSERT_EQ(emu.Fault(f, false), "ok");
  }
}

TEST_F(Session, P20StatusTextAndOpenState) {
  KqemuProcess emu("p20", {"--fault", "paper-low"});
  Open(emu);
  EXPECT_EQ(P20Status(), "PL\r");
  ASSERT_EQ(emu.Fault("paper-low", false), "ok");
  EXPECT_EQ(P20Status(), "OK\r");
  for (const char* f : {"paper-out", "cover-open", "drawer-open", "offline"}) {
    ASSERT_EQ(emu.Fault(f, true), "ok");
  }
  EXPECT_EQ(P20Status(), "PECODOOF\r");
  EXPECT_EQ(P20IsOpen(1), 1);
  ASSERT_EQ(emu.Fault("drawer-open", false), "ok");
  EXPECT_EQ(P20IsOpen(1), 0);
}

TEST_F(Session, Kq7CoverStatusAndBlockCheck) {
  KqemuProcess emu("kq7");
  Open(emu);
  EXPECT_EQ(KQ7Cover(1, 0), 0);
  EXPECT_EQ(KQ7Cover(1, 1), 0);
  ASSERT_EQ(emu.Fault("cover-open", true), "ok");
  EXPECT_EQ(KQ7Cover(1, 0), 1);
  EXPECT_EQ(KQ7Cover(1, 1), 1);
  EXPECT_EQ(Kq7Status(), "CO\n");
  ASSERT_EQ(emu.Fault("cover-open", false), "ok");
  ASSERT_EQ(emu.Fault("paper-out", true), "ok");
  EXPECT_EQ(Kq7Status(), "PE\n");
  EXPECT_EQ(KQ7PrnCod(1, 0, 0, 0, 1, 1, "123"), 0);  // not printed
  ASSERT_EQ(emu.Fault("paper-out", false), "ok");
  EXPECT_EQ(KQ7PrnCod(1, 0, 0, 0, 1, 1, "123"), 1);

  // The block check after a reset and some printing, right and then answered wrong.
  EXPECT_EQ(KQ7Reset(1), 2);
  EXPECT_EQ(KQ7Prn(1, 1, 2, 0, 1, 1, "Total 12.50"), 1);
  EXPECT_EQ(KQ7LinFed(1, 0), 1);
  EXPECT_EQ(KQ7ChkSum(1), 1);
  ASSERT_EQ(emu.Fault("bad-checksum", true), "ok");
  EXPECT_EQ(KQ7ChkSum(1), 0);
  EXPECT_NE(GetKqStaNum(1), GetKqStaNum(2));
}

// A silent device answers nothing: every query ends with its no-reply result once the reply
// wait (2 at load: one to two seconds) has run out.
TEST_F(Session, SilenceGivesTheNoReplyResultWithinTheReplyWait) {
  KqemuProcess kq7("kq7", {"--fault", "silent"});
  Open(kq7);
  const struct {
    const char* name;
    std::function<bool()> no_reply;
  } kq7_cases[] = {
      {"KQ7Cover", [] { return KQ7Cover(1, 0) == -1; }},
      {"KQ7ChkSum", [] { return KQ7ChkSum(1) == 0; }},
      {"KQ7Sta", [this] { return Kq7Status().empty(); }},
  };
  for (const auto& c : kq7_cases) {
    bool ok = false;
    const long long ms = Millis([&] { ok = c.no_reply(); });
    EXPECT_TRUE(ok) << c.name;
    EXPECT_LE(ms, 2500) << c.name;
  }
  ASSERT_EQ(kq7.Fault("silent", false), "ok");
  EXPECT_EQ(KQ7Cover(1, 0), 0);  // answering again
  KQClosePort(1);

  for (const char* device : {"kq9", "kq71", "p20"}) {
    KqemuProcess emu(device, {"--fault", "silent"});
    Open(emu);
    bool ok = false;
    const long long ms = Millis([&] {
      if (std::string(device) == "kq9") ok = KQ9Sta(1) == -1;
      if (std::string(device) == "kq71") ok = KQ71Sta(1) == -9;
      if (std::string(device) == "p20") ok = P20Status().empty() && P20IsOpen(1) == -1;
    });
    EXPECT_TRUE(ok) << device;
    EXPECT_LE(ms, std::string(device) == "p20" ? 5000 : 2500) << device;
    KQClosePort(1);
  }
}

// On a pty there is no CTS: with cts-off the emulator stops reading, as a printer whose buffer
// is full, and reads on where it stopped once the fault is cleared.
TEST_F(Session, CtsOffStopsReadingUntilCleared) {
  KqemuProcess emu("kq9", {"--fault", "cts-off", "--fault", "paper-out"});
  Open(emu);
  EXPECT_EQ(KQ9Sta(1), -1);
  ASSERT_EQ(emu.Fault("cts-off", false), "ok");
  // The request left waiting is read and answered now.
  EXPECT_EQ(KQ9Sta(1), 0x04);
}

TEST_F(Session, ReceiptsPerCutFinalPaperOnSigtermAndTheLinkRemoved) {
  KqemuProcess emu("kq3");
  const std::string prefix = "kqemu: kq3 on /dev/pts/";
  ASSERT_EQ(emu.first_line().substr(0, prefix.size()), prefix);
  EXPECT_NE(emu.first_line().size(), prefix.size());
  EXPECT_EQ(emu.first_line().find_first_not_of("0123456789", prefix.size()), std::string::npos);
  EXPECT_EQ(fs::read_symlink(emu.link()).string(), emu.first_line().substr(14));
  Open(emu);
  EXPECT_EQ(KQ3Reset(1), 2);
  EXPECT_EQ(KQ3Prn(1, "first receipt", 1), 13);
  EXPECT_EQ(KQ3FulCut(1), 2);
  EXPECT_EQ(KQ3PrnBig(1, "second", 1), 6);
  EXPECT_EQ(KQSendByte(1, 0x05), 1);  // not a KQ3 command
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  EXPECT_TRUE(fs::exists(emu.out() + "/receipt-001.png"));
  EXPECT_TRUE(fs::exists(emu.out() + "/receipt-002.png"));  // not cut yet
  EXPECT_EQ(KQ3Prn(1, "more", 1), 4);
  KQClosePort(1);
  // Let the last bytes arrive before the signal.
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  emu.Signal(SIGTERM);
  EXPECT_EQ(emu.Wait(), 0);
  EXPECT_TRUE(fs::exists(emu.out() + "/receipt-002.png"));
  EXPECT_FALSE(fs::exists(emu.out() + "/receipt-003.png"));
  EXPECT_FALSE(fs::is_symlink(emu.link()));
  EXPECT_NE(emu.Stderr().find("not understood at byte 37: 05"), std::string::npos) << emu.Stderr();
}

TEST_F(Session, ControlQuitAndBadCommands) {
  KqemuProcess emu("kq71");
  ASSERT_NE(emu.first_line(), "");
  EXPECT_EQ(emu.Control("fault no-such-fault on"), "error: unknown fault no-such-fault");
  EXPECT_EQ(emu.Control("dance"), "error: commands are fault NAME on|off, snapshot, quit");
  struct stat st {};
  ASSERT_EQ(stat((fs::path(emu.link()).parent_path() / "control").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(emu.Control("quit"), "ok");
  EXPECT_EQ(emu.Wait(), 0);
}

TEST_F(Session, BadCommandLinesAreRefused) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--fault", "toner-out"}, std::vector<std::string>{"--bogus", "1"},
        std::vector<std::string>{"--reply-gap", "x"}}) {
    KqemuProcess emu("kq3", extra);
    EXPECT_EQ(emu.first_line(), "");
    EXPECT_EQ(emu.Wait(), 2);
  }
  KqemuProcess unknown("kq99");
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_NE(unknown.Stderr().find("unknown device kq99"), std::string::npos);
}

}  // namespace

namespace {

using kq::test::TcpClient;

// The modem state of the last NOTIFY-MODEMSTATE (IAC SB 44 107 state), or -1.
int LastModemState(const std::vector<std::uint8_t>& in) {
  int state = -1;
  for (std::size_t i = 0; i + 4 < in.size(); ++i)
    if (in[i] == 0xFF && in[i + 1] == 0xFA && in[i + 2] == 44 && in[i + 3] == 107)
      state = in[i + 4];
  return state;
}

TEST(Rfc2217, ServesTheDeviceWithModemLinesAndDropsCtsOnCtsOff) {
  KqemuProcess emu("kq9", {"--rfc2217", "0"}, /*link=*/false);
  const std::string prefix = "kqemu: kq9 on rfc2217://127.0.0.1:";
  ASSERT_EQ(emu.first_line().substr(0, prefix.size()), prefix) << emu.Stderr();
  TcpClient client(std::stoi(emu.first_line().substr(prefix.size())));
  ASSERT_TRUE(client.connected());

  client.Send({0x1B, 0x76});
  EXPECT_EQ(client.ReadUntil([](const auto& in) { return !in.empty(); }),
            std::vector<std::uint8_t>{0x00});
  client.Clear();
  ASSERT_EQ(emu.Fault("paper-out", true), "ok");
  client.Send({0x1B, 0x76});
  EXPECT_EQ(client.ReadUntil([](const auto& in) { return !in.empty(); }),
            std::vector<std::uint8_t>{0x04});

  // WILL COM-PORT-OPTION, then SET-MODEMSTATE-MASK 0xFF: the server reports CTS, DSR and
  // carrier on.
  client.Clear();
  client.Send({0xFF, 0xFB, 44, 0xFF, 0xFA, 44, 11, 0xFF, 0xFF, 0xFF, 0xF0});
  auto has_state = [](const auto& in) { return LastModemState(in) >= 0; };
  const int on = LastModemState(client.ReadUntil(has_state));
  ASSERT_GE(on, 0);
  EXPECT_EQ(on & 0xB0, 0xB0);
  client.Clear();
  ASSERT_EQ(emu.Fault("cts-off", true), "ok");
  const int off = LastModemState(client.ReadUntil(has_state));
  ASSERT_GE(off, 0);
  EXPECT_EQ(off & 0xB0, 0xA0);
  // With CTS dropped the device still reads: the host is the one to wait.
  client.Clear();
  client.Send({0x1B, 0x76});
  EXPECT_EQ(client.ReadUntil([](const auto& in) { return !in.empty(); }),
            std::vector<std::uint8_t>{0x04});

  EXPECT_EQ(emu.Control("quit"), "ok");
  EXPECT_EQ(emu.Wait(), 0);
}

}  // namespace
