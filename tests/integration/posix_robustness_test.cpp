// One file past 400 lines: the cases share the child-process and device helpers at its top.
// The Linux backend with the devices and files a till really meets: names that are not regular
// files, applications that end without closing, several processes after one port, devices that
// stop reading or never stop sending. Nothing may hang, stay locked or be lost silently.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "platform/posix/posix_backend.h"
#include "port/port_table.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/kq_test.h"
#include "tests/support/pty_device.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How a child run by RunInChild ends once it has reported its value.
enum class Ending { kExit, kKilled };

// Runs `body` in a forked child with a fresh library state, as the unprivileged user when
// `unprivileged` (and the test runs as root), and gives back what it returned; nothing when it
// did not report within `timeout_ms`, in which case the child is killed. The child never closes
// what it opened: it exits, or is killed, right after reporting.
std::optional<int> RunInChild(const std::function<int()>& body, int timeout_ms,
                              bool unprivileged = false, Ending ending = Ending::kExit) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    int value = -1000;  // could not drop privileges
    if (!unprivileged || getuid() != 0 ||
        (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0)) {
      ResetLibraryState();
      value = body();
    }
    if (write(pipe_fds[1], &value, sizeof value) != sizeof value) _exit(1);
    if (ending == Ending::kKilled) raise(SIGKILL);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::optional<int> result;
  pollfd p{pipe_fds[0], POLLIN, 0};
  int value = 0;
  if (pid > 0 && poll(&p, 1, timeout_ms) == 1 &&
      read(pipe_fds[0], &value, sizeof value) == sizeof value) {
    result = value;
  }
  close(pipe_fds[0]);
  if (pid > 0) {
    if (!result) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return result;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "kq_robust_XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) rmdir(it->c_str());
    rmdir(path_.c_str());
  }
  std::string File(const std::string& name, const Bytes& contents) {
    std::string p = Track(name);
    EXPECT_TRUE(WriteFile(p, contents));
    return p;
  }
  std::string Fifo(const std::string& name) {
    std::string p = Track(name);
    EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  std::string Dir(const std::string& name) {
    std::string p = path_ + "/" + name;
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
    dirs_.push_back(p);
    return p;
  }
  Bytes Contents(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string Track(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  std::string path_;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

class PosixRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    platform::SetPlatform(nullptr);
    platform::posix::SetOutputQueueCallsForTesting(nullptr);
  }
  void TearDown() override {
    platform::posix::SetOutputQueueCallsForTesting(nullptr);
    for (int port = port::kFirstPort; port <= port::kLastPort; ++port) {
      if (port::SlotHandle(port) != platform::kNoHandle) KQClosePort(port);
    }
    KqOpnCls(0);
    ResetLibraryState();
  }
};

// --- bitmap names that are not regular files -------------------------------------------------

TEST_F(PosixRobustness, BitmapNamesThatAreNotRegularFilesAreRefusedAtOnce) {
  TempDir dir;
  const struct {
    const char* what;
    std::string path;
  } names[] = {
      {"FIFO without a writer", dir.Fifo("pipe.bmp")},
      {"directory", dir.Dir("folder.bmp")},
      {"device node", "/dev/zero"},
  };
  const struct {
    const char* call;
    std::function<int(const char*)> run;
  } calls[] = {
      {"D304Bmp", [](const char* f) { return D304Bmp(1, 0, 0, f); }},
      {"KQ7BitMap", [](const char* f) { return KQ7BitMap(1, 0, 0, f); }},
      {"KQ71BitMapD", [](const char* f) { return KQ71BitMapD(1, f); }},
  };
  for (const auto& name : names) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.call) + " on a " + name.what);
      const char* path = name.path.c_str();
      // In a child, so that a call that hangs is ended rather than holding up the suite.
      EXPECT_EQ(RunInChild([&] { return call.run(path); }, 3000), std::optional<int>(-9));
    }
  }
}

// --- exclusive use of a port ------------------------------------------------------------------

int OpenCom1() { return KQOpenPort(1, "9600,N,8,1"); }

// Run as root, the children that drop to the unprivileged user must be able to open the device.
void LetNobodyOpen(const PtyDevice& device) {
  if (getuid() == 0) {
    ASSERT_EQ(chown(device.slave_path().c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  }
}

// An application that ends without closing (exit, crash) leaves nothing behind: the next
// application, unprivileged, opens the port.
TEST_F(PosixRobustness, PortLeftOpenByAnEndedProcessOpensForTheNextUser) {
  for (Ending ending : {Ending::kExit, Ending::kKilled}) {
    SCOPED_TRACE(ending == Ending::kExit ? "exit" : "killed");
    PtyDevice device(1);
    LetNobodyOpen(device);
    ASSERT_EQ(RunInChild(OpenCom1, 3000, false, ending), std::optional<int>(1));
    EXPECT_EQ(RunInChild(OpenCom1, 3000, /*unprivileged=*/true), std::optional<int>(1));
  }
}

// Three processes after one port: while one holds it, neither root nor another user gets it,
// and a failed attempt leaves the holder's claim in place; once it closes, the next one does.
TEST_F(PosixRobustness, PortIsHeldByOneProcessAtATimeRootIncluded) {
  PtyDevice device(1);
  LetNobodyOpen(device);
  ASSERT_EQ(OpenCom1(), 1);
  const auto open_and_close = [] {
    const int opened = OpenCom1();
    if (opened == 1) KQClosePort(1);
    return opened;
  };
  EXPECT_EQ(RunInChild(open_and_close, 3000), std::optional<int>(0));
  EXPECT_EQ(RunInChild(open_and_close, 3000, /*unprivileged=*/true), std::optional<int>(0));
  EXPECT_EQ(RunInChild(open_and_close, 3000), std::optional<int>(0));

  EXPECT_EQ(KQClosePort(1), 1);
  EXPECT_EQ(RunInChild(open_and_close, 3000, /*unprivileged=*/true), std::optional<int>(1));
}

// What a port stands for is held while one program has it open as a port: a terminal, a
// printer file, a FIFO. A device such as /dev/null is shared: a second program opens it too.
TEST_F(PosixRobustness, OnlyDevicesAPortStandsForAreHeld) {
  TempDir dir;
  PtyDevice device(1);
  struct Case {
    std::string path;
    bool held;
  } cases[] = {
      {device.slave_path(), true},
      {dir.File("printer.prn", Str("an earlier run\n")), true},
      {dir.Fifo("printer.fifo"), true},
      {"/dev/null", false},
      {"/dev/zero", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(KQOpenPort13(c.path.c_str()), 1);
    const auto other_program = [&c] {
      const int opened = KQOpenPort13(c.path.c_str());
      return opened == 1 ? 1 : -WinErrCode();
    };
    EXPECT_EQ(RunInChild(other_program, 3000), std::optional<int>(c.held ? -EBUSY : 1));
    EXPECT_EQ(KQClosePort13(), 1);
  }
}

// The device numbers of the printers a port stands for: the parallel port driver's (lp) and
// the USB printer class driver's first minors of the USB major.
TEST(PosixBackendPieces, PrinterDevicesAreHeldOtherCharacterDevicesShared) {
  struct Case {
    unsigned major, minor;
    bool held;
  } cases[] = {
      {6, 0, true},      // /dev/lp0
      {6, 3, true},      // /dev/lp3
      {180, 0, true},    // /dev/usb/lp0
      {180, 15, true},   // /dev/usb/lp15
      {180, 96, false},  // /dev/usb/hiddev0
      {1, 3, false},     // /dev/null
      {1, 5, false},     // /dev/zero
      {10, 200, false},  // /dev/net/tun
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << ":" << c.minor);
    EXPECT_EQ(platform::posix::HeldByOneUser(S_IFCHR | 0660, makedev(c.major, c.minor), false),
              c.held);
  }
  // A tty is held whatever its numbers (a serial line's, a USB adapter's, a pseudo-terminal's).
  EXPECT_TRUE(platform::posix::HeldByOneUser(S_IFCHR | 0660, makedev(1, 3), true));
}

// --- suspended output -------------------------------------------------------------------------

// Output suspended with SetComSta(1) does not outlive the handle, whether the port was closed or
// its process ended with the output suspended: the next open starts with the output running.
TEST_F(PosixRobustness, SuspendedOutputDoesNotSurviveTheHandle) {
  PtyDevice device(1);
  device.Serve();
  ASSERT_EQ(OpenCom1(), 1);
  ASSERT_EQ(SetComSta(1, platform::kSetXoff), 1);
  ASSERT_EQ(KQClosePort(1), 1);
  ASSERT_EQ(
      RunInChild([] { return OpenCom1() == 1 ? SetComSta(1, platform::kSetXoff) : -1; }, 3000),
      std::optional<int>(1));

  ASSERT_EQ(OpenCom1(), 1);
  EXPECT_EQ(GetComErr(1, 1), 0);
  EXPECT_EQ(GetComErr(1, 4), 0);  // no XOFF hold
  const Bytes data = Str("after the reopen\n");
  const auto start = Clock::now();
  EXPECT_EQ(KQSendPort(1, data.data(), static_cast<int>(data.size())),
            static_cast<int>(data.size()));
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(device.WaitFor(data.size()), data);
}

// --- files standing in for printers -----------------------------------------------------------

TEST_F(PosixRobustness, PrinterFileCollectsEveryRunAndAnswersNothing) {
  TempDir dir;
  const std::string path = dir.File("lpt1.prn", Str("earlier\n"));
  setenv("KQ_LPT1", path.c_str(), 1);
  for (const char* run : {"run 1\n", "run 2\n"}) {
    ASSERT_EQ(KQOpenPort(10, ""), 1);
    EXPECT_EQ(KQReadByte(10), -1);  // what the file already holds is not a reply
    EXPECT_EQ(KQSendStr(10, run), 6);
    ASSERT_EQ(KQClosePort(10), 1);
  }
  ASSERT_EQ(KQOpenPort13(path.c_str()), 1);
  EXPECT_EQ(KQSendStr(13, "by path\n"), 8);
  ASSERT_EQ(KQClosePort13(), 1);
  KqOpnCls(1);  // a port opened and closed for every send
  EXPECT_EQ(KQSendPort(10, reinterpret_cast<const unsigned char*>("ab"), 2), 2);
  EXPECT_EQ(KQSendByte(10, 'c'), 1);
  unsetenv("KQ_LPT1");
  EXPECT_EQ(dir.Contents(path), Str("earlier\nrun 1\nrun 2\nby path\nabc"));
}

// --- a device whose output queue stops draining ----------------------------------------------

// The output-queue calls of a device that takes bytes into its queue but sends nothing on (a
// USB printer out of paper), or sends slowly. A pseudo-terminal cannot show it: it reports an
// empty queue at all times.
struct QueueScript {
  static inline std::atomic<int> drains{0};
  static inline std::atomic<int> discards{0};
  static inline Clock::time_point start;
  static inline int initial = 0;
  static inline int ms_per_byte = 0;  // 0: the queue never moves

  static bool Queued(int, std::uint32_t* count) {
    int left = initial;
    if (ms_per_byte > 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      left = std::max(0, initial - static_cast<int>(ms.count()) / ms_per_byte);
    }
    *count = static_cast<std::uint32_t>(left);
    return true;
  }
  static bool Drain(int) {
    ++drains;
    return true;
  }
  static bool Discard(int) {
    ++discards;
    initial = 0;
    ms_per_byte = 0;
    return true;
  }
  static void Install(int queued, int ms_per_byte_left) {
    drains = 0;
    discards = 0;
    start = Clock::now();
    initial = queued;
    ms_per_byte = ms_per_byte_left;
    static constexpr platform::posix::OutputQueueCalls kCalls{Queued, Drain, Discard};
    platform::posix::SetOutputQueueCallsForTesting(&kCalls);
  }
};

TEST_F(PosixRobustness, FlushOfAStuckQueueEndsOnTheBoundOnceAndCloseDiscardsIt) {
  PtyDevice device(1);
  device.Serve();
  ASSERT_EQ(OpenCom1(), 1);
  QueueScript::Install(512, 0);
  const Bytes data = Str("line\n");
  const int n = static_cast<int>(data.size());

  auto start = Clock::now();
  EXPECT_EQ(KQSendPort(1, data.data(), n), n);  // taken into the queue; the flush gives up
  EXPECT_GE(SecondsSince(start), 1.8);
  EXPECT_LT(SecondsSince(start), 3.0);

  start = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(KQSendPort(1, data.data(), n), n);
  EXPECT_LT(SecondsSince(start), 0.5) << "a stalled device costs the bound once";

  start = Clock::now();
  EXPECT_EQ(KQClosePort(1), 1);
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(QueueScript::discards, 1);
  EXPECT_EQ(QueueScript::drains, 0) << "nothing may wait on a queue that does not drain";
}

// A close with bytes still queued (the text send does not flush) drains within the bound, then
// discards what did not go out.
TEST_F(PosixRobustness, CloseWithAStuckQueueEndsWithinTheBound) {
  PtyDevice device(2);
  device.Serve();
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  QueueScript::Install(512, 0);
  EXPECT_EQ(KQSendStr(2, "text"), 4);
  const auto start = Clock::now();
  EXPECT_EQ(KQClosePort(2), 1);
  EXPECT_GE(SecondsSince(start), 1.8);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(QueueScript::discards, 1);
}

// A queue that keeps shrinking is progress: the flush waits for it past the bound and then
// drains, with nothing discarded.
TEST_F(PosixRobustness, FlushWaitsForASlowQueueThatKeepsMoving) {
  PtyDevice device(3);
  device.Serve();
  ASSERT_EQ(KQOpenPort(3, "9600,N,8,1"), 1);
  QueueScript::Install(300, 10);  // empty after 3 s
  const auto start = Clock::now();
  EXPECT_EQ(KQSendByte(3, 'x'), 1);
  EXPECT_GE(SecondsSince(start), 2.5);
  EXPECT_EQ(QueueScript::drains, 1);
  EXPECT_EQ(KQClosePort(3), 1);
  EXPECT_EQ(QueueScript::discards, 0);
}

// --- a device that stops reading during a bitmap ------------------------------------------------

// Fills the pseudo-terminal's buffer towards the device, as a device that stopped reading
// leaves it.
void FillTowardsTheDevice(const PtyDevice& device) {
  int fd = open(device.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The kernel refuses a large write before the last small one fits, and moves what was written
  // on towards the reader's side in the background, which makes room again for a while: fill
  // down to single bytes until a pause has made no room.
  const Bytes filler(4096, 0xEE);
  bool wrote = true;
  while (wrote) {
    wrote = false;
    for (std::size_t size = filler.size(); size >= 1; size /= 2) {
      while (write(fd, filler.data(), size) > 0) wrote = true;
    }
    usleep(50 * 1000);
  }
  close(fd);
}

TEST_F(PosixRobustness, BitmapToAStalledDeviceCostsOneBoundAndGoesWholeOnceItReads) {
  TempDir dir;
  const std::string bmp = dir.File("logo.bmp", BmpFile(SolidPicture(100, 40, '#')));
  const char* path = bmp.c_str();
  const struct {
    const char* call;
    std::function<int()> run;
    std::size_t bytes;  // header, 40 rows of 13 bytes, trailer
  } cases[] = {
      {"D304Bmp", [path] { return D304Bmp(1, 0, 0, path); }, 6 + 40 * 13},
      {"KQ71BitMapD", [path] { return KQ71BitMapD(1, path); }, 4 + 40 * 13 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    PtyDevice device(1);
    ASSERT_EQ(OpenCom1(), 1);
    device.Serve();
    const int whole_result = c.run();
    const Bytes whole = device.WaitFor(c.bytes);
    ASSERT_EQ(whole.size(), c.bytes);
    device.Stop();

    FillTowardsTheDevice(device);
    const auto start = Clock::now();
    EXPECT_EQ(c.run(), 0);                // the last send wrote nothing
    EXPECT_GE(SecondsSince(start), 1.8);  // the device was given the bound once
    EXPECT_LT(SecondsSince(start), 3.0);

    device.ReadMaster(1 << 20, 300);  // the device reads again: the backlog goes
    device.ClearReceived();
    device.Serve();
    EXPECT_EQ(c.run(), whole_result);
    EXPECT_EQ(device.WaitFor(c.bytes), whole);
    KQClosePort(1);
  }
}

// --- a device that never stops sending ----------------------------------------------------------

TEST_F(PosixRobustness, Kq71StatusEndsAgainstAFloodingDevice) {
  PtyDevice device(1);
  ASSERT_EQ(OpenCom1(), 1);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const Bytes chunk(256, 0x00);
    while (flooding) device.Reply(chunk);
  });
  const auto start = Clock::now();
  const int status = KQ71Sta(1);
  const double took = SecondsSince(start);
  flooding = false;
  flood.join();
  EXPECT_NE(status, -1);  // the request went out
  // The drain is bounded by one reply wait (2 s), the query by another.
  EXPECT_LT(took, 6.0);
}

}  // namespace
}  // namespace kq::test
