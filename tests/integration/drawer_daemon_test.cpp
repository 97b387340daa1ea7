// The cash drawer through the library's Linux backend and the real drawer driver, kq-drawerd,
// serving a simulated drawer on a socket in a temporary folder. Kept together in one file of
// more than 400 lines: every test shares the driver's runner, the raw client and the POS
// processes below.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "tests/support/real_backend_test.h"

namespace {

using namespace std::chrono_literals;
using kq::test::ElapsedMs;

constexpr std::uint32_t kOpenCode = 0x222030;
constexpr std::uint32_t kStateCode = 0x222034;
// What a drawer call may cost at most, and what the scheduler of a busy machine may add to it.
constexpr int kCallLimitMs = 3000;
constexpr int kSchedulingSlackMs = 400;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Where the driver's standard error goes: a log file that it is told is the journal, as
// systemd tells it, a file it is told nothing of, a file while JOURNAL_STREAM names another, or
// one whose JOURNAL_STREAM has more after the device and inode.
enum class Stderr { kJournal, kFile, kOtherJournal, kJournalWithTail };

// One run of the driver; its standard error goes to a log file.
class Daemon {
 public:
  explicit Daemon(std::string log, Stderr stream = Stderr::kJournal)
      : log_(std::move(log)), stream_(stream) {}
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = KQ_DRAWERD_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();  // a session of its own: the run's job-control signals never wake it when stopped
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 2);
      struct stat st {};
      fstat(fd, &st);
      const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      if (stream_ == Stderr::kJournal) setenv("JOURNAL_STREAM", journal.c_str(), 1);
      if (stream_ == Stderr::kFile) unsetenv("JOURNAL_STREAM");
      if (stream_ == Stderr::kOtherJournal) setenv("JOURNAL_STREAM", (journal + "1").c_str(), 1);
      if (stream_ == Stderr::kJournalWithTail) {
        setenv("JOURNAL_STREAM", (journal + "x").c_str(), 1);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Starts the driver and waits until it listens on `socket`: it says so once it does. (A probe
  // connection would be a client of its own and change the numbers the log gives clients.)
  void StartServing(const std::vector<std::string>& args, const std::string& socket) {
    Start(args);
    for (int i = 0; i < 500 && Log().find("serving ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(Exists(socket)) << Log();
  }
  // Waits for the driver to end by itself; its exit status, -1 if it did not.
  int Wait() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  int Stop(int signal = SIGTERM) {
    kill(pid_, signal);
    return Wait();
  }
  void Signal(int signal) { kill(pid_, signal); }
  // Stops the driver and waits until it stands still.
  bool Pause() {
    kill(pid_, SIGSTOP);
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string log_;
  Stderr stream_;
  pid_t pid_ = 0;
};

// A client of the driver's socket that speaks the framing by hand.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval limit{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }
  // False once the driver has closed the connection.
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether the driver closes the connection within `ms` (without reading what it sent).
  bool ClosedWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char byte;
    const ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  int fd() const { return fd_; }
  // The 11-byte reply, or what arrived of it.
  std::string Reply() {
    std::string out;
    char buffer[11];
    while (out.size() < 11) {
      ssize_t n = recv(fd_, buffer, 11 - out.size(), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string Request(std::uint32_t code) {
  std::string r(14, '\0');
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(code >> (8 * i));
  return r;
}

const std::string kClosedReply = std::string("\x01", 1) + std::string(10, '\0');

// The descriptors this process has open.
int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  int count = 0;
  while (readdir(d) != nullptr) ++count;
  closedir(d);
  return count;
}

// Another POS process: runs `body` in a child with a library of its own (the drawer connection
// of this process is not its to use) and gives back what `body` returned.
class PosProcess {
 public:
  explicit PosProcess(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // not left behind by a test that failed half-way
      close(pipe_fds[0]);
      NxdfDrwEnd();
      kq::ResetLibraryState();
      const std::string out = body();
      const ssize_t written = write(pipe_fds[1], out.data(), out.size());
      _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  ~PosProcess() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // What the process returned, once it has ended; empty when that took longer than `ms`.
  std::string Result(int ms) {
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const int left = ms - ElapsedMs(start);
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return {};
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

int ElapsedUs(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - since)
                              .count());
}

// One drawer call and its time, as "result microseconds".
std::string TimedCall(int (*call)()) {
  const auto start = std::chrono::steady_clock::now();
  const int result = call();
  return std::to_string(result) + " " + std::to_string(ElapsedUs(start)) + "\n";
}

class DrawerDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kq_drawer_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = dir_ + "/cshdw0";
    setenv("KQ_CSHDW0", socket_.c_str(), 1);
    kq::platform::SetPlatform(nullptr);
    kq::ResetLibraryState();
  }
  void TearDown() override {
    NxdfDrwEnd();
    kq::ResetLibraryState();
    unsetenv("KQ_CSHDW0");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::vector<std::string> Simulated(const char* close_after = "5") {
    return {"--socket", socket_, "--simulate", "--close-after", close_after};
  }
  std::string Log(const char* name) { return dir_ + "/" + name + ".log"; }

  std::string dir_;
  std::string socket_;
};

TEST_F(DrawerDaemon, OpensReportsAndClosesAfterItsTime) {
  Daemon d(Log("d"));
  d.StartServing(Simulated("0.4"), socket_);
  struct stat st {};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  EXPECT_EQ(NxdfDrwStatus(), 2);
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(NxdfDrwOpen(), 1);
  EXPECT_EQ(NxdfDrwStatus(), 1);
  while (NxdfDrwStatus() == 1 && std::chrono::steady_clock::now() - opened < 3s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(NxdfDrwStatus(), 2);
  // The driver times the 0.4 s on its own millisecond clock, from when the request reached it.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 350ms);

  // SIGUSR1 closes it at once.
  EXPECT_EQ(NxdfDrwOpen(), 1);
  d.Signal(SIGUSR1);
  for (int i = 0; i < 100 && NxdfDrwStatus() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(NxdfDrwStatus(), 2);

  EXPECT_EQ(d.Stop(), 0);
  EXPECT_FALSE(Exists(socket_));  // removed on SIGTERM
  EXPECT_NE(d.Log().find("drawer opened"), std::string::npos) << d.Log();
}

// A driver that has gone costs the calls made while it is away, not the till: a driver started
// again is reached by the very next call, also through a connection held from before.
TEST_F(DrawerDaemon, GoneDriverGivesZeroAndARestartedOneIsReachedAtOnce) {
  Daemon first(Log("first"));
  first.StartServing(Simulated(), socket_);
  EXPECT_EQ(NxdfDrwStatus(), 2);
  ASSERT_EQ(first.Stop(), 0);

  EXPECT_EQ(NxdfDrwStatus(), 0);  // the held connection is found closed, nobody to connect to
  EXPECT_EQ(WinErrCode(), ENOENT);
  EXPECT_EQ(NxdfDrwOpen(), 0);
  EXPECT_EQ(WinErrCode(), ENOENT);

  Daemon second(Log("second"));
  second.StartServing(Simulated(), socket_);
  EXPECT_EQ(NxdfDrwOpen(), 1);
  EXPECT_EQ(NxdfDrwStatus(), 1);

  // Restarted while the library holds its connection.
  ASSERT_EQ(second.Stop(), 0);
  Daemon third(Log("third"));
  third.StartServing(Simulated(), socket_);
  EXPECT_EQ(NxdfDrwStatus(), 2);
  EXPECT_EQ(NxdfDrwOpen(), 1);
}

TEST_F(DrawerDaemon, GarbageAndBrokenClientsDoNotStopTheNext) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  {
    RawClient idle(socket_);  // stays connected, sends nothing, the whole time
    ASSERT_TRUE(idle.connected());
    {
      RawClient garbage(socket_);
      std::string noise;
      for (int i = 0; i < 140; ++i) noise += static_cast<char>(i * 37 + 11);
      garbage.Send(noise);  // ten requests of nonsense
      for (int i = 0; i < 10; ++i) EXPECT_EQ(garbage.Reply(), std::string(11, '\0'));
    }
    {
      RawClient half(socket_);
      half.Send(Request(0x222030).substr(0, 7));  // leaves in the middle of a request
    }
    RawClient unknown(socket_);
    unknown.Send(Request(0x222038));
    EXPECT_EQ(unknown.Reply(), std::string(11, '\0'));
    unknown.Send(Request(0x222034));
    EXPECT_EQ(unknown.Reply(), std::string("\x01", 1) + std::string(10, '\0'));

    EXPECT_EQ(NxdfDrwOpen(), 1);
    EXPECT_EQ(NxdfDrwStatus(), 1);
  }
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_NE(d.Log().find("refused"), std::string::npos);
  EXPECT_NE(d.Log().find("in the middle of a request"), std::string::npos);
}

TEST_F(DrawerDaemon, LiveSocketIsKeptStaleOneReplaced) {
  Daemon first(Log("first"));
  first.StartServing(Simulated(), socket_);
  Daemon second(Log("second"));
  second.Start(Simulated());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Log().find("already serving"), std::string::npos) << second.Log();
  EXPECT_EQ(NxdfDrwStatus(), 2);  // the first one still serves

  EXPECT_EQ(first.Stop(SIGKILL), 128 + SIGKILL);  // a crash leaves its socket behind
  ASSERT_TRUE(Exists(socket_));
  Daemon third(Log("third"));
  third.StartServing(Simulated(), socket_);
  EXPECT_NE(third.Log().find("stale"), std::string::npos);
  EXPECT_EQ(NxdfDrwStatus(), 2);  // through a new connection: the one to the crashed one is gone
  EXPECT_EQ(third.Stop(), 0);

  // Anything else at the path is left alone.
  std::ofstream(socket_) << "not a socket";
  Daemon fourth(Log("fourth"));
  fourth.Start(Simulated());
  EXPECT_EQ(fourth.Wait(), 1);
  EXPECT_TRUE(Exists(socket_));
}

TEST_F(DrawerDaemon, GroupOfTheSocket) {
  const group* g = getgrnam("daemon");
  if (g == nullptr) GTEST_SKIP() << "no group 'daemon' here";
  if (geteuid() != 0) GTEST_SKIP() << "only root may give the socket a group it is not in";
  const gid_t gid = g->gr_gid;
  Daemon d(Log("d"));
  std::vector<std::string> args = Simulated();
  args.insert(args.end(), {"--group", "daemon"});
  d.StartServing(args, socket_);
  struct stat st {};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(d.Stop(), 0);
}

// A group that does not exist (the driver started before the package's sysusers entry ran) is
// named with how to make it; the level prefixes are for the journal only.
TEST_F(DrawerDaemon, MissingGroupIsNamedWithHowToMakeIt) {
  struct Case {
    const char* group;
    Stderr stream;
    const char* log;
  } cases[] = {
      {"kq-drawer", Stderr::kFile,
       "kq-drawerd: no such group: kq-drawer\n"
       "kq-drawerd: the kq-tools package makes it (systemd-sysusers kq-drawerd.conf); without "
       "the package: groupadd --system kq-drawer\n"},
      {"kq-drawer", Stderr::kJournal,
       "<3>no such group: kq-drawer\n"
       "<3>the kq-tools package makes it (systemd-sysusers kq-drawerd.conf); without the "
       "package: groupadd --system kq-drawer\n"},
      {"no-such-group-kq", Stderr::kOtherJournal,
       "kq-drawerd: no such group: no-such-group-kq\n"
       "kq-drawerd: make it with: groupadd --system no-such-group-kq\n"},
      {"no-such-group-kq", Stderr::kJournalWithTail,
       "kq-drawerd: no such group: no-such-group-kq\n"
       "kq-drawerd: make it with: groupadd --system no-such-group-kq\n"},
  };
  for (const Case& c : cases) {
    if (getgrnam(c.group) != nullptr) {
      std::cout << "the group " << c.group << " exists here; not tried\n";
      continue;
    }
    const std::string name = std::string(c.group) + std::to_string(static_cast<int>(c.stream));
    Daemon d(Log(name.c_str()), c.stream);
    d.Start({"--socket", socket_, "--simulate", "--group", c.group});
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_EQ(d.Log(), c.log);
    EXPECT_FALSE(Exists(socket_));
  }
}

// Outside the journal, the log carries the program's name and no level.
TEST_F(DrawerDaemon, LogOnATerminalOrAFileHasNoLevelPrefixes) {
  Daemon d(Log("file"), Stderr::kFile);
  d.StartServing({"--socket", socket_, "--simulate", "--close-after", "7"}, socket_);
  EXPECT_EQ(NxdfDrwStatus(), 2);
  NxdfDrwEnd();
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(d.Log(), "kq-drawerd: serving a simulated drawer on " + socket_ +
                         " (pulse 200 ms, closes after 7000 ms)\nkq-drawerd: stopped\n");
}

TEST_F(DrawerDaemon, BadCommandLinesAndADeviceWithoutModemLines) {
  Daemon bad(Log("bad"));
  bad.Start({"--socket", socket_});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Log().find("usage"), std::string::npos);

  // A pseudo-terminal has no modem lines to pulse: the driver says so and does not start.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Daemon serial(Log("serial"));
  serial.Start({"--socket", socket_, "--serial", ttyname(slave)});
  EXPECT_EQ(serial.Wait(), 1);
  EXPECT_NE(serial.Log().find("no modem control lines"), std::string::npos) << serial.Log();
  EXPECT_FALSE(Exists(socket_));
  close(slave);
  close(master);
}

// The daemon started next gets the modem-line stand-in preloaded. Under AddressSanitizer its
// runtime must come first among the preloaded libraries, which a preload of ours would not be:
// that check is turned off for the daemon alone.
void PreloadModemLines() {
  setenv("LD_PRELOAD", KQ_MODEM_LINES_SHIM, 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
  options += "verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// The open sensor of a serial drawer is the input line named by --sense, DSR unless told, and no
// other: on a line whose inputs the test raises and drops, the drawer reads open exactly when
// that line is high (or low, with --sense-open-low).
TEST_F(DrawerDaemon, SerialDrawerReadsItsOpenSensorOnTheLineItIsToldOf) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string inputs = dir_ + "/inputs";
  const auto raise = [&](int bits) { std::ofstream(inputs) << bits << "\n"; };
  struct Case {
    const char* what;
    std::vector<std::string> sense;  // the options
    int open_bits, closed_bits;      // inputs that read as open, as closed
  };
  const Case cases[] = {
      {"DSR unless told", {}, TIOCM_DSR, TIOCM_CTS | TIOCM_CAR},
      {"--sense dsr", {"--sense", "dsr"}, TIOCM_DSR | TIOCM_CTS, TIOCM_CTS},
      {"--sense cts", {"--sense", "cts"}, TIOCM_CTS, TIOCM_DSR | TIOCM_CAR},
      {"--sense dcd", {"--sense", "dcd"}, TIOCM_CAR, TIOCM_DSR | TIOCM_CTS},
      {"--sense cts --sense-open-low",
       {"--sense", "cts", "--sense-open-low"},
       TIOCM_DSR,
       TIOCM_CTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raise(c.closed_bits);
    std::vector<std::string> args = {"--socket", socket_, "--serial", ttyname(slave)};
    args.insert(args.end(), c.sense.begin(), c.sense.end());
    Daemon d(Log(("sense" + std::to_string(&c - cases)).c_str()));
    PreloadModemLines();
    setenv("KQ_TEST_MODEM_TTY", ttyname(slave), 1);
    setenv("KQ_TEST_MODEM_INPUTS", inputs.c_str(), 1);
    d.StartServing(args, socket_);
    unsetenv("LD_PRELOAD");
    EXPECT_EQ(NxdfDrwStatus(), 2) << d.Log();
    raise(c.open_bits);
    EXPECT_EQ(NxdfDrwStatus(), 1);
    raise(c.closed_bits);
    EXPECT_EQ(NxdfDrwStatus(), 2);
    EXPECT_EQ(d.Stop(), 0);
  }
  unsetenv("KQ_TEST_MODEM_TTY");
  unsetenv("KQ_TEST_MODEM_INPUTS");
  close(slave);
  close(master);
}

// The pulse line of a serial drawer: dropped when the driver starts (opening the port raises DTR
// and RTS, which would hold the solenoid), raised for the pulse and dropped after it; the other
// output line is left alone. A port that fails (a USB adapter pulled out) is opened again and
// works once it is back.
TEST_F(DrawerDaemon, SerialDrawerPulsesItsLineAndCopesWithAPortThatWentAway) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string inputs = dir_ + "/inputs", outputs = dir_ + "/outputs";
  const auto raise = [&](int bits) { std::ofstream(inputs) << bits << "\n"; };
  const auto changes = [&] {
    std::ifstream in(outputs);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  struct Case {
    std::vector<std::string> pulse;  // the options
    const char* line;
  };
  for (const Case& c : {Case{{}, "DTR"}, Case{{"--pulse", "rts"}, "RTS"}}) {
    SCOPED_TRACE(c.line);
    raise(0);
    std::remove(outputs.c_str());
    std::vector<std::string> args = {"--socket",     socket_,      "--serial",
                                     ttyname(slave), "--pulse-ms", "50"};
    args.insert(args.end(), c.pulse.begin(), c.pulse.end());
    Daemon d(Log((std::string("pulse_") + c.line).c_str()));
    PreloadModemLines();
    setenv("KQ_TEST_MODEM_TTY", ttyname(slave), 1);
    setenv("KQ_TEST_MODEM_INPUTS", inputs.c_str(), 1);
    setenv("KQ_TEST_MODEM_OUTPUTS", outputs.c_str(), 1);
    d.StartServing(args, socket_);
    unsetenv("LD_PRELOAD");
    const std::string up = std::string("+") + c.line, down = std::string("-") + c.line;
    EXPECT_EQ(changes(), std::vector<std::string>{down}) << d.Log();
    EXPECT_EQ(NxdfDrwOpen(), 1);
    EXPECT_EQ(changes(), (std::vector<std::string>{down, up, down}));

    raise(-1);  // the port has gone
    EXPECT_EQ(NxdfDrwStatus(), 0);
    raise(TIOCM_DSR);  // and is back
    EXPECT_EQ(NxdfDrwStatus(), 1);
    EXPECT_EQ(d.Stop(), 0);
  }
  for (const char* v : {"KQ_TEST_MODEM_TTY", "KQ_TEST_MODEM_INPUTS", "KQ_TEST_MODEM_OUTPUTS"}) {
    unsetenv(v);
  }
  close(slave);
  close(master);
}

// A driver that answers out of step or not at all must not hang the till or leave the stream
// out of step: the call gives 0 and the next one starts on a fresh connection.
TEST_F(DrawerDaemon, SilentOrGarbledDriverCostsOneCall) {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::thread driver([listener] {
    char request[14];
    // First connection: a reply whose flag is neither 0 nor 1.
    int c = accept(listener, nullptr, nullptr);
    recv(c, request, sizeof request, MSG_WAITALL);
    send(c, "\x07\x01\0\0\0\0\0\0\0\0\0", 11, MSG_NOSIGNAL);
    // Second connection: reads the request and never answers.
    int d = accept(listener, nullptr, nullptr);
    recv(d, request, sizeof request, MSG_WAITALL);
    // Third: answers properly, drawer open.
    int e = accept(listener, nullptr, nullptr);
    recv(e, request, sizeof request, MSG_WAITALL);
    send(e, "\x01\x01\0\0\0\0\0\0\0\0\0", 11, MSG_NOSIGNAL);
    recv(e, request, 1, 0);  // until the library lets go
    for (int fd : {c, d, e}) close(fd);
  });
  EXPECT_EQ(NxdfDrwStatus(), 0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(NxdfDrwStatus(), 0);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(NxdfDrwStatus(), 1);
  NxdfDrwEnd();
  driver.join();
  close(listener);
}

// A listening socket at `path` that the test plays the driver on.
int ListenOn(const std::string& path, int backlog) {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, backlog) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// The next connection on `listener`; -1 when none comes within 5 s (the library gave up).
int AcceptWithin5s(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 5000) == 1 ? accept(listener, nullptr, nullptr) : -1;
}

// A connect that had to wait and the wait for the reply share one call's 3 s: a driver that
// takes the connection after 2 s and then does not answer costs 3 s, not 5.
TEST_F(DrawerDaemon, ConnectAndReplyShareTheThreeSeconds) {
  const int listener = ListenOn(socket_, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
  const int queued = socket(AF_UNIX, SOCK_STREAM, 0);  // fills the queue of one
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::thread driver([listener] {
    std::this_thread::sleep_for(2s);
    const int first = accept(listener, nullptr, nullptr);  // room for the library's connect
    const int second = AcceptWithin5s(listener);
    char byte;
    recv(second, &byte, 1, MSG_WAITALL);  // takes the request and never answers
    recv(second, &byte, 1, 0);            // until the library lets go
    close(second);
    close(first);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NxdfDrwStatus(), 0);
  const int ms = ElapsedMs(start);
  EXPECT_GE(ms, 2000);
  EXPECT_LE(ms, kCallLimitMs + kSchedulingSlackMs);
  NxdfDrwEnd();
  driver.join();
  close(queued);
  close(listener);
}

// A driver that lets a connection go with the request unread in it (the idle one it chose to
// make room, just as the request came) never saw the request: the library sends it again on a
// new connection, and the call gets the answer.
TEST_F(DrawerDaemon, RequestTheDriverDroppedUnreadIsSentAgain) {
  const int listener = ListenOn(socket_, 4);
  ASSERT_GE(listener, 0);
  std::thread driver([listener] {
    char request[14];
    const int first = accept(listener, nullptr, nullptr);
    recv(first, request, sizeof request, MSG_WAITALL);
    send(first, "\x01\x01\0\0\0\0\0\0\0\0\0", 11, MSG_NOSIGNAL);  // open
    pollfd p{first, POLLIN, 0};
    poll(&p, 1, 5000);  // the next request has come, and is not read
    close(first);
    const int second = AcceptWithin5s(listener);
    recv(second, request, sizeof request, MSG_WAITALL);
    send(second, "\x01\x00\0\0\0\0\0\0\0\0\0", 11, MSG_NOSIGNAL);  // closed
    recv(second, request, 1, 0);                                   // until the library lets go
    close(second);
  });
  EXPECT_EQ(NxdfDrwStatus(), 1);
  EXPECT_EQ(NxdfDrwStatus(), 2);
  NxdfDrwEnd();
  driver.join();
  close(listener);
}

// The backend's side: the drawer device takes device-control requests only, and nothing else
// takes them.
TEST_F(DrawerDaemon, ControlDeviceTakesOnlyControlRequests) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  kq::platform::Platform& p = kq::platform::Get();
  EXPECT_EQ(p.OpenControlDevice("\\\\.\\CSHDW1"), kq::platform::kNoHandle);
  EXPECT_EQ(p.LastError(), std::uint32_t(ENOENT));

  const kq::platform::Handle h = p.OpenControlDevice("\\\\.\\CSHDW0");
  ASSERT_NE(h, kq::platform::kNoHandle);
  std::uint8_t in[11] = {}, out[10] = {0xEE};
  std::uint32_t returned = 99;
  EXPECT_EQ(p.Write(h, in, 1), 0u);
  EXPECT_EQ(p.Read(h, out, 1), 0u);
  EXPECT_FALSE(p.DeviceControl(h, 0x222034, in, 11, out, 10, &returned));  // too big for it
  EXPECT_FALSE(p.DeviceGone(p.LastError()));
  EXPECT_FALSE(p.DeviceControl(h, 0x222038, in, 10, out, 10, &returned));  // refused
  EXPECT_FALSE(p.DeviceGone(p.LastError()));
  EXPECT_EQ(returned, 0u);
  ASSERT_TRUE(p.DeviceControl(h, 0x222034, in, 10, out, 10, &returned));
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(out[0], 0);
  EXPECT_TRUE(p.Close(h));

  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  const kq::platform::Handle f = p.OpenFile(file.c_str());
  ASSERT_NE(f, kq::platform::kNoHandle);
  EXPECT_FALSE(p.DeviceControl(f, 0x222034, in, 10, out, 10, &returned));
  EXPECT_EQ(p.LastError(), std::uint32_t(ENOTTY));
  EXPECT_FALSE(p.DeviceGone(p.LastError()));
  p.Close(f);
}

// Without a driver the open fails with "no such file" (2), and only for the thread that tried.
TEST_F(DrawerDaemon, NoDriverGivesErrorTwoOnTheCallingThreadOnly) {
  EXPECT_EQ(NxdfDrwOpen(), 0);
  EXPECT_EQ(WinErrCode(), 2);
  int other = -1;
  std::thread([&other] { other = WinErrCode(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(WinErrCode(), 2);
}

// A driver that stands still (SIGSTOP) takes no connections once its queue of them is full
// (33). Each drawer call must still end within its 3 s, however many are made, and the call
// made as the driver runs again must work. The 100 calls are made by 20 processes, 5 in a row
// each, all while the driver is stopped: the driver's queue is one for all of them, and the test
// takes the time of 5 calls instead of 100.
TEST_F(DrawerDaemon, StoppedDriverCostsEachCallThreeSecondsAtMost) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  EXPECT_EQ(NxdfDrwStatus(), 2);  // a connection held from before the stop
  d.Signal(SIGSTOP);

  constexpr int kProcesses = 20;
  constexpr int kCallsEach = 5;
  std::vector<std::unique_ptr<PosProcess>> tills;
  for (int i = 0; i < kProcesses; ++i) {
    tills.push_back(std::make_unique<PosProcess>([] {
      const int descriptors = OpenDescriptors();
      std::string out;
      for (int call = 0; call < kCallsEach; ++call) out += TimedCall(NxdfDrwStatus);
      // Every attempt that gave up closed its socket.
      return out + "descriptors " + std::to_string(OpenDescriptors() - descriptors) + "\n";
    }));
  }
  // Meanwhile this process asks for the drawer to open, on the connection it holds and then on
  // new ones. These openings fail; none may be carried out once the driver runs again.
  int slowest = 0;
  for (int call = 0; call < 2; ++call) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NxdfDrwOpen(), 0);
    slowest = std::max(slowest, ElapsedMs(start));
  }
  int calls = 0;
  const auto waited = std::chrono::steady_clock::now();
  for (auto& till : tills) {
    const int left = kCallsEach * kCallLimitMs + 20000 - ElapsedMs(waited);
    std::istringstream out(till->Result(std::max(0, left)));
    int result = 0, us = 0;
    for (int call = 0; call < kCallsEach && out >> result >> us; ++call, ++calls) {
      EXPECT_EQ(result, 0);
      slowest = std::max(slowest, us / 1000);
    }
    std::string word;
    int left_open = -1;
    out >> word >> left_open;
    EXPECT_EQ(left_open, 0) << "descriptors left open by the calls of one process";
  }
  EXPECT_EQ(calls, kProcesses * kCallsEach);
  EXPECT_LE(slowest, kCallLimitMs + kSchedulingSlackMs);
  std::cout << "slowest call while the driver is stopped: " << slowest << " ms\n";

  // The queue is full. The driver runs again half a second into the next call, which works.
  std::thread resume([&d] {
    std::this_thread::sleep_for(500ms);
    d.Signal(SIGCONT);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NxdfDrwStatus(), 2);  // closed: the openings given up on were not carried out
  const int resumed = ElapsedMs(start);
  resume.join();
  EXPECT_GE(resumed, 450);
  EXPECT_LE(resumed, kCallLimitMs);
  std::cout << "first call after the driver continued: " << resumed
            << " ms (500 of them stopped)\n";
  EXPECT_EQ(NxdfDrwOpen(), 1);
  // The opening asked on the held connection was read and refused, unless the driver, taking
  // the queued connections once it ran again, closed that connection for a newer one first (on
  // a loaded machine the calls above can leave it idle for longer than the driver keeps a full
  // house's idlest client); either way it was not carried out, as the state above shows.
  const std::string log = d.Log();
  if (log.find("closing client 1,") == std::string::npos) {
    EXPECT_NE(log.find("not carrying it out"), std::string::npos) << log;
  }
}

// An application that forked holds its drawer connection twice: closing it in one process
// leaves the connection up. An opening given up on (the driver stood still through the call)
// must still never be carried out once the driver runs again: the call hangs the connection up.
TEST_F(DrawerDaemon, OpeningGivenUpOnIsNotCarriedOutWhileAForkedChildHoldsTheConnection) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  EXPECT_EQ(NxdfDrwStatus(), 2);  // the connection, held from here on
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(hold[1]);
    char c;
    (void)!read(hold[0], &c, 1);  // holds its copy of every descriptor until the test ends
    _exit(0);
  }
  close(hold[0]);
  ASSERT_TRUE(d.Pause());
  EXPECT_EQ(NxdfDrwOpen(), 0);  // the reply never comes within the call's time
  d.Signal(SIGCONT);
  EXPECT_EQ(NxdfDrwStatus(), 2);  // closed: the opening was not carried out
  close(hold[1]);
  waitpid(child, nullptr, 0);
  EXPECT_NE(d.Log().find("not carrying it out"), std::string::npos) << d.Log();
}

// One client writing 64 openings at once, and another asking to open during that pulse, fire
// the drawer once, and a till asking the drawer's state meanwhile is answered during the pulse.
// The order is made by the test: the driver is stopped while all three write, so that it reads
// them in one wait when it runs again.
TEST_F(DrawerDaemon, BurstOfOpeningsFiresOnePulseAndTheOthersAreAnsweredDuringIt) {
  Daemon d(Log("d"));
  std::vector<std::string> args = Simulated();
  args.insert(args.end(), {"--pulse-ms", "1000", "-v"});
  d.StartServing(args, socket_);
  RawClient burst(socket_), till(socket_), other(socket_);
  for (RawClient* c : {&burst, &till, &other}) {  // connected and served, in this order
    ASSERT_TRUE(c->Send(Request(kStateCode)));
    ASSERT_EQ(c->Reply(), kClosedReply);
  }
  ASSERT_TRUE(d.Pause());
  std::string openings;
  for (int i = 0; i < 64; ++i) openings += Request(kOpenCode);
  ASSERT_TRUE(burst.Send(openings));
  ASSERT_TRUE(other.Send(Request(kOpenCode)));
  ASSERT_TRUE(till.Send(Request(kStateCode)));
  const auto resumed = std::chrono::steady_clock::now();
  d.Signal(SIGCONT);
  const std::string open_reply = std::string("\x01\x01", 2) + std::string(9, '\0');
  EXPECT_EQ(till.Reply(), open_reply);  // the drawer fired: the pulse is in progress
  const int answered_ms = ElapsedMs(resumed);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(burst.Reply(), kClosedReply) << i;
  EXPECT_EQ(other.Reply(), kClosedReply);
  std::cout << "the other till's state, during the pulse: " << answered_ms << " ms\n";

  const std::string log = d.Log();
  std::size_t fired = 0;
  for (std::size_t at = log.find("drawer fired"); at != std::string::npos;
       at = log.find("drawer fired", at + 1)) {
    ++fired;
  }
  EXPECT_EQ(fired, 1u) << log;
  const std::size_t state = log.find("<7>client 2: drawer open\n");
  const std::size_t opened =
      log.find("<6>client 1: drawer opened (and 64 opening(s) asked during the pulse answered)");
  ASSERT_NE(state, std::string::npos) << log;
  ASSERT_NE(opened, std::string::npos) << log;
  EXPECT_LT(state, opened) << log;
}

// Connections that send nothing must not lock the till out: with every place taken, a new
// client takes the place of the one idle longest, and a till whose idle connection went that way
// sees no failure: its next call connects again by itself.
TEST_F(DrawerDaemon, IdleClientsMakeRoomForTheNextOne) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  EXPECT_EQ(NxdfDrwStatus(), 2);  // this process's connection is the first to go idle
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawClient>(socket_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  PosProcess next([] { return TimedCall(NxdfDrwStatus); });
  std::istringstream out(next.Result(10000));
  int result = 0, us = -1;
  out >> result >> us;
  EXPECT_EQ(result, 2);
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 100000);
  std::cout << "call of a POS process after 40 idle clients: " << us << " us\n";

  // 42 clients for 32 places: the ones that made room are the longest idle, this process's
  // connection and the first nine idle ones.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(idle[i]->ClosedWithin(0), i < 9) << i;
  EXPECT_NE(d.Log().find("closing client 1,"), std::string::npos) << d.Log();
  EXPECT_EQ(NxdfDrwStatus(), 2);
  EXPECT_EQ(NxdfDrwOpen(), 1);
}

// A request begun and not finished holds its connection for a second at most, whether nothing
// more comes or it comes a byte at a time; connections without a request begun stay.
TEST_F(DrawerDaemon, RequestLeftIncompleteClosesItsConnectionAfterASecond) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  RawClient silent(socket_), dribbling(socket_), idle(socket_), served(socket_);
  ASSERT_TRUE(served.Send(Request(kStateCode)));
  EXPECT_EQ(served.Reply(), std::string(11, '\0').replace(0, 1, "\x01"));

  const auto start = std::chrono::steady_clock::now();
  const std::string open = Request(kOpenCode);
  silent.Send(open.substr(0, 7));
  std::thread drip([&dribbling, &open] {
    for (char byte : open) {
      if (!dribbling.Send(std::string(1, byte))) return;
      std::this_thread::sleep_for(150ms);
    }
  });
  EXPECT_TRUE(silent.ClosedWithin(3000));
  const int silent_ms = ElapsedMs(start);
  EXPECT_TRUE(dribbling.ClosedWithin(3000));
  const int dribbling_ms = ElapsedMs(start);
  drip.join();
  for (int ms : {silent_ms, dribbling_ms}) {
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 1900);  // the dribbled request would have been complete after 2 s
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, 1500 - ElapsedMs(start))));
  EXPECT_FALSE(idle.ClosedWithin(0));
  EXPECT_FALSE(served.ClosedWithin(0));
  ASSERT_TRUE(served.Send(Request(kStateCode)));
  EXPECT_EQ(served.Reply(), kClosedReply);  // the dribbled opening was never carried out
  const std::string log = d.Log();
  EXPECT_NE(log.find("<4>client 1 left a request incomplete"), std::string::npos) << log;
  EXPECT_NE(log.find("<4>client 2 left a request incomplete"), std::string::npos) << log;
}

// The second of a client's requests, begun in the piece that completed the first, has its own
// second from that piece on, not from when the first began.
TEST_F(DrawerDaemon, EachIncompleteRequestHasItsOwnSecond) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  RawClient client(socket_);
  const std::string two = Request(kStateCode) + Request(kStateCode);
  ASSERT_TRUE(client.Send(two.substr(0, 7)));
  std::this_thread::sleep_for(600ms);  // most of the first request's second
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Send(two.substr(7, 14)));  // the first's end, the second's start
  EXPECT_EQ(client.Reply(), kClosedReply);
  EXPECT_TRUE(client.ClosedWithin(3000));
  EXPECT_GE(ElapsedMs(second), 900);
}

// A client that sends requests and never reads the replies must not hold up the others: its
// replies queue up until it is dropped, and meanwhile the till's calls are answered at once.
TEST_F(DrawerDaemon, ClientThatNeverReadsCostsTheOthersNothing) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  EXPECT_EQ(NxdfDrwStatus(), 2);
  RawClient flood(socket_);
  timeval limit{3, 0};
  setsockopt(flood.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::atomic<bool> dropped{false};
  std::thread sender([&flood, &dropped] {
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += Request(kStateCode);
    for (int i = 0; i < 20000 && !dropped; ++i) {
      if (send(flood.fd(), batch.data(), batch.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        dropped = true;
      }
    }
  });
  std::vector<int> latencies;
  const auto start = std::chrono::steady_clock::now();
  while (!dropped && ElapsedMs(start) < 20000) {
    const auto call = std::chrono::steady_clock::now();
    EXPECT_EQ(NxdfDrwStatus(), 2);
    latencies.push_back(ElapsedUs(call));
  }
  sender.join();
  EXPECT_TRUE(dropped);
  ASSERT_FALSE(latencies.empty());
  std::sort(latencies.begin(), latencies.end());
  const int median = latencies[latencies.size() / 2];
  EXPECT_LT(median, 10000);
  // Waiting on the client that does not read would cost a whole second at once.
  EXPECT_LT(latencies.back(), 250000);
  std::cout << latencies.size() << " calls while a client did not read: median " << median
            << " us, slowest " << latencies.back() << " us\n";
  EXPECT_NE(d.Log().find("<4>client 2 does not read its replies"), std::string::npos) << d.Log();
}

// SIGUSR1 closes the simulated drawer at once, long before its own time.
TEST_F(DrawerDaemon, Sigusr1ClosesTheSimulatedDrawerAtOnce) {
  Daemon d(Log("d"));
  d.StartServing(Simulated("60"), socket_);
  EXPECT_EQ(NxdfDrwOpen(), 1);
  EXPECT_EQ(NxdfDrwStatus(), 1);
  d.Signal(SIGUSR1);
  for (int i = 0; i < 300 && NxdfDrwStatus() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(NxdfDrwStatus(), 2);
  EXPECT_NE(d.Log().find("simulated drawer closed"), std::string::npos) << d.Log();
}

// A socket path must fit an address with its terminating NUL: 107 bytes serve, 108 are refused.
TEST_F(DrawerDaemon, SocketPathFitsTheAddressWithItsEnd) {
  for (const std::size_t size : {std::size_t{107}, std::size_t{108}}) {
    SCOPED_TRACE(size);
    const std::string socket = dir_ + "/" + std::string(size - dir_.size() - 1, 's');
    ASSERT_EQ(socket.size(), size);
    Daemon d(Log(("long" + std::to_string(size)).c_str()));
    if (size == 107) {
      d.StartServing({"--socket", socket, "--simulate"}, socket);
      EXPECT_EQ(d.Stop(), 0);
    } else {
      d.Start({"--socket", socket, "--simulate"});
      EXPECT_EQ(d.Wait(), 1);
      EXPECT_NE(d.Log().find("socket path too long"), std::string::npos) << d.Log();
      EXPECT_FALSE(Exists(socket));
    }
  }
}

// The replies a client leaves unread are kept only up to a bound: 60,000 requests never read
// (660,000 bytes of replies, more than the socket holds by far) get the client dropped before it
// has sent them all, not kept in the driver's memory.
TEST_F(DrawerDaemon, ClientThatNeverReadsIsDroppedAtItsBoundOfUnreadReplies) {
  Daemon d(Log("d"));
  d.StartServing(Simulated(), socket_);
  RawClient hoarder(socket_);
  timeval limit{3, 0};
  setsockopt(hoarder.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string batch;
  for (int i = 0; i < 600; ++i) batch += Request(kStateCode);
  int sent = 0;
  while (sent < 100 && send(hoarder.fd(), batch.data(), batch.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(batch.size())) {
    ++sent;
  }
  EXPECT_LT(sent, 100) << "all 60,000 requests were taken, their replies kept";
  EXPECT_NE(d.Log().find("client 1 does not read its replies"), std::string::npos) << d.Log();
  EXPECT_EQ(NxdfDrwStatus(), 2) << "the driver serves the others";
}

// Outside systemd nothing makes the socket's folder: the driver makes what is missing of it.
TEST_F(DrawerDaemon, SocketFolderIsMadeWhenMissing) {
  const std::string socket = dir_ + "/run/kq/cshdw0";
  setenv("KQ_CSHDW0", socket.c_str(), 1);
  Daemon d(Log("d"));
  const mode_t mask = umask(077);  // a strict umask must not lock the POS users out
  d.StartServing({"--socket", socket, "--simulate"}, socket);
  umask(mask);
  struct stat made {};
  ASSERT_EQ(stat(socket.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0660u);
  for (const std::string& folder : {dir_ + "/run", dir_ + "/run/kq"}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    EXPECT_EQ(st.st_uid, geteuid());
  }
  EXPECT_EQ(NxdfDrwStatus(), 2);
  EXPECT_EQ(d.Stop(), 0);

  // A file where a folder should be is an error the driver names.
  std::ofstream(dir_ + "/file") << "x";
  Daemon blocked(Log("blocked"));
  blocked.Start({"--socket", dir_ + "/file/kq/cshdw0", "--simulate"});
  EXPECT_EQ(blocked.Wait(), 1);
  EXPECT_NE(blocked.Log().find("<3>cannot make the folder " + dir_ + "/file/kq"), std::string::npos)
      << blocked.Log();
}

// A socket that someone listens on is never taken over, also when its listener takes no
// connections (a driver that is stopped with its queue full): the probe must neither hang on it
// nor take it for a stale one. Only a refused connection makes a socket stale.
TEST_F(DrawerDaemon, SocketThatIsNotStaleIsKept) {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  struct stat before {};
  ASSERT_EQ(stat(socket_.c_str(), &before), 0);

  Daemon d(Log("d"));
  d.Start(Simulated());
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_NE(d.Log().find("<3>another kq-drawerd listens on " + socket_ + " but takes no"),
            std::string::npos)
      << d.Log();
  struct stat after {};
  ASSERT_EQ(stat(socket_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  for (int fd : queued) close(fd);
  close(listener);

  // Nor is a socket that cannot be probed (a datagram socket of another program).
  unlink(socket_.c_str());
  const int datagram = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_EQ(bind(datagram, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(stat(socket_.c_str(), &before), 0);
  Daemon other(Log("other"));
  other.Start(Simulated());
  EXPECT_EQ(other.Wait(), 1);
  EXPECT_NE(other.Log().find("<3>" + socket_ + " cannot be checked, not replacing it"),
            std::string::npos)
      << other.Log();
  ASSERT_EQ(stat(socket_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  close(datagram);
}

// The log: one line per event with the level journald reads; connections only with -v.
TEST_F(DrawerDaemon, LogLevelsAndVerboseConnections) {
  for (bool verbose : {false, true}) {
    Daemon d(Log(verbose ? "verbose" : "quiet"));
    std::vector<std::string> args = Simulated();
    if (verbose) args.push_back("-v");
    d.StartServing(args, socket_);
    {
      RawClient c(socket_);
      ASSERT_TRUE(c.Send(Request(0x222038)));
      EXPECT_EQ(c.Reply(), std::string(11, '\0'));
      ASSERT_TRUE(c.Send(Request(kOpenCode)));
      EXPECT_EQ(c.Reply(), kClosedReply);
    }
    EXPECT_EQ(NxdfDrwStatus(), 1);
    NxdfDrwEnd();
    EXPECT_EQ(d.Stop(), 0);
    const std::string log = d.Log();
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_TRUE(line.size() > 3 && line[0] == '<' &&
                  std::string("3467").find(line[1]) != std::string::npos && line[2] == '>')
          << line;
    }
    EXPECT_NE(log.find("<4>client 1: 1 request(s) refused (last code 0x00222038)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<6>client 1: drawer opened"), std::string::npos) << log;
    EXPECT_EQ(log.find("<7>client 2 connected") != std::string::npos, verbose) << log;
    EXPECT_EQ(log.find("<7>client 2 disconnected") != std::string::npos, verbose) << log;
    EXPECT_GE(count, 4);
  }
}

}  // namespace
