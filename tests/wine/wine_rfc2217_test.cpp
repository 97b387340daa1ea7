// KQ.dll's RFC 2217 ports under wine against a scripted serial device server
// (tests/support/scripted_com_server.h): the COM port commands the DLL sends, a server that waits
// for the client's answers, the holds and the server's flow control, and a doubled 0xFF that the
// socket cuts. The sessions (tests/wine/net_sessions.h) run on libKQ.so here too against a server
// of the same script, and the results must be the same call by call.
#include <errno.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/scripted_com_server.h"
#include "tests/wine/net_sessions.h"
#include "tests/wine/wine_runs.h"

namespace kq::test {
namespace {

// The commands of a session, the notification masks among them: both modules ask for the same
// reports.
std::vector<ScriptedComServer::Command> SessionCommands(ScriptedComServer& server) {
  return server.WaitForCommands(0, 0);
}

std::string Listed(const std::vector<ScriptedComServer::Command>& commands) {
  std::string text;
  for (const auto& c : commands) {
    text += std::to_string(c.command) + "(";
    for (std::uint8_t b : c.value) text += std::to_string(b) + " ";
    text += ") ";
  }
  return text;
}

// The line settings and functions of a session reach a serial device server as the same COM port
// commands that libKQ.so sends, and the session gets the same results; the modem lines the server
// reports once asked are those of the first GetComSta.
TEST_F(WineNet, LineSettingsAndFunctionsAskTheServerWhatLibKQAsks) {
  ScriptedComServer::Script script;
  script.modem_lines = 0x30;
  Results linux;
  std::vector<ScriptedComServer::Command> linux_commands;
  {
    ScriptedComServer server(script);
    LinuxHost host;
    PointCom1At(server.Url());
    wine::LineSession(host);
    ForgetCom1();
    linux = host.results;
    EXPECT_EQ(server.WaitForData(2), (Bytes{'G', 'O'}));  // comes after every command
    linux_commands = SessionCommands(server);
  }
  EXPECT_EQ(linux.at("comsta"), "48");
  EXPECT_EQ(linux.at("held_send"), "0");
  EXPECT_EQ(linux_commands.size(), 13u) << Listed(linux_commands);
  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    ScriptedComServer server(script);
    const Results windows =
        RunUnderWine(width.programs + "/net_session.exe", "line", server.Url().c_str());
    ExpectSameResults(windows, linux);
    EXPECT_EQ(server.WaitForData(2), (Bytes{'G', 'O'}));
    const std::vector<ScriptedComServer::Command> commands = SessionCommands(server);
    EXPECT_TRUE(commands == linux_commands)
        << Listed(commands) << "\nlibKQ.so: " << Listed(linux_commands);
  }
}

// The Telnet and COM port control wire of the server's reports, written here from the protocol.
Bytes ModemState(std::uint8_t lines) { return {255, 250, 44, 107, lines, 255, 240}; }
const Bytes kSuspend{255, 250, 44, 108, 255, 240};
const Bytes kResume{255, 250, 44, 109, 255, 240};

// A serial device server that goes on only once the client has answered its requests: it agrees
// to the COM port option after the client's answers, and it sends its first modem state report
// after the client's answer to one more request, which the client gives in the first GetComSta:
// the open succeeds, and that GetComSta waits for the report, as on libKQ.so.
TEST_F(WineNet, AServerThatWaitsForTheClientsAnswersGetsThem) {
  ScriptedComServer::Script script;
  script.insist_on_replies = true;
  const auto ask = [](ScriptedComServer& server) {
    return [&server](const Results&) { server.AskThen(ModemState(0x30)); };
  };
  Results linux;
  {
    ScriptedComServer server(script);
    linux = SessionOnLinux(server.Url(), wine::AnswersSession<LinuxHost>, ask(server));
    EXPECT_FALSE(server.malformed());
  }
  EXPECT_EQ(linux.at("open"), "1");
  EXPECT_EQ(linux.at("comsta"), "48");
  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    ScriptedComServer server(script);
    ExpectSameResults(SessionUnderWine(width, "answers", server.Url(), ask(server)), linux);
    EXPECT_FALSE(server.malformed());
  }
}

// Hardware flow control behind a serial device server: the holds follow the modem lines the
// server reports, its FLOWCONTROL-SUSPEND holds our output (a send gives up on the 2 s stall
// limit) until its FLOWCONTROL-RESUME, and only what was sent after the resume reaches it, as on
// libKQ.so.
TEST_F(WineNet, HoldsFollowTheServersLinesAndItsSuspend) {
  ScriptedComServer::Script script;
  script.modem_lines = 0x20;  // DSR on, CTS off
  const auto steps = [](ScriptedComServer& server) {
    return [&server](const Results& so_far) {
      if (so_far.at("ready") == "1") {
        // CTS on and DSR off, and the suspend, in one piece.
        server.SendWire({255, 250, 44, 107, 0x10, 255, 240, 255, 250, 44, 108, 255, 240});
      } else {
        server.AskThen(kResume);
      }
    };
  };
  Results linux;
  {
    ScriptedComServer server(script);
    linux = SessionOnLinux(server.Url(), wine::FlowSession<LinuxHost>, steps(server));
    EXPECT_EQ(server.WaitForData(2), (Bytes{'G', 'O'}));
  }
  const Results expected{{"comsta", "32"},
                         {"cts_hold", "1"},
                         {"dsr_hold", "0"},
                         {"xoff_hold", "0"},
                         {"suspended_comsta", "16"},
                         {"suspended_cts_hold", "0"},
                         {"suspended_dsr_hold", "1"},
                         {"suspended_xoff_hold", "1"},
                         {"held_send", "0"},
                         {"resumed_send", "2"},
                         {"resumed_cts_hold", "0"},
                         {"resumed_xoff_hold", "0"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(linux.at(name), value) << name;
  EXPECT_EQ(linux.at("held_err"), std::to_string(ETIMEDOUT));
  EXPECT_GE(Ms(linux, "held_ms"), 1900);
  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    ScriptedComServer server(script);
    const Results windows = SessionUnderWine(width, "flow", server.Url(), steps(server));
    ExpectSameResults(windows, linux);
    EXPECT_EQ(windows.at("held_err"), "10060");  // WSAETIMEDOUT
    EXPECT_GE(Ms(windows, "held_ms"), 1900);
    EXPECT_LE(Ms(windows, "held_ms"), 4000);
    EXPECT_EQ(server.WaitForData(2), (Bytes{'G', 'O'}));
  }
}

// A send of 0xFF bytes (each doubled on the wire) that the socket takes in part, cut inside a
// doubled byte, and then stops taking: the send ends on the stall bound and counts the cut byte
// as sent. Once the socket takes bytes again, the second half of that byte goes out before the
// next send: the server reads nothing lost, nothing twice and no stray Telnet command. (The
// socket is cut by a library preloaded into wine, a 64-bit Linux library: the 64-bit width only.)
TEST_F(WineNet, ADoubled0xFFCutByTheSocketIsFinishedBeforeTheNextSend) {
  constexpr int kTaken = 1001;  // wire bytes: 500 doubled bytes and half of one more
  for (const Width& width : Widths()) {
    if (width.bits != 64) continue;
    ScriptedComServer server({.modem_lines = 0x30});
    TempFolder folder;
    const fs::path go_file = fs::path(folder.path()) / "go";
    const std::string cut =
        std::string("LD_PRELOAD=") + KQ_SEND_CUT_SHIM +
        " KQ_TEST_CUT_PORT=" + server.Url().substr(server.Url().rfind(':') + 1) +
        " KQ_TEST_CUT_BYTES=" + std::to_string(kTaken) + " KQ_TEST_CUT_UNTIL=" + go_file.string() +
        "1";
    const Results windows =
        RunUnderWine(width.programs + "/net_session.exe", "cut '" + WindowsPath(go_file) + "'",
                     server.Url().c_str(), {}, go_file, cut);
    EXPECT_EQ(windows.at("exit"), "0");
    EXPECT_EQ(windows.at("sent"), std::to_string(kTaken / 2 + 1));
    EXPECT_EQ(windows.at("end"), "3");
    Bytes expected(kTaken / 2 + 1 + 3, 0xFF);
    std::memcpy(&expected[kTaken / 2 + 1], "END", 3);
    EXPECT_EQ(server.WaitForData(expected.size()), expected);
    EXPECT_FALSE(server.malformed());
  }
}

}  // namespace
}  // namespace kq::test
