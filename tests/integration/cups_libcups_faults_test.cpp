// Print queue ports whose libcups fails a call in the middle of a job, as it does when the
// connection breaks at an unlucky moment: a write of the document, the hand-over of the bytes
// gathered before the close, the flush of the document's end and the wait for its answer. Each
// fails the session, and the close says the receipt did not print. The faults are made in the
// table of libcups calls the library uses; the server is a scripted queue that prints what it
// gets whole.
#include <errno.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "include/kq.h"
#include "platform/posix/cups_api.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/scripted_ipp_queue.h"

namespace kq::test {
namespace {

using platform::posix::CupsApi;
using platform::posix::CupsCallsForTests;

// Which call fails, and from which of its calls on (counted from 1; 0: none fails).
std::atomic<int> g_fail_write_data{0}, g_fail_flush{0}, g_fail_update{0};
std::atomic<int> g_write_data_calls{0}, g_flush_calls{0}, g_update_calls{0};
CupsApi g_real;
std::atomic<http_t*> g_document{nullptr};  // the connection the document goes on

bool Due(std::atomic<int>& calls, const std::atomic<int>& from) {
  const int n = ++calls;
  return from != 0 && n >= from;
}

http_status_t WriteData(http_t* http, const char* data, size_t length) {
  g_document = http;
  if (Due(g_write_data_calls, g_fail_write_data)) return HTTP_STATUS_ERROR;
  return g_real.WriteData(http, data, length);
}

ssize_t Write(http_t* http, const char* data, size_t length) {
  if (length == 0 && Due(g_flush_calls, g_fail_flush)) return -1;
  return g_real.Write(http, data, length);
}

// Only on the document's connection: the state queries on the other are not what is tested.
http_status_t Update(http_t* http) {
  if (http == g_document && Due(g_update_calls, g_fail_update)) return HTTP_STATUS_ERROR;
  return g_real.Update(http);
}

class CupsLibcupsFaults : public RealBackendTest {
 protected:
  void SetUp() override {
    RealBackendTest::SetUp();
    CupsApi& calls = CupsCallsForTests();
    ASSERT_TRUE(calls.loaded);
    g_real = calls;
    calls.WriteData = WriteData;
    calls.Write = Write;
    calls.Update = Update;
  }
  void TearDown() override {
    RealBackendTest::TearDown();
    CupsCallsForTests() = g_real;
  }
};

TEST_F(CupsLibcupsFaults, CallFailedInTheMiddleOfAJobFailsTheSession) {
  struct Case {
    const char* what;
    std::atomic<int>* fault;  // fails from its first call once the first send has gone
    bool tail_sent;           // the second send returns its count (it is gathered)
    int error;
  };
  const Case cases[] = {
      {"a write of the document", &g_fail_write_data, false, EPIPE},
      {"the bytes gathered before the close, handed over", &g_fail_write_data, true, EPIPE},
      {"the flush of the document's end", &g_fail_flush, true, ECONNRESET},
      {"the wait for the answer to the document's end", &g_fail_update, true, ECONNRESET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedQueue queue(QueueScript::kPrints);
    ASSERT_EQ(KQOpenPort13(queue.Url().c_str()), 1) << WinErrCode();
    ASSERT_EQ(KQSendStr(13, "head\n"), 5) << WinErrCode();
    g_write_data_calls = g_flush_calls = g_update_calls = 0;
    *c.fault = 1;
    // A send bigger than what is gathered goes to libcups at once; a small one waits for the
    // close.
    const std::string tail = c.tail_sent ? "tail\n" : std::string(20000, 't');
    const int sent = KQSendStr(13, tail.c_str());
    EXPECT_EQ(sent, c.tail_sent ? static_cast<int>(tail.size()) : 0);
    if (!c.tail_sent) {
      EXPECT_EQ(WinErrCode(), c.error);
    }
    EXPECT_EQ(KQClosePort(13), 0) << "the receipt did not print whole";
    EXPECT_EQ(WinErrCode(), c.error);
    *c.fault = 0;
    for (const std::string& document : queue.Documents()) {
      EXPECT_EQ(document, "head\n" + tail) << "a part of the receipt printed";
    }
  }
}

}  // namespace
}  // namespace kq::test
