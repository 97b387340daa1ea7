// The host's version record and last error on the fake platform.
#include <cstring>

#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

class Version : public KqTest {};

TEST_F(Version, SelectorsNameTheRecordFields) {
  struct Case {
    int selector;
    int result;
  } cases[] = {{1, 6}, {2, 1}, {3, 7601}, {4, 2}, {0, 0}, {5, 0}, {-1, 0}};
  for (const Case& c : cases) {
    fake.ClearCalls();
    EXPECT_EQ(WinVersion(c.selector), c.result) << c.selector;
    // Queried afresh for every selector, also for those that give 0.
    ASSERT_EQ(fake.CountOf("GetVersion"), 1) << c.selector;
    EXPECT_EQ(fake.CallsOf("GetVersion")[0].a, 148);
  }
  fake.platform_id = 1;
  EXPECT_EQ(WinVersion(4), 1);
}

TEST_F(Version, RemTextHasOneAddressRewrittenByEveryQuery) {
  fake.version_text = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.123-1";
  const char* first = WinVersionRem();
  EXPECT_STREQ(first, "#1 SMP PREEMPT_DYNAMIC Debian 6.1.123-1");
  fake.version_text = "#2";
  WinVersion(1);
  EXPECT_STREQ(first, "#2");
  EXPECT_EQ(WinVersionRem(), first);
}

TEST_F(Version, FailedQueryKeepsThePreviousFields) {
  EXPECT_EQ(WinVersion(3), 7601);
  fake.version_fails = true;
  fake.platform_id = 1;
  EXPECT_EQ(WinVersion(3), 7601);
  EXPECT_EQ(WinVersion(4), 2);
}

TEST_F(Version, WinVersionxFillsTheCallersRecordOnly) {
  fake.version_text = "text";
  KQVersionRecord record;
  std::memset(&record, 0xAB, sizeof record);
  EXPECT_EQ(sizeof record, 148u);
  EXPECT_NE(WinVersionx(&record), 0);
  EXPECT_EQ(record.size, 148u);
  EXPECT_EQ(record.major, 6u);
  EXPECT_EQ(record.minor, 1u);
  EXPECT_EQ(record.build, 7601u);
  EXPECT_EQ(record.platform_id, 2u);
  EXPECT_STREQ(record.version_text, "text");
  EXPECT_EQ(fake.CallsOf("GetVersion")[0].a, 148);

  fake.ClearCalls();
  EXPECT_STREQ(WinVersionRem(), "text");  // the shared record was not filled by WinVersionx
  fake.version_fails = true;
  EXPECT_EQ(WinVersionx(&record), 0);
  EXPECT_EQ(WinVersionx(nullptr), 0);
}

// The printer probe asks the same query for the platform id, afresh at every call.
TEST_F(Version, ParallelProbeUsesTheVersionQuery) {
  fake.platform_id = 1;
  fake.lpt_status[0] = 0x90;
  EXPECT_EQ(KQIsLpt(1), 0x90);
  EXPECT_EQ(fake.CountOf("ParallelStatus"), 1);
  fake.platform_id = 2;
  EXPECT_EQ(KQIsLpt(1), 0x90);
  EXPECT_EQ(fake.CountOf("ParallelStatus"), 1);
  EXPECT_EQ(fake.CountOf("GetVersion"), 2);
  EXPECT_EQ(WinVersion(4), 2);
}

TEST_F(Version, WinErrCodeIsThePlatformsLastError) {
  fake.last_error = 0;
  EXPECT_EQ(WinErrCode(), 0);
  EXPECT_EQ(KQOpenPort(1, "9600,N,8,1"), 0);  // no such device on the fake
  EXPECT_EQ(WinErrCode(), 2);
}

}  // namespace
}  // namespace kq::test
