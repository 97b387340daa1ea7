// A link put in place of a port's file in the moment between the library looking at the name
// and opening it (another user winning the race in /tmp): the open fails instead of following
// it. The race is won on purpose by a fstatat() of this program's own, which the library's
// walk goes through, and which swaps the file for a link right after looking at it. A program
// of its own: every fstatat of the process passes here.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "include/kq.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/temp_folder.h"

namespace {

// While set: the name whose file is swapped for a link to `g_target` once it was looked at.
std::string g_swap;    // a full path
std::string g_target;  // where the link leads

}  // namespace

extern "C" __attribute__((visibility("default"))) int fstatat(int fd, const char* name,
                                                              struct stat* st, int flags) __THROW {
  using Stat = int (*)(int, const char*, struct stat*, int);
  static const Stat real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "fstatat"));
  const int result = real(fd, name, st, flags);
  const std::size_t slash = g_swap.rfind('/');
  if (!g_swap.empty() && strcmp(name, g_swap.c_str() + slash + 1) == 0) {
    const std::string path = g_swap;
    g_swap.clear();
    unlink(path.c_str());
    if (symlink(g_target.c_str(), path.c_str()) != 0) abort();
  }
  return result;
}

namespace kq::test {
namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PortFilesRace : public RealBackendTest {
 protected:
  void TearDown() override {
    g_swap.clear();
    RealBackendTest::TearDown();
    unsetenv("KQ_LPT1");
  }
  TempFolder dir_;
};

TEST_F(PortFilesRace, ALinkPutInPlaceOfThePortsFileAfterItWasLookedAtIsNotFollowed) {
  const std::string port = dir_.path() + "/receipt.prn", secret = dir_.path() + "/secret";
  std::ofstream(port) << "earlier\n";
  std::ofstream(secret) << "root only\n";
  setenv("KQ_LPT1", port.c_str(), 1);
  g_target = secret;
  g_swap = port;
  EXPECT_EQ(KQOpenPort(10, "9600,N,8,1"), 0);
  EXPECT_EQ(WinErrCode(), ELOOP);
  EXPECT_TRUE(g_swap.empty()) << "the walk never looked at the name";
  KQSendStr(10, "receipt\n");
  KQClosePort(10);
  EXPECT_EQ(Contents(secret), "root only\n");
}

}  // namespace
}  // namespace kq::test
