// Print queues as ports, against a private CUPS server: a raw queue whose device is a network
// printer on loopback (socket://), reached by the library through cups:QUEUE and
// ipp://127.0.0.1:PORT/printers/QUEUE. Kept in one file of more than 400 lines: its tests share
// one server, started once for the suite (a server of its own costs each file a second).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "tests/support/child_test.h"
#include "tests/support/cups_server.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/loopback.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/temp_folder.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

// A receipt that tells which till and which sale it is, and carries every byte value: a raw
// queue must pass NUL, ESC and 0xFF untouched.
Bytes Receipt(int till, int sale) {
  Bytes r = {0x1B, 0x40};
  const std::string head = "Till " + std::to_string(till) + " sale " + std::to_string(sale) + "\n";
  r.insert(r.end(), head.begin(), head.end());
  for (int line = 0; line < 30; ++line) {
    const std::string text = "Item " + std::to_string(line) + " ........ 1.00\n";
    r.insert(r.end(), text.begin(), text.end());
  }
  for (int i = 0; i < 256; ++i) r.push_back(static_cast<std::uint8_t>(i));
  r.insert(r.end(), head.begin(), head.end());
  r.insert(r.end(), {0x1D, 0x56, 0x00});  // cut
  return r;
}

// Sends in pieces, as an application prints line by line; the bytes the port took.
int SendInPieces(int port, const Bytes& bytes) {
  int sent = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 37) {
    const int n = static_cast<int>(std::min<std::size_t>(37, bytes.size() - at));
    sent += KQSendPort(port, bytes.data() + at, n);
  }
  return sent;
}

struct KqRun {
  int status = -1;
  std::string out, err;
};

// Runs the kq command with `env` ("NAME=VALUE") added to the environment.
KqRun RunKq(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const TempFolder dir;
  const std::string out_path = dir.path() + "/out", err_path = dir.path() + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    std::vector<char*> argv = {const_cast<char*>(KQ_TOOL_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  KqRun run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run.out = read(out_path);
  run.err = read(err_path);
  return run;
}

class CupsPort : public RealBackendTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new CupsServer;
    sink_ = new JobSink;
    if (server_->ok()) server_->AddRawQueue("receipt", sink_->DeviceUri());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete sink_;
  }
  void SetUp() override {
    RealBackendTest::SetUp();
    ASSERT_TRUE(server_->ok()) << server_->Log();
    setenv("CUPS_SERVER", server_->Address().c_str(), 1);
    before_ = sink_->Jobs().size();
  }
  void TearDown() override {
    RealBackendTest::TearDown();
    for (const char* v : {"KQ_COM2", "KQ_LPT1", "CUPS_SERVER"}) unsetenv(v);
  }

  std::string IppUrl(const std::string& queue) const {
    return "ipp://" + server_->Address() + "/printers/" + queue;
  }
  // A queue of its own for a test that changes its state, printing to the sink.
  std::string OwnQueue(const std::string& name) const {
    EXPECT_TRUE(server_->AddRawQueue(name, sink_->DeviceUri()));
    return name;
  }
  // The jobs that came since the test began, once the queue has none left to print.
  std::vector<Bytes> NewJobs(const std::string& queue, std::size_t expected) {
    EXPECT_TRUE(server_->WaitIdle(queue)) << server_->ActiveJobs(queue);
    std::vector<Bytes> all = sink_->Jobs(before_ + expected);
    return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before_), all.end());
  }

  static CupsServer* server_;
  static JobSink* sink_;
  std::size_t before_ = 0;
};
CupsServer* CupsPort::server_ = nullptr;
JobSink* CupsPort::sink_ = nullptr;

TEST_F(CupsPort, ReceiptArrivesWholeThroughEveryFormOfName) {
  struct Case {
    const char* what;
    int port;
    const char* variable;
    std::string name;
  };
  const Case cases[] = {{"LPT1 on cups:", 10, "KQ_LPT1", "cups:receipt"},
                        {"COM2 on ipp://", 2, "KQ_COM2", IppUrl("receipt")},
                        {"path ipp://", 13, nullptr, IppUrl("receipt")}};
  int sale = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    before_ = sink_->Jobs().size();
    const auto open = [&] {
      if (c.variable == nullptr) return KQOpenPort13(c.name.c_str());
      setenv(c.variable, c.name.c_str(), 1);
      return KQOpenPort(c.port, "9600,N,8,1");
    };
    // A session that sends nothing prints nothing.
    ASSERT_EQ(open(), 1) << WinErrCode();
    EXPECT_EQ(KQClosePort(c.port), 1);

    const Bytes receipt = Receipt(1, ++sale);
    ASSERT_EQ(open(), 1) << WinErrCode();
    EXPECT_EQ(SendInPieces(c.port, receipt), static_cast<int>(receipt.size()));
    EXPECT_EQ(KQClosePort(c.port), 1) << WinErrCode();
    const std::vector<Bytes> jobs = NewJobs("receipt", 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], receipt);
  }
}

TEST_F(CupsPort, UserServerIsNamedAsLibcupsNamesIt) {
  setenv("KQ_LPT1", "cups:receipt", 1);
  int sale = 0;
  for (const std::string& server :
       {"localhost:" + std::to_string(server_->port()), server_->SocketPath()}) {
    SCOPED_TRACE(server);
    before_ = sink_->Count(0);
    setenv("CUPS_SERVER", server.c_str(), 1);
    const Bytes receipt = Receipt(2, ++sale);
    ASSERT_EQ(KQOpenPort(10, "9600,N,8,1"), 1) << WinErrCode();
    EXPECT_EQ(SendInPieces(10, receipt), static_cast<int>(receipt.size())) << WinErrCode();
    EXPECT_EQ(KQClosePort(10), 1);
    const std::vector<Bytes> jobs = NewJobs("receipt", 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], receipt);
  }
  const TempFolder folder;
  const std::string missing = folder.Missing("cups.sock");
  for (const char* bad : {missing.c_str(), "ho_st:631"}) {
    SCOPED_TRACE(bad);
    setenv("CUPS_SERVER", bad, 1);
    EXPECT_EQ(KQOpenPort(10, "9600,N,8,1"), 0);
    EXPECT_EQ(WinErrCode(), bad[0] == '/' ? ENOENT : EINVAL);
  }
}

// What OCR reads on a printed picture.
std::string ReadText(const std::string& png) {
  std::string text;
  // One OpenMP thread: tesseract's threads spin while they wait for each other, and several
  // OCR runs side by side (the suite runs its tests in parallel) then take 25 times as long.
  FILE* ocr = popen(("OMP_THREAD_LIMIT=1 tesseract '" + png + "' stdout 2>/dev/null").c_str(), "r");
  if (ocr == nullptr) return text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, ocr) != nullptr) text += buffer;
  pclose(ocr);
  return text;
}

TEST_F(CupsPort, ReceiptPrintsOnTheNetworkPrinterBehindTheQueue) {
  KqemuProcess printer("kq71", {"--tcp", "0"}, /*link=*/false);
  const std::string prefix = "kqemu: kq71 on tcp://";
  ASSERT_EQ(printer.first_line().compare(0, prefix.size(), prefix), 0) << printer.Stderr();
  ASSERT_TRUE(
      server_->AddRawQueue("kq71", "socket://" + printer.first_line().substr(prefix.size())));
  const std::string lpt2 = ::testing::TempDir() + "kq_cups_lpt2." + std::to_string(getpid());
  { std::ofstream(lpt2).flush(); }
  setenv("KQ_LPT1", "cups:kq71", 1);
  setenv("KQ_COM2", IppUrl("kq71").c_str(), 1);
  setenv("KQ_LPT2", lpt2.c_str(), 1);
  const char* const sales[] = {"Total 12.50 paid by card", "Change 7.50 thank you"};
  const auto print = [](int port, const char* sale) {
    ASSERT_EQ(KQOpenPort(port, "9600,N,8,1"), 1) << port << " " << WinErrCode();
    EXPECT_EQ(KQ71Prn(port, sale, 1), static_cast<int>(std::strlen(sale)));
    EXPECT_EQ(KQ71FulCut(port), 2);
    EXPECT_EQ(KQClosePort(port), 1);
  };
  print(10, sales[0]);
  EXPECT_TRUE(server_->WaitIdle("kq71"));  // so that the two come in this order
  print(2, sales[1]);
  // The same calls on a file: the bytes the printer must have received.
  print(11, sales[0]);
  print(11, sales[1]);
  unsetenv("KQ_LPT2");
  EXPECT_TRUE(server_->WaitIdle("kq71"));
  std::ifstream in(lpt2, std::ios::binary);
  const Bytes expected(std::istreambuf_iterator<char>(in), {});
  unlink(lpt2.c_str());
  EXPECT_EQ(printer.Received(expected.size()), expected);
  ASSERT_EQ(printer.Control("quit"), "ok");
  EXPECT_EQ(printer.Wait(), 0);
  for (int receipt : {0, 1}) {
    const std::string png = printer.out() + "/receipt-00" + std::to_string(receipt + 1) + ".png";
    ASSERT_TRUE(std::filesystem::exists(png)) << png;
    EXPECT_NE(ReadText(png).find(sales[receipt]), std::string::npos) << ReadText(png);
  }
}

TEST_F(CupsPort, OneWayPortReportsAReadyLineAndNoReplies) {
  setenv("KQ_LPT1", "cups:receipt", 1);
  ASSERT_EQ(KQOpenPort(10, "19200,E,7,2"), 1) << WinErrCode();
  EXPECT_EQ(GetComSta(10), 0x30);  // CTS and DSR: enabled and accepting
  EXPECT_EQ(KQReadByte(10), -1);
  EXPECT_EQ(GetComErr(10, 1), 0);
  EXPECT_EQ(GetComErr(10, 9), 0);
  for (int code = 1; code <= 9; ++code) EXPECT_EQ(SetComSta(10, code), 1) << code;
  EXPECT_NE(KQPurgeComm(10), 0);
  // A status query goes into the job like any bytes, and gets its no-reply result in its wait.
  WaitBaseSet(1);
  EXPECT_EQ(KQSendStr(10, "before\n"), 7);
  const auto start = Clock::now();
  EXPECT_EQ(KQ9Sta(10), -1);
  EXPECT_LT(ElapsedMs(start), 2500);
  EXPECT_EQ(GetComSta(10), 0x30);  // asked while the job's document is open
  EXPECT_EQ(KQSendStr(10, "after\n"), 6);
  EXPECT_EQ(KQClosePort(10), 1);
  const std::vector<Bytes> jobs = NewJobs("receipt", 1);
  ASSERT_EQ(jobs.size(), 1u);
  const std::string text(jobs[0].begin(), jobs[0].end());
  EXPECT_EQ(text,
            "before\n\x1B\x76"
            "after\n");
}

TEST_F(CupsPort, OpenPerCallMakesEachCallItsOwnJob) {
  setenv("KQ_LPT1", "cups:receipt", 1);
  KqOpnCls(1);
  for (const char* line : {"one\n", "two\n", "three\n"}) {
    EXPECT_EQ(KQSendStr(10, line), static_cast<int>(std::string(line).size()));
  }
  KqOpnCls(0);
  const std::vector<Bytes> jobs = NewJobs("receipt", 3);
  ASSERT_EQ(jobs.size(), 3u);
  std::multiset<std::string> got;
  for (const Bytes& j : jobs) got.insert(std::string(j.begin(), j.end()));
  EXPECT_EQ(got, (std::multiset<std::string>{"one\n", "two\n", "three\n"}));
}

TEST_F(CupsPort, FourTillsAtOnceGetEightyWholeReceipts) {
  constexpr int kTills = 4;
  constexpr int kSales = 20;
  // Each till a fresh library in a process of its own.
  ChildTest tills[kTills];
  for (int till = 0; till < kTills; ++till) {
    tills[till] = StartChildTest("CupsTill.PrintsItsSales",
                                 {"KQ_LPT1=cups:receipt", "KQ_TEST_TILL=" + std::to_string(till),
                                  "KQ_TEST_SALES=" + std::to_string(kSales)});
  }
  for (const ChildTest& till : tills) EXPECT_TRUE(ChildTestPassed(till)) << "its output is above";
  const std::vector<Bytes> jobs = NewJobs("receipt", kTills * kSales);
  ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kTills * kSales));
  // Compared as text: the receipts are kept in sets so that their order does not count.
  const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  std::set<std::string> expected;
  for (int till = 0; till < kTills; ++till) {
    for (int sale = 0; sale < kSales; ++sale) expected.insert(text(Receipt(till, sale)));
  }
  std::set<std::string> got;
  for (const Bytes& job : jobs) got.insert(text(job));
  EXPECT_EQ(got.size(), jobs.size()) << "a receipt printed twice";
  EXPECT_TRUE(got == expected) << "receipts missing, cut or interleaved";
}

// One till of the test above, run by it: its sales, each a session sent in pieces.
TEST(CupsTill, PrintsItsSales) {
  const char* till = ChildTestValue("KQ_TEST_TILL");
  const char* sales = ChildTestValue("KQ_TEST_SALES");
  if (till == nullptr || sales == nullptr)
    GTEST_SKIP() << "run by CupsPort.FourTillsAtOnceGetEightyWholeReceipts";
  for (int sale = 0; sale < std::atoi(sales); ++sale) {
    const Bytes receipt = Receipt(std::atoi(till), sale);
    ASSERT_EQ(KQOpenPort(10, "9600,N,8,1"), 1) << WinErrCode();
    EXPECT_EQ(SendInPieces(10, receipt), static_cast<int>(receipt.size()));
    EXPECT_EQ(KQClosePort(10), 1) << WinErrCode();
  }
}

TEST_F(CupsPort, StoppedOrRejectingQueueFailsTheSessionAndPrintsNothingOfIt) {
  const std::string queue = OwnQueue("stopped");
  setenv("KQ_LPT1", ("cups:" + queue).c_str(), 1);
  struct Case {
    const char* stop;
    const char* start;
  };
  for (const Case& c : {Case{"cupsdisable", "cupsenable"}, Case{"cupsreject", "cupsaccept"}}) {
    SCOPED_TRACE(c.stop);
    before_ = sink_->Jobs().size();
    ASSERT_EQ(server_->Command({c.stop, queue}), 0);
    ASSERT_EQ(KQOpenPort(10, "9600,N,8,1"), 1) << "an existing queue opens whatever its state";
    EXPECT_EQ(GetComSta(10), 0);
    EXPECT_EQ(KQSendStr(10, "lost\n"), 0);
    EXPECT_EQ(WinErrCode(), EAGAIN);
    EXPECT_EQ(KQClosePort(10), 0) << "the session's job did not print";
    EXPECT_EQ(WinErrCode(), EAGAIN);

    ASSERT_EQ(server_->Command({c.start, queue}), 0);
    ASSERT_EQ(KQOpenPort(10, "9600,N,8,1"), 1);
    EXPECT_EQ(GetComSta(10), 0x30);
    EXPECT_EQ(KQSendStr(10, "printed\n"), 8);
    EXPECT_EQ(KQClosePort(10), 1);
    const std::vector<Bytes> jobs = NewJobs(queue, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(std::string(jobs[0].begin(), jobs[0].end()), "printed\n");
  }
}

TEST_F(CupsPort, QueueStoppedMidSessionCancelsWhatTheSessionSent) {
  const std::string queue = OwnQueue("midway");
  setenv("KQ_COM2", IppUrl(queue).c_str(), 1);
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  EXPECT_EQ(KQSendStr(2, "first half\n"), 11);
  ASSERT_EQ(server_->Command({"cupsdisable", queue}), 0);
  EXPECT_EQ(GetComSta(2), 0);
  EXPECT_EQ(KQSendStr(2, "second half\n"), 0);
  ASSERT_EQ(server_->Command({"cupsenable", queue}), 0);
  EXPECT_EQ(KQSendStr(2, "third\n"), 0) << "the session stays failed";
  EXPECT_EQ(KQClosePort(2), 0) << "what it sent was cancelled";
  EXPECT_EQ(WinErrCode(), EAGAIN);
  EXPECT_EQ(server_->ActiveJobs(queue), "") << "the job was cancelled, not left in the queue";

  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  EXPECT_EQ(KQSendStr(2, "next sale\n"), 10);
  EXPECT_EQ(KQClosePort(2), 1);
  const std::vector<Bytes> jobs = NewJobs(queue, 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::string(jobs[0].begin(), jobs[0].end()), "next sale\n");
}

TEST_F(CupsPort, JobTheServerRefusesFailsTheSendWithItsError) {
  const std::string queue = OwnQueue("staff_only");
  ASSERT_EQ(server_->Command({"lpadmin", "-p", queue, "-u", "allow:kitchen_staff"}), 0);
  setenv("KQ_LPT1", ("cups:" + queue).c_str(), 1);
  ASSERT_EQ(KQOpenPort(10, "9600,N,8,1"), 1);
  EXPECT_EQ(KQSendStr(10, "refused\n"), 0);
  EXPECT_EQ(WinErrCode(), EACCES);
  EXPECT_EQ(KQClosePort(10), 0);
  EXPECT_EQ(WinErrCode(), EACCES);
  EXPECT_EQ(server_->ActiveJobs(queue), "");
  EXPECT_EQ(sink_->Jobs().size(), before_);
}

TEST_F(CupsPort, OpenFailsWithinTheBoundAndSaysWhy) {
  LoopbackListener silent;  // takes connections into its backlog and never answers
  const std::string unused = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  struct Case {
    const char* what;
    std::string server;
    std::string name;
    int error;
    int min_ms;
  };
  const Case cases[] = {
      {"unknown queue", server_->Address(), "cups:nosuch", ENOENT, 0},
      {"unknown queue by ipp://", server_->Address(), IppUrl("nosuch"), ENOENT, 0},
      {"no server", unused, "cups:receipt", ECONNREFUSED, 0},
      {"no server by ipp://", server_->Address(), "ipp://" + unused + "/printers/receipt",
       ECONNREFUSED, 0},
      {"silent server", "127.0.0.1:" + std::to_string(silent.port()), "cups:receipt", ETIMEDOUT,
       2900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("CUPS_SERVER", c.server.c_str(), 1);
    setenv("KQ_LPT1", c.name.c_str(), 1);
    const auto start = Clock::now();
    EXPECT_EQ(KQOpenPort(10, "9600,N,8,1"), 0);
    const int elapsed = ElapsedMs(start);
    EXPECT_EQ(WinErrCode(), c.error);
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LT(elapsed, 3500);
  }
}

TEST_F(CupsPort, KqSaysWhyAQueueDoesNotOpen) {
  const std::string server = "CUPS_SERVER=" + server_->Address();
  const std::string nobody = "CUPS_SERVER=127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  struct Case {
    std::string env;
    std::string map;
    std::string message;
  };
  const Case cases[] = {
      {server, "LPT1=cups:nosuch",
       "kq: cannot open LPT1 (cups:nosuch): No such file or directory\n"
       "kq: the print server has no such queue ('lpstat -p' lists its queues)\n"},
      {nobody, "LPT1=cups:receipt",
       "kq: cannot open LPT1 (cups:receipt): Connection refused\n"
       "kq: no print server answers there (cups: asks CUPS_SERVER or the local server)\n"},
      {server, "COM2=ipp://" + server_->Address() + "/printers/",
       "kq: cannot open COM2 (ipp://" + server_->Address() + "/printers/): Invalid argument\n"},
      {server, "COM2=ipp://" + server_->Address() + "/printers/nosuch",
       "kq: cannot open COM2 (ipp://" + server_->Address() +
           "/printers/nosuch): No such file or directory\n"
           "kq: the print server has no such queue ('lpstat -p' lists its queues)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    const KqRun run = RunKq({"--map", c.map, "call", "KQSendStr", "10", "x"}, {c.env});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
  }
  const KqRun printed =
      RunKq({"--map", "LPT1=cups:receipt", "call", "KQSendStr", "10", "from kq\n"}, {server});
  EXPECT_EQ(printed.status, 0) << printed.err;
  const std::vector<Bytes> jobs = NewJobs("receipt", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::string(jobs[0].begin(), jobs[0].end()), "from kq\n");
}

// A queue that is stopped or refuses jobs opens but takes nothing: kq prints the call's result
// and says on stderr what keeps the queue from printing and how to look at and clear it.
TEST_F(CupsPort, KqSaysWhyAQueueTakesNothing) {
  const std::string queue = OwnQueue("held");
  const std::string server = "CUPS_SERVER=" + server_->Address();
  struct Case {
    const char* stop;
    const char* start;
    const char* reason;
  };
  // An ipp:// queue's reasons come from the server in its address, whatever CUPS_SERVER says.
  const std::string elsewhere = "CUPS_SERVER=127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const std::string ipp = "ipp://" + server_->Address() + "/printers/" + queue;
  for (const Case& c : {Case{"cupsdisable", "cupsenable", "paper jam at the front till"},
                        Case{"cupsreject", "cupsaccept", "closed for the night"}}) {
    for (const auto& [device, env] : {std::pair{"cups:" + queue, server}, {ipp, elsewhere}}) {
      SCOPED_TRACE(std::string(c.stop) + " " + device);
      ASSERT_EQ(server_->Command({c.stop, "-r", c.reason, queue}), 0);
      const KqRun run =
          RunKq({"--map", "LPT1=" + device, "call", "KQSendStr", "10", "lost\n"}, {env});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "0\n");
      EXPECT_EQ(run.err, "kq: LPT1 (" + device + "): the queue " + queue +
                             " is stopped or does not accept jobs\n"
                             "kq: the print server says: " +
                             c.reason + "\nkq: 'cupsenable " + queue + "' and 'cupsaccept " +
                             queue + "' take it back into service\n");
      ASSERT_EQ(server_->Command({c.start, queue}), 0);
    }
  }
}

// Where libcups cannot be loaded (here an empty libcups.so.2 found first on LD_LIBRARY_PATH),
// the module still loads, the print queues fail to open with a word, and every other port
// works.
TEST(CupsPortWithoutLibcups, ModuleLoadsQueuesFailAndOtherPortsWork) {
  const TempFolder dir;
  { std::ofstream(dir.path() + "/libcups.so.2"); }
  const std::string hide = "LD_LIBRARY_PATH=" + dir.path();

  const KqRun queue = RunKq({"--map", "LPT1=cups:receipt", "call", "KQSendStr", "10", "x"},
                            {hide, "CUPS_SERVER=127.0.0.1:1"});
  EXPECT_EQ(queue.status, 1);
  EXPECT_EQ(queue.err,
            "kq: cannot open LPT1 (cups:receipt): Can not access a needed shared library\n"
            "kq: print queues need libcups (libcups.so.2), which is not installed here\n");

  LoopbackListener listener;
  const std::string file = dir.path() + "/lpt2.out";
  { std::ofstream(file).flush(); }
  const std::string script = dir.path() + "/sale.kq";
  { std::ofstream(script) << "KQSendStr 1 pty\nKQ9Sta 1\nKQSendStr 2 tcp\nKQSendStr 11 file\n"; }
  KqemuProcess printer("kq9", {"--fault", "paper-low"});
  ASSERT_FALSE(printer.first_line().empty()) << printer.Stderr();
  const KqRun others = RunKq({"--map", "COM1=" + printer.link(), "--map", "COM2=" + listener.Url(),
                              "--map", "LPT2=" + file, "run", script},
                             {hide});
  EXPECT_EQ(others.status, 0) << others.err;
  EXPECT_NE(others.out.find("KQ9Sta: 1\n"), std::string::npos) << others.out;  // paper low
  const Bytes pty = printer.Received(5);
  EXPECT_EQ(std::string(pty.begin(), pty.end()), "pty\x1B\x76");
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(ReadFor(peer, 3, 2000), (Bytes{'t', 'c', 'p'}));
  close(peer);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file");
}

}  // namespace
}  // namespace kq::test
