// KQ.dll's port mappings and network ports under wine, in both widths. COM1 is pointed at files
// and at kqemu devices by the environment, by HKCU\Software\KQ\Ports and by HKLM\Software\KQ\Ports
// (set with wine's own `reg add`, the machine's key in the view of the DLL's width); the Windows
// programs of tests/windows (map_session, net_session) open it through the DLL. The network
// sessions (tests/wine/net_sessions.h) run on libKQ.so here too, against a device of the same
// kind: the results must be the same call by call, and the devices must read the same bytes.
//
//   KQ_WINE_PROGRAMS_32, KQ_WINE_PROGRAMS_64  the folders of the Windows programs of each width
// Without them the tests are skipped: the Windows stage of the test command sets them.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "include/kq.h"
#include "tests/support/cups_server.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/kqemu_session.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_com_server.h"
#include "tests/wine/net_sessions.h"

namespace kq::test {
namespace {

namespace fs = std::filesystem;
using Results = std::map<std::string, std::string>;

constexpr char kUserKey[] = "HKCU\\Software\\KQ";
constexpr char kMachineKey[] = "HKLM\\Software\\KQ";

// The DLL widths the stage built: each with its folder of programs.
struct Width {
  int bits;
  std::string programs;
};

std::vector<Width> Widths() {
  std::vector<Width> widths;
  for (int bits : {32, 64}) {
    const char* folder = std::getenv(bits == 32 ? "KQ_WINE_PROGRAMS_32" : "KQ_WINE_PROGRAMS_64");
    if (folder != nullptr) widths.push_back({bits, folder});
  }
  return widths;
}

// The Windows name of a Linux path: wine's drive Z: is the Linux root.
std::string WindowsPath(const fs::path& path) {
  std::string name = "Z:" + path.string();
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

bool Reg(const std::string& arguments) {
  return std::system(("wine reg " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// Sets the mapping of COM1 under `key` ("HKCU\Software\KQ" or the machine's) in the registry view
// of `bits`.
void MapInRegistry(const std::string& key, const std::string& target, int bits) {
  ASSERT_TRUE(
      Reg("add '" + key + "\\Ports' /v COM1 /d '" + target + "' /f /reg:" + std::to_string(bits)))
      << key << " " << bits;
}

void ForgetRegistry() {
  for (int bits : {32, 64}) {
    Reg(std::string("delete '") + kUserKey + "' /f /reg:" + std::to_string(bits));
    Reg(std::string("delete '") + kMachineKey + "' /f /reg:" + std::to_string(bits));
  }
}

// Adds the words "name=value" of one line of a program's output to `results`.
void Parse(const std::string& line, Results* results) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) (*results)[word.substr(0, eq)] = word.substr(eq + 1);
  }
}

// Runs a Windows program with KQ_COM1 set to `com1` (unset when null) and `arguments`; when it
// prints "ready=1", `on_ready` runs and then `go_file` is made, which the program waits for.
// `environment` adds "NAME=value" words.
Results RunUnderWine(const std::string& program, const std::string& arguments, const char* com1,
                     const std::function<void()>& on_ready = {}, const fs::path& go_file = {},
                     const std::string& more_environment = "") {
  // timeout(1) ends a program that hangs, so that the test fails instead of waiting for ever.
  const std::string environment = (com1 != nullptr ? std::string("env KQ_COM1='") + com1 + "'"
                                                   : std::string("env -u KQ_COM1")) +
                                  " " + more_environment;
  const std::string command =
      environment + " timeout 120 wine '" + program + "' " + arguments + " 2>/dev/null";
  Results results;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return results;
  char line[4096];
  while (fgets(line, sizeof line, out) != nullptr) {
    Parse(line, &results);
    if (results.count("ready") != 0 && !go_file.empty() && !fs::exists(go_file)) {
      if (on_ready) on_ready();
      std::ofstream{go_file};
    }
  }
  results["exit"] = std::to_string(pclose(out));
  return results;
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WineNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Widths().empty()) GTEST_SKIP() << "run by the Windows stage";
    ForgetRegistry();
  }
  void TearDown() override { ForgetRegistry(); }
};

// The environment comes before the user's key, the user's key before the machine's, and the
// machine's is read in the view of the DLL's width; an empty variable is none, a missing file in
// an existing folder is made, and every open looks the mapping up again.
TEST_F(WineNet, MappingsInTheirOrderAtEveryOpen) {
  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    TempFolder folder;
    const fs::path dir = folder.path();
    for (const char* name : {"env.out", "user.out", "machine.out", "other.out"})
      std::ofstream{dir / name};
    const int other_bits = width.bits == 32 ? 64 : 32;
    MapInRegistry(kUserKey, WindowsPath(dir / "user.out"), width.bits);
    MapInRegistry(kMachineKey, WindowsPath(dir / "machine.out"), width.bits);
    MapInRegistry(kMachineKey, WindowsPath(dir / "other.out"), other_bits);
    const std::string program = width.programs + "/map_session.exe";
    const std::string env_file = WindowsPath(dir / "env.out");

    Results first = RunUnderWine(program, "ENV1 USER2", env_file.c_str());
    EXPECT_EQ(first["first_open"], "1");
    EXPECT_EQ(first["second_open"], "1");
    EXPECT_EQ(Contents(dir / "env.out"), "ENV1");
    EXPECT_EQ(Contents(dir / "user.out"), "USER2");  // the program dropped its KQ_COM1

    ASSERT_TRUE(Reg(std::string("delete '") + kUserKey + "' /f"));
    fs::remove(dir / "machine.out");
    Results second = RunUnderWine(program, "MACHINE3 MACHINE4", "");
    EXPECT_EQ(second["first_sent"], "8");
    EXPECT_EQ(second["second_sent"], "8");
    EXPECT_EQ(Contents(dir / "machine.out"), "MACHINE3MACHINE4");  // made, then appended to
    EXPECT_EQ(Contents(dir / "other.out"), "");
    EXPECT_EQ(Contents(dir / "env.out"), "ENV1");
    ForgetRegistry();
  }
}

// The session results of libKQ.so on this side.
struct LinuxHost {
  Results results;
  std::function<void()> go;
  void Print(const char* name, int value) { results[name] = std::to_string(value); }
  void PrintList(const char* name, const int* values, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += std::to_string(values[i]) + ",";
    results[name] = list;
  }
  std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void Go() {
    results["ready"] = "1";
    if (go) go();
  }
};

enum class Mapping { kEnvironment, kUser, kMachine };

// A kq71 printer on a network port of its own: the URL of its port, "" when it did not start.
std::string Url(const KqemuProcess& emu, const char* scheme) {
  const std::string prefix = std::string("kqemu: kq71 on ") + scheme + "://127.0.0.1:";
  const std::string& line = emu.first_line();
  if (line.compare(0, prefix.size(), prefix) != 0) return "";
  return std::string(scheme) + "://127.0.0.1:" + line.substr(prefix.size());
}

std::unique_ptr<KqemuProcess> StartPrinter(const char* scheme) {
  return std::make_unique<KqemuProcess>(
      "kq71", std::vector<std::string>{std::string("--") + scheme, "0"}, /*link=*/false);
}

// Runs a session on libKQ.so against a fresh printer; `go` runs at the session's Go with it.
template <typename Session>
Results OnLinux(const char* scheme, Session session,
                const std::function<void(KqemuProcess&)>& go = {},
                std::vector<std::uint8_t>* received = nullptr) {
  auto emu = StartPrinter(scheme);
  const std::string url = Url(*emu, scheme);
  EXPECT_NE(url, "") << emu->first_line() << emu->Stderr();
  LinuxHost host;
  if (go) host.go = [&] { go(*emu); };
  PointCom1At(url);
  session(host);
  ForgetCom1();
  if (received != nullptr) *received = emu->Received();
  return host.results;
}

// Points COM1 at `url` by `mapping` and runs `arguments` of net_session.exe; `go` runs with the
// device when the session is ready for it.
Results OnWindows(const Width& width, Mapping mapping, const std::string& url,
                  const std::string& arguments, KqemuProcess& emu,
                  const std::function<void(KqemuProcess&)>& go = {}) {
  if (mapping == Mapping::kUser) MapInRegistry(kUserKey, url, width.bits);
  if (mapping == Mapping::kMachine) MapInRegistry(kMachineKey, url, width.bits);
  TempFolder folder;
  const fs::path go_file = fs::path(folder.path()) / "go";
  Results results = RunUnderWine(
      width.programs + "/net_session.exe", arguments + " '" + WindowsPath(go_file) + "'",
      mapping == Mapping::kEnvironment ? url.c_str() : nullptr,
      [&] {
        if (go) go(emu);
      },
      go_file);
  ForgetRegistry();
  return results;
}

// Every result of `windows` is the one libKQ.so gave, but the times, which are bounded instead.
void ExpectSameResults(const Results& windows, const Results& linux) {
  EXPECT_EQ(windows.at("exit"), "0");
  for (const auto& [name, value] : linux) {
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "_ms") == 0) continue;
    EXPECT_EQ(windows.count(name) != 0 ? windows.at(name) : "(none)", value) << name;
  }
}

int Ms(const Results& results, const std::string& name) {
  return results.count(name) != 0 ? std::atoi(results.at(name).c_str()) : -1;
}

// A receipt by every mapping, on both transports: the device reads the bytes libKQ.so sends, and
// the status queries of the family answer through the port.
TEST_F(WineNet, ReceiptsReachTheDeviceByEveryMapping) {
  for (const char* scheme : {"tcp", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    std::vector<std::uint8_t> linux_bytes;
    const Results linux = OnLinux(
        scheme, [](LinuxHost& h) { wine::ReceiptSession(h); }, {}, &linux_bytes);
    EXPECT_EQ(linux.at("open"), "1");
    EXPECT_EQ(linux.at("sta"), "0");
    for (const Width& width : Widths()) {
      for (Mapping mapping : {Mapping::kEnvironment, Mapping::kUser, Mapping::kMachine}) {
        SCOPED_TRACE(std::to_string(width.bits) + " bits, mapping " +
                     std::to_string(static_cast<int>(mapping)));
        auto emu = StartPrinter(scheme);
        const std::string url = Url(*emu, scheme);
        ASSERT_NE(url, "") << emu->first_line() << emu->Stderr();
        // The user's key names the host: the open goes through the resolver.
        const std::string mapped =
            mapping == Mapping::kUser
                ? std::string(scheme) + "://localhost" + url.substr(url.rfind(':'))
                : url;
        const Results windows = OnWindows(width, mapping, mapped, "receipt", *emu);
        ExpectSameResults(windows, linux);
        EXPECT_EQ(emu->Received(linux_bytes.size()), linux_bytes);
      }
    }
  }
}

// The device stops (SIGSTOP) once the port is open: the send ends on its bound with part of the
// block sent, the status query within its reply wait, and the next send at once.
TEST_F(WineNet, AStoppedDeviceCostsEachCallItsBound) {
  std::vector<unsigned char> block(wine::kStallBlock);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>('A' + i % 26);
  const auto hold = [](KqemuProcess& emu) { ASSERT_TRUE(emu.Hold()); };
  for (const char* scheme : {"tcp", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    const Results linux = OnLinux(
        scheme, [&](LinuxHost& h) { wine::StalledSession(h, block.data()); }, hold);
    EXPECT_EQ(linux.at("stalled_part"), "1");
    EXPECT_GE(Ms(linux, "stall_ms"), 1900);
    std::printf("libKQ.so on %s: the send ended after %d ms, the status query after %d ms\n",
                scheme, Ms(linux, "stall_ms"), Ms(linux, "sta_ms"));
    for (const Width& width : Widths()) {
      SCOPED_TRACE(width.bits);
      auto emu = StartPrinter(scheme);
      const std::string url = Url(*emu, scheme);
      ASSERT_NE(url, "") << emu->first_line() << emu->Stderr();
      const Results windows = OnWindows(width, Mapping::kEnvironment, url, "stalled", *emu, hold);
      emu->Signal(SIGCONT);
      ExpectSameResults(windows, linux);
      EXPECT_GE(Ms(windows, "stall_ms"), 1900);
      EXPECT_LE(Ms(windows, "stall_ms"), 4000);
      EXPECT_LE(Ms(windows, "sta_ms"), 2600);
      EXPECT_LE(Ms(windows, "again_ms"), 1000);
    }
  }
}

// The device goes away once the port is open: reads, status and sends give what libKQ.so gives,
// the port closes, and a new open finds nobody.
TEST_F(WineNet, ADeviceThatWentAwayGivesTheLinuxResults) {
  const auto end = [](KqemuProcess& emu) {
    emu.Signal(SIGKILL);
    emu.Wait();
  };
  for (const char* scheme : {"tcp", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    const Results linux = OnLinux(
        scheme, [](LinuxHost& h) { wine::GoneSession(h); }, end);
    EXPECT_EQ(linux.at("read"), "-1");
    EXPECT_EQ(linux.at("reopen"), "0");
    for (const Width& width : Widths()) {
      SCOPED_TRACE(width.bits);
      auto emu = StartPrinter(scheme);
      const std::string url = Url(*emu, scheme);
      ASSERT_NE(url, "") << emu->first_line() << emu->Stderr();
      ExpectSameResults(OnWindows(width, Mapping::kMachine, url, "gone", *emu, end), linux);
    }
  }
}

// A peer that resets the connection (a print server that aborts it) once the port is open: the
// line reads down, and every call gives what libKQ.so gives against the same kind of peer.
TEST_F(WineNet, APeerThatResetsTheConnectionGivesTheLinuxResults) {
  const auto reset = [](LoopbackListener& listener) {
    const int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    const linger abort_close{1, 0};  // close with RST
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close(fd);
  };
  Results linux;
  {
    LoopbackListener peer;
    LinuxHost host;
    host.go = [&] { reset(peer); };
    PointCom1At(peer.Url());
    wine::GoneSession(host);
    ForgetCom1();
    linux = host.results;
  }
  EXPECT_EQ(linux.at("comsta"), "0");
  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    LoopbackListener peer;
    TempFolder folder;
    const fs::path go_file = fs::path(folder.path()) / "go";
    const Results windows = RunUnderWine(
        width.programs + "/net_session.exe", "gone '" + WindowsPath(go_file) + "'",
        peer.Url().c_str(), [&] { reset(peer); }, go_file);
    ExpectSameResults(windows, linux);
  }
}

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

// Opens that fail: what WinErrCode gives, and the 3 s budget of a server that never negotiates.
TEST_F(WineNet, OpensThatFailSayWhyWithinTheirBudget) {
  LoopbackListener silent;  // takes the connection and never says a word
  ScriptedComServer::Script no_com_port;
  no_com_port.agree_com_port = false;
  const std::string unused = std::to_string(UnusedLoopbackPort());
  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    ScriptedComServer refusing(no_com_port);  // a Telnet server without the COM port option
    const std::string arguments =
        "refused no_port=tcp://127.0.0.1 other_scheme=udp://127.0.0.1:9 cups=cups:receipt "
        "nobody=tcp://127.0.0.1:" +
        unused + " silent=rfc2217://127.0.0.1:" + std::to_string(silent.port()) +
        " no_queue=printer:NoSuchQueue refusing=" + refusing.Url();
    Results r = RunUnderWine(width.programs + "/net_session.exe", arguments, nullptr);
    auto result = [&](const std::string& name) {  // "opened,error", without the time
      return r[name].substr(0, r[name].rfind(','));
    };
    EXPECT_EQ(result("no_port"), "0,123");      // ERROR_INVALID_NAME
    EXPECT_EQ(result("other_scheme"), "0,50");  // ERROR_NOT_SUPPORTED
    EXPECT_EQ(result("cups"), "0,50");
    EXPECT_EQ(result("nobody"), "0,10061");    // WSAECONNREFUSED
    EXPECT_EQ(result("silent"), "0,10060");    // WSAETIMEDOUT
    EXPECT_EQ(result("no_queue"), "0,1801");   // ERROR_INVALID_PRINTER_NAME
    EXPECT_EQ(result("refusing"), "0,10043");  // WSAEPROTONOSUPPORT
    const int silent_ms = std::atoi(r["silent"].substr(r["silent"].rfind(',') + 1).c_str());
    EXPECT_GE(silent_ms, 2900);
    EXPECT_LE(silent_ms, 3600);
  }
}

// Wine's spooler hands a queue's raw job to CUPS, as Windows hands it to the printer's port: COM1
// mapped to printer:QUEUE, a raw queue of a private cupsd in front of a network printer, gets one
// job per session that sends (a connection of its own each), with the bytes of the jobs that
// libKQ.so's cups: port gives a queue of the same server.
TEST_F(WineNet, PrintQueuesTakeOneRawJobASessionThroughWinesSpooler) {
  CupsServer cups;
  ASSERT_TRUE(cups.ok()) << cups.Log();
  JobSink linux_printer;
  ASSERT_TRUE(cups.AddRawQueue("linux", linux_printer.DeviceUri())) << cups.Log();
  setenv("CUPS_SERVER", cups.Address().c_str(), 1);
  LinuxHost host;
  PointCom1At("cups:linux");
  wine::QueueSession(host);
  ForgetCom1();
  unsetenv("CUPS_SERVER");
  EXPECT_EQ(host.results["comsta"], "48");
  ASSERT_TRUE(cups.WaitIdle("linux"));
  const std::vector<Bytes> linux_jobs = linux_printer.Jobs(2);
  ASSERT_EQ(linux_jobs.size(), 2u);

  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    const std::string queue = "receipt" + std::to_string(width.bits);
    JobSink printer;
    ASSERT_TRUE(cups.AddRawQueue(queue, printer.DeviceUri())) << cups.Log();
    const Results windows =
        RunUnderWine(width.programs + "/net_session.exe", "queue", ("printer:" + queue).c_str(), {},
                     {}, "CUPS_SERVER=" + cups.Address());
    ExpectSameResults(windows, host.results);
    EXPECT_EQ(printer.Jobs(2), linux_jobs);
    ASSERT_TRUE(cups.WaitIdle(queue));
    EXPECT_EQ(printer.Jobs().size(), 2u);  // none for the session that sent nothing
  }
}

}  // namespace
}  // namespace kq::test
