// Print queue ports against a scripted queue (tests/support/scripted_ipp_queue.h): a job the
// queue fails in the middle fails the session, a queue that stops reading costs a send the stall
// limit, tills on threads of one process that open their queues at once each get a session of
// their own, and failed opens leave no port taken.
#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/scripted_ipp_queue.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

class CupsScriptedQueue : public RealBackendTest {};

// A queue that fails the job in the middle fails the session: the call that met the failure and
// every later one says why, and the close reports the job lost.
TEST_F(CupsScriptedQueue, JobFailedInTheMiddleFailsTheSession) {
  struct Case {
    const char* what;
    QueueScript script;
    std::size_t bytes;  // sent in one flushed send
    bool send_fails;
    int error;
  };
  const Case cases[] = {
      {"not accepting jobs at the Create-Job: busy, not forbidden", QueueScript::kNotAccepting, 5,
       true, EAGAIN},
      {"connection reset in the middle of the document", QueueScript::kResetsDocument, 32 << 20,
       true, EPIPE},
      {"Create-Job forbidden, though its answer has a job-id", QueueScript::kForbidsJob, 5, true,
       EACCES},
      {"the document's end refused", QueueScript::kRefusesDocument, 5, false, EPROTO},
      {"the document's end refused as HTTP: forbidden", QueueScript::kForbidsDocument, 5, false,
       EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedQueue queue(c.script);
    ASSERT_EQ(KQOpenPort13(queue.Url().c_str()), 1) << WinErrCode();
    const std::string data(c.bytes, 'x');
    const int sent = KQSendPort(13, reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
    if (c.send_fails) {
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(WinErrCode(), c.error);
      EXPECT_EQ(KQSendStr(13, "more\n"), 0) << "the session stays failed";
      EXPECT_EQ(WinErrCode(), c.error);
    } else {
      EXPECT_EQ(sent, static_cast<int>(c.bytes));
    }
    EXPECT_EQ(KQClosePort(13), 0);
    EXPECT_EQ(WinErrCode(), c.error);
  }
}

// A queue whose server stops reading the document costs a send the stall limit of serial
// writes, and no more.
TEST_F(CupsScriptedQueue, StalledQueueCutsTheSendAtTheStallLimit) {
  ScriptedQueue queue(QueueScript::kStalls);
  ASSERT_EQ(KQOpenPort13(queue.Url().c_str()), 1) << WinErrCode();
  const std::string data(32 << 20, 'x');  // more than the sockets between us hold
  const auto start = Clock::now();
  EXPECT_EQ(KQSendPort(13, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())),
            0);
  const int elapsed = ElapsedMs(start);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
  EXPECT_LT(elapsed, 2000 + 600) << "the 2 s stall limit";
  EXPECT_EQ(KQClosePort(13), 0);
  EXPECT_EQ(WinErrCode(), ETIMEDOUT);
}

// A long send to a queue that reads slowly but keeps reading is not cut: the stall limit is for
// a queue that stops, and the whole receipt prints.
TEST_F(CupsScriptedQueue, SlowQueueThatKeepsReadingTakesALongSendWhole) {
  ScriptedQueue queue(QueueScript::kReadsSlowly);
  ASSERT_EQ(KQOpenPort13(queue.Url().c_str()), 1) << WinErrCode();
  std::string data(6 << 20, 'x');  // about 4 s at the queue's pace, twice the stall limit
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i % 26);
  const auto start = Clock::now();
  EXPECT_EQ(KQSendPort(13, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())),
            static_cast<int>(data.size()))
      << WinErrCode();
  std::printf("the long send took %d ms\n", ElapsedMs(start));
  EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();
  const std::vector<std::string> documents = queue.Documents();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_TRUE(documents[0] == data) << "the receipt came with " << documents[0].size() << " bytes";
}

// Two tills on threads of one process open their queues at once: the first one's server holds
// its answer until the second till's open has come back. Each session is its own, and each
// receipt prints on its own queue.
TEST_F(CupsScriptedQueue, TwoTillsOpeningAtOnceEachGetTheirOwnSession) {
  ScriptedQueue front(QueueScript::kPrints), back(QueueScript::kPrints);
  setenv("KQ_LPT1", back.Url().c_str(), 1);
  front.HoldNextState();
  int front_opened = -1, front_error = 0;
  std::thread front_till([&] {
    front_opened = KQOpenPort13(front.Url().c_str());
    front_error = WinErrCode();
  });
  ASSERT_TRUE(front.WaitHeld()) << "the front till's open never asked its queue";
  const int back_opened = KQOpenPort(10, "");
  const int back_error = WinErrCode();
  front.Release();
  front_till.join();
  unsetenv("KQ_LPT1");
  ASSERT_EQ(front_opened, 1) << front_error;
  ASSERT_EQ(back_opened, 1) << back_error;

  EXPECT_EQ(KQSendStr(13, "front till\n"), 11);
  EXPECT_EQ(KQSendStr(10, "back till\n"), 10);
  EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();
  EXPECT_EQ(KQClosePort(10), 1) << WinErrCode();
  EXPECT_EQ(front.Documents(), std::vector<std::string>{"front till\n"});
  EXPECT_EQ(back.Documents(), std::vector<std::string>{"back till\n"});
}

// Opens that fail leave no port taken: a till whose server was down for a while prints as soon as
// it is back, however often it tried (a process has 16 print queue ports at most).
TEST_F(CupsScriptedQueue, FailedOpensLeaveNoPortTaken) {
  const std::string nobody =
      "ipp://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/printers/receipt";
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_EQ(KQOpenPort13(nobody.c_str()), 0);
    ASSERT_EQ(WinErrCode(), ECONNREFUSED);
  }
  ScriptedQueue queue(QueueScript::kPrints);
  ASSERT_EQ(KQOpenPort13(queue.Url().c_str()), 1) << WinErrCode();
  EXPECT_EQ(KQSendStr(13, "back again\n"), 11);
  EXPECT_EQ(KQClosePort(13), 1) << WinErrCode();
  EXPECT_EQ(queue.Documents(), std::vector<std::string>{"back again\n"});
}

}  // namespace
}  // namespace kq::test
