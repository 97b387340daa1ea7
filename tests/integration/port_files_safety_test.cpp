// Files and FIFOs as ports, safely: a symbolic link in a world-writable sticky folder (/tmp) is
// followed only where the kernel's protected_symlinks rule would follow it, whatever the
// machine's setting; the trace file is never made through a link; a FIFO standing for a printer
// hands nothing back. The process is root here, as a till's may be; the links belong to the
// folder's owner (nobody), the caller, or a third user.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "include/kq.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/real_backend_test.h"

namespace kq::test {
namespace {

constexpr uid_t kOtherUser = 12345;  // neither the caller nor the folder's owner

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class PortFilesSafety : public RealBackendTest {
 protected:
  void SetUp() override {
    RealBackendTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "links of other users are made as root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    nobody_ = nobody->pw_uid;
    shared_ = dir_.path() + "/shared";  // as /tmp: world-writable, sticky, another's
    plain_ = dir_.path() + "/plain";    // world-writable, not sticky
    secret_ = dir_.path() + "/secret";  // root's alone
    ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared_.c_str(), nobody_, nobody->pw_gid), 0);
    ASSERT_EQ(mkdir(plain_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(plain_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(secret_.c_str(), 0700), 0);
    std::ofstream(secret_ + "/file") << "root only\n";
  }
  void TearDown() override {
    RealBackendTest::TearDown();
    for (const char* v : {"KQ_LPT1", "KQ_TRACE"}) unsetenv(v);
  }
  // A link at `path` to `target`, owned by `owner` as if that user had made it.
  static void Link(const std::string& path, const std::string& target, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
  }

  TempFolder dir_;
  uid_t nobody_ = 0;
  std::string shared_, plain_, secret_;
};

TEST_F(PortFilesSafety, LinksInASharedFolderAreFollowedOnlyAsTheKernelRuleAllows) {
  struct Case {
    const char* what;
    std::string port;    // what KQ_LPT1 names
    std::string target;  // where a followed link leads
    bool followed;
    int error = EACCES;  // when not followed
  };
  Link(shared_ + "/other", secret_ + "/file", kOtherUser);
  Link(shared_ + "/other_new", secret_ + "/made", kOtherUser);
  Link(shared_ + "/spool", secret_, kOtherUser);
  for (const char* name : {"/owners.prn", "/callers.prn", "/plain.prn"}) {
    std::ofstream(dir_.path() + name) << "earlier\n";
  }
  Link(shared_ + "/owners", dir_.path() + "/owners.prn", nobody_);
  Link(shared_ + "/callers", dir_.path() + "/callers.prn", 0);
  Link(shared_ + "/callers_new", dir_.path() + "/new.prn", 0);
  Link(plain_ + "/other", dir_.path() + "/plain.prn", kOtherUser);
  const Case cases[] = {
      {"another user's link to a root-only file", shared_ + "/other", secret_ + "/file", false},
      {"another user's dangling link into a root-only folder", shared_ + "/other_new",
       secret_ + "/made", false},
      {"another user's link for a folder on the way", shared_ + "/spool/receipt",
       secret_ + "/receipt", false},
      {"the folder owner's link", shared_ + "/owners", dir_.path() + "/owners.prn", true},
      {"the caller's link", shared_ + "/callers", dir_.path() + "/callers.prn", true},
      {"a link in a folder that is not sticky", plain_ + "/other", dir_.path() + "/plain.prn",
       true},
      // A file is made only where nothing is: never through a link, the caller's included.
      {"the caller's dangling link", shared_ + "/callers_new", dir_.path() + "/new.prn", false,
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Contents(c.target);
    const bool existed = Exists(c.target);
    setenv("KQ_LPT1", c.port.c_str(), 1);
    if (c.followed) {
      ASSERT_EQ(KQOpenPort(10, "9600,N,8,1"), 1) << WinErrCode();
      EXPECT_EQ(KQSendStr(10, "receipt\n"), 8);
      EXPECT_EQ(KQClosePort(10), 1);
      EXPECT_EQ(Contents(c.target), before + "receipt\n");
    } else {
      EXPECT_EQ(KQOpenPort(10, "9600,N,8,1"), 0);
      EXPECT_EQ(WinErrCode(), c.error);
      EXPECT_EQ(Exists(c.target), existed) << "a file was made behind the link";
      EXPECT_EQ(Contents(c.target), before);
    }
  }
}

// A port's path is walked as the kernel walks one: at most 40 links on the way, a name ending in
// a slash is a folder, and a name too long for the file system says so.
TEST_F(PortFilesSafety, PortPathsAreWalkedAsTheKernelWalksThem) {
  const std::string file = dir_.path() + "/chained.prn";
  std::ofstream(file).flush();
  // links/l0 -> l1 -> ... -> l40 -> the file: from l1 there are 40 links to the file, from l0 41.
  const std::string links = dir_.path() + "/links";
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  for (int i = 0; i <= 40; ++i) {
    const std::string next = i == 40 ? file : links + "/l" + std::to_string(i + 1);
    Link(links + "/l" + std::to_string(i), next, 0);
  }
  struct Case {
    const char* what;
    std::string port;
    int error;  // 0: it opens
  };
  const Case cases[] = {
      {"40 links", links + "/l1", 0},
      {"41 links", links + "/l0", ELOOP},
      {"a folder named with a slash", plain_ + "/", EISDIR},
      {"a folder name of 256 bytes on the way", dir_.path() + "/" + std::string(256, 'n') + "/x",
       ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("KQ_LPT1", c.port.c_str(), 1);
    if (c.error == 0) {
      ASSERT_EQ(KQOpenPort(10, "9600,N,8,1"), 1) << WinErrCode();
      EXPECT_EQ(KQSendStr(10, "receipt\n"), 8);
      EXPECT_EQ(KQClosePort(10), 1);
      EXPECT_EQ(Contents(file), "receipt\n");
    } else {
      EXPECT_EQ(KQOpenPort(10, "9600,N,8,1"), 0);
      EXPECT_EQ(WinErrCode(), c.error);
    }
  }
}

TEST_F(PortFilesSafety, TraceFileIsNeverOpenedOrMadeThroughALink) {
  const std::string printer = dir_.path() + "/printer.prn";
  std::ofstream(printer).flush();
  Link(shared_ + "/dangling.log", secret_ + "/trace.log", 0);  // even the caller's own
  Link(shared_ + "/planted.log", secret_ + "/file", kOtherUser);
  Link(shared_ + "/callers.log", secret_ + "/file", 0);  // one the kernel's rule would follow
  for (const std::string& trace :
       {shared_ + "/dangling.log", shared_ + "/planted.log", shared_ + "/callers.log"}) {
    SCOPED_TRACE(trace);
    setenv("KQ_TRACE", trace.c_str(), 1);
    ASSERT_EQ(KQOpenPort13(printer.c_str()), 1);
    EXPECT_EQ(KQSendStr(13, "traced?"), 7) << "tracing fails quietly; the port works";
    EXPECT_EQ(KQClosePort13(), 1);
  }
  EXPECT_FALSE(Exists(secret_ + "/trace.log"));
  EXPECT_EQ(Contents(secret_ + "/file"), "root only\n");

  // A name with nothing there is made, for the caller alone, and traced into.
  const std::string fresh = shared_ + "/fresh.log";
  setenv("KQ_TRACE", fresh.c_str(), 1);
  ASSERT_EQ(KQOpenPort13(printer.c_str()), 1);
  EXPECT_EQ(KQSendStr(13, "AB"), 2);
  EXPECT_EQ(KQClosePort13(), 1);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Contents(fresh).find(" out 4142\n"), std::string::npos) << Contents(fresh);
}

TEST_F(PortFilesSafety, FifoStandingForAPrinterHandsNothingBack) {
  const std::string fifo = dir_.path() + "/printer.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int printer = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(printer, 0);
  ASSERT_EQ(KQOpenPort13(fifo.c_str()), 1);
  EXPECT_EQ(KQSendStr(13, "\x1B\x76"), 2);  // a status query, which the printer has not read yet
  EXPECT_EQ(KQReadByte(13), -1) << "the port read its own query back as the reply";
  char got[8] = {};
  EXPECT_EQ(read(printer, got, sizeof got), 2);
  EXPECT_EQ(std::string(got), "\x1B\x76");
  EXPECT_EQ(KQClosePort13(), 1);
  close(printer);
}

}  // namespace
}  // namespace kq::test
