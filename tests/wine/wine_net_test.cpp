// One file past 400 lines: one wine fixture for all the mapping and network-port sessions.
// KQ.dll's port mappings and network ports under wine, in both widths. COM1 is pointed at files
// and at kqemu devices by the environment, by HKCU\Software\KQ\Ports and by HKLM\Software\KQ\Ports
// (set with wine's own `reg add`, the machine's key in the view of the DLL's width); the Windows
// programs of tests/windows (map_session, net_session) open it through the DLL. The network
// sessions (tests/wine/net_sessions.h) run on libKQ.so here too, against a device of the same
// kind: the results must be the same call by call, and the devices must read the same bytes. The
// RFC 2217 sessions against a scripted server are in wine_rfc2217_test.cpp, what both share in
// wine_runs.h.
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"
#include "tests/support/cups_server.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/kqemu_session.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_com_server.h"
#include "tests/wine/net_sessions.h"
#include "tests/wine/wine_runs.h"

namespace kq::test {
namespace {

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
  if (go) host.go = [&](const Results&) { go(*emu); };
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
      [&](const Results&) {
        if (go) go(emu);
      },
      go_file);
  ForgetRegistry();
  return results;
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
// A print server that ends the connection once the port is open, by a reset (it aborts the
// connection) or an orderly close, while the session reads first or only sends: the line reads
// down, later sends fail at once, and every call gives what libKQ.so gives against the same peer.
TEST_F(WineNet, APeerThatEndsTheConnectionGivesTheLinuxResults) {
  struct Case {
    const char* what;
    const char* session;
    void (*on_linux)(LinuxHost&);
    bool reset;  // else an orderly close
  };
  const Case cases[] = {
      {"reset, then a read", "gone", wine::GoneSession<LinuxHost>, true},
      {"reset during sends", "lost", wine::LostWhileSendingSession<LinuxHost>, true},
      {"close during sends", "lost", wine::LostWhileSendingSession<LinuxHost>, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto end = [&c](LoopbackListener& listener) {
      const int fd = listener.Accept();
      ASSERT_GE(fd, 0);
      const linger abort_close{1, 0};  // close with RST
      if (c.reset) setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
      close(fd);
    };
    Results linux;
    {
      LoopbackListener peer;
      linux = SessionOnLinux(peer.Url(), c.on_linux, [&](const Results&) { end(peer); });
    }
    EXPECT_EQ(linux.at("comsta"), "0");
    if (linux.count("refused") != 0) {
      EXPECT_EQ(linux.at("refused"), "1");
      EXPECT_EQ(linux.at("send_err"), std::to_string(EPIPE));
    }
    for (const Width& width : Widths()) {
      SCOPED_TRACE(width.bits);
      LoopbackListener peer;
      const Results windows =
          SessionUnderWine(width, c.session, peer.Url(), [&](const Results&) { end(peer); });
      ExpectSameResults(windows, linux);
      if (linux.count("send_err") != 0) {
        EXPECT_EQ(windows.at("send_err"), "10057");  // WSAENOTCONN
      }
    }
  }
}

// A printer that reports its status again and again while it prints, until it has read the end
// of the job: the close lets it read every byte and see the orderly end, never resets the
// connection under it, as on libKQ.so.
TEST_F(WineNet, CloseLetsAPrinterThatKeepsReportingReadEveryByte) {
  Bytes job(wine::kTalkingJob);
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>(i * 13);
  // The printer's side: what it read, and 0 for the orderly end of the stream, else the error.
  struct Printer {
    Bytes got;
    int ending = -1;
    std::thread thread;
  };
  const auto start = [](LoopbackListener& listener, Printer& printer) {
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    printer.thread = std::thread([peer, &printer] {
      const std::uint8_t status[64] = {0x14};
      std::uint8_t buffer[4096];
      while (printer.ending < 0) {
        send(peer, status, sizeof status, MSG_NOSIGNAL | MSG_DONTWAIT);
        const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) printer.got.insert(printer.got.end(), buffer, buffer + n);
        if (n == 0) printer.ending = 0;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          printer.ending = errno;
        }
      }
      close(peer);
    });
  };
  const auto check = [&job](Printer& printer) {
    if (printer.thread.joinable()) printer.thread.join();
    EXPECT_EQ(printer.ending, 0) << std::strerror(printer.ending);
    EXPECT_EQ(printer.got.size(), job.size());
    EXPECT_TRUE(printer.got == job);
  };
  Results linux;
  {
    LoopbackListener listener;
    Printer printer;
    std::vector<unsigned char> block(wine::kTalkingJob);
    linux = SessionOnLinux(
        listener.Url(), [&](LinuxHost& h) { wine::TalkingPrinterSession(h, block.data()); },
        [&](const Results&) { start(listener, printer); });
    check(printer);
  }
  EXPECT_EQ(linux.at("sent"), std::to_string(wine::kTalkingJob));
  EXPECT_EQ(linux.at("close"), "1");
  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    LoopbackListener listener;
    Printer printer;
    ExpectSameResults(SessionUnderWine(width, "talking", listener.Url(),
                                       [&](const Results&) { start(listener, printer); }),
                      linux);
    check(printer);
  }
}

// A reply from the device that the session reads in part: the input queue counts the data bytes
// that have arrived and not been read, on a raw TCP port and behind a serial device server (where
// the Telnet bytes among them do not count), as libKQ.so counts them.
TEST_F(WineNet, TheInputQueueCountsTheDataBytesNotYetRead) {
  const Bytes reply{'A', 'B', 0xFF, 'C', 'D', 'E'};
  static_assert(wine::kReplyBytes == 6);
  // Behind the COM port server: the 0xFF doubled, and a modem state report among the data.
  const Bytes rfc2217_wire{'A', 'B', 255, 255, 255, 250, 44, 107, 0x30, 255, 240, 'C', 'D', 'E'};
  for (const char* scheme : {"tcp", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    // Runs the session against a fresh device of the scheme that sends the reply at the step.
    const auto run =
        [&](const std::function<Results(const std::string&,
                                        const std::function<void(const Results&)>&)>& session) {
          if (std::string(scheme) == "tcp") {
            LoopbackListener peer;
            int fd = -1;
            const Results r = session(peer.Url(), [&](const Results&) {
              fd = peer.Accept();
              ASSERT_GE(fd, 0);
              ASSERT_EQ(send(fd, reply.data(), reply.size(), MSG_NOSIGNAL),
                        static_cast<ssize_t>(reply.size()));
            });
            if (fd >= 0) close(fd);
            return r;
          }
          ScriptedComServer server({.modem_lines = 0x30});
          return session(server.Url(), [&](const Results&) { server.SendWire(rfc2217_wire); });
        };
    const Results linux = run([](const std::string& url, const auto& step) {
      return SessionOnLinux(url, wine::InputQueueSession<LinuxHost>, step);
    });
    EXPECT_EQ(linux.at("first"), "65");
    EXPECT_EQ(linux.at("in_queue"), "5");
    EXPECT_EQ(linux.at("rest"), "66,255,67,68,69,");
    EXPECT_EQ(linux.at("in_queue_after"), "0");
    for (const Width& width : Widths()) {
      SCOPED_TRACE(width.bits);
      ExpectSameResults(run([&](const std::string& url, const auto& step) {
                          return SessionUnderWine(width, "inqueue", url, step);
                        }),
                        linux);
    }
  }
}
// Opens that fail: what WinErrCode gives, and the 3 s budget of a server that never negotiates.
TEST_F(WineNet, OpensThatFailSayWhyWithinTheirBudget) {
  LoopbackListener silent;  // takes the connection and never says a word
  ScriptedComServer::Script no_com_port;
  no_com_port.agree_com_port = false;
  const std::string unused = std::to_string(UnusedLoopbackPort());
  // A name in the domain kept for names that must not resolve: where the resolver on this side
  // tells so at once, KQ.dll's lookup must say so too.
  constexpr char kUnresolved[] = "no-such-host.invalid";
  addrinfo* found = nullptr;
  const bool resolver_says_no = getaddrinfo(kUnresolved, nullptr, nullptr, &found) == EAI_NONAME;
  if (found != nullptr) freeaddrinfo(found);
  for (const Width& width : Widths()) {
    SCOPED_TRACE(width.bits);
    ScriptedComServer refusing(no_com_port);  // a Telnet server without the COM port option
    const std::string arguments =
        "refused no_port=tcp://127.0.0.1 other_scheme=udp://127.0.0.1:9 cups=cups:receipt "
        "nobody=tcp://127.0.0.1:" +
        unused + " silent=rfc2217://127.0.0.1:" + std::to_string(silent.port()) +
        " no_queue=printer:NoSuchQueue refusing=" + refusing.Url() +
        (resolver_says_no ? std::string(" unresolved=tcp://") + kUnresolved + ":9100" : "");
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
    if (resolver_says_no) {
      EXPECT_EQ(result("unresolved"), "0,11001");  // WSAHOST_NOT_FOUND
    }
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
