/*
 * Two bytes sent to an open port reach its fake device unchanged, in one write.
 */
#include "tests/support/kq_test.h"
namespace kq::test {
TEST_F(KqTest, Smoke) {
  FakeDevice& d = OpenPort(1);
  EXPECT_EQ(KQSendPort(1, Hex("1B 40").data(), 2), 2);
  EXPECT_EQ(d.writes.back(), Hex("1B 40"));
}
}
