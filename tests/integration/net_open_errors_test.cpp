// Why a network open failed, as the application sees it in WinErrCode: the same error for a
// mapping of any length, and no connection at all for a numeric host the resolver would read as
// another address than the one written.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "include/kq.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"

namespace kq::test {
namespace {

class NetOpenErrors : public RealBackendTest {
 protected:
  void TearDown() override {
    RealBackendTest::TearDown();
    unsetenv("KQ_COM2");
  }
};

TEST_F(NetOpenErrors, OverlongMappingsFailWithTheErrorOfWhatTheyHold) {
  const std::string host(10000, 'a');
  const struct {
    std::string device;
    int error;
  } cases[] = {
      {"tcp://" + host + ":9100", EINVAL}, {"rfc2217://" + host + ":2001", EINVAL},
      {"tcp://" + host, EINVAL},           {"udp://" + host + ":9", EPROTONOSUPPORT},
      {"/dev/" + host, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.substr(0, 12));
    setenv("KQ_COM2", c.device.c_str(), 1);
    EXPECT_EQ(KQOpenPort(2, "9600,N,8,1"), 0);
    EXPECT_EQ(WinErrCode(), c.error);
    EXPECT_EQ(KQOpenPort13(c.device.c_str()), 0);
    EXPECT_EQ(WinErrCode(), c.error);
  }
}

TEST_F(NetOpenErrors, NumericShorthandIsRefusedInsteadOfReachingAnotherHost) {
  LoopbackListener listener;
  const std::string port = std::to_string(listener.port());
  for (const char* host : {"127.1", "0x7f.0.0.1", "2130706433", "127.000.000.001"}) {
    SCOPED_TRACE(host);
    const std::string url = std::string("tcp://") + host + ":" + port;
    setenv("KQ_COM2", url.c_str(), 1);
    EXPECT_EQ(KQOpenPort(2, "9600,N,8,1"), 0);
    EXPECT_EQ(WinErrCode(), EINVAL);
    EXPECT_EQ(listener.Accept(50), -1) << "connected to 127.0.0.1";
  }
  setenv("KQ_COM2", ("tcp://127.0.0.1:" + port).c_str(), 1);
  EXPECT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  if (peer >= 0) close(peer);
}

}  // namespace
}  // namespace kq::test
