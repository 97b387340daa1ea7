// One file past 400 lines: every case runs on the one scripted spooler defined here.
// Print queues through KQ.dll's Win32 backend with a scripted spooler in the place of winspool's:
// the jobs a session makes, and the queue states and refusals that wine's spooler never reports
// (paused, offline, in error, access denied, a job refused).
#include <windows.h>
// clang-format off
#include <winspool.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/win32/print_queue.h"

namespace {

constexpr int kPathPort = 13;
constexpr int kLpt1 = 10;
constexpr int kReadyLines = 0x30;

struct Job {
  std::string document, datatype, bytes;
  bool ended = false, aborted = false;
};

// The spooler calls, for the one that never comes back until the test lets it.
enum class Call { kNone, kOpen, kClose, kGetPrinter, kWrite, kEndDoc };

// The spooler's state and what it was asked; reset by each test.
struct Spooler {
  Call hang = Call::kNone;
  std::string queue;  // the queue that exists
  DWORD open_error = ERROR_SUCCESS;
  DWORD status = 0;
  DWORD attributes = 0;
  DWORD get_printer_error = ERROR_SUCCESS;  // set: GetPrinter fails with it
  DWORD start_doc_error = ERROR_SUCCESS;
  bool start_doc_refused = false;  // set: StartDocPrinter fails, with start_doc_error
  DWORD write_limit = 0;           // set: a write takes no more bytes than this
  DWORD end_doc_error = ERROR_SUCCESS;
  std::string open_datatype;
  std::vector<Job> jobs;
  int open_handles = 0;
  int closes = 0;
  bool in_job = false;
};
Spooler g_spooler;
HANDLE const kPrinter = reinterpret_cast<HANDLE>(0x5150);
HANDLE g_release = nullptr;  // set: the hanging call comes back
LONG g_in_calls = 0;

// Counts the calls under way, and holds the one the script hangs until the test lets it go.
class InCall {
 public:
  explicit InCall(Call call) {
    InterlockedIncrement(&g_in_calls);
    if (call == g_spooler.hang) WaitForSingleObject(g_release, INFINITE);
  }
  ~InCall() { InterlockedDecrement(&g_in_calls); }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;
};

BOOL WINAPI ScriptedOpen(LPSTR name, LPHANDLE printer, LPPRINTER_DEFAULTSA defaults) {
  InCall in(Call::kOpen);
  if (g_spooler.open_error != ERROR_SUCCESS || g_spooler.queue != name) {
    SetLastError(g_spooler.open_error != ERROR_SUCCESS ? g_spooler.open_error
                                                       : ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  g_spooler.open_datatype = defaults != nullptr && defaults->pDatatype ? defaults->pDatatype : "";
  ++g_spooler.open_handles;
  *printer = kPrinter;
  return TRUE;
}

BOOL WINAPI ScriptedClose(HANDLE) {
  InCall in(Call::kClose);
  --g_spooler.open_handles;
  ++g_spooler.closes;
  return TRUE;
}

BOOL WINAPI ScriptedGetPrinter(HANDLE, DWORD level, LPBYTE info, DWORD size, LPDWORD needed) {
  InCall in(Call::kGetPrinter);
  *needed = sizeof(PRINTER_INFO_2A);
  if (g_spooler.get_printer_error != ERROR_SUCCESS) {
    SetLastError(g_spooler.get_printer_error);
    return FALSE;
  }
  if (level != 2 || size < sizeof(PRINTER_INFO_2A)) {
    SetLastError(level != 2 ? ERROR_INVALID_LEVEL : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  PRINTER_INFO_2A printer{};
  printer.Status = g_spooler.status;
  printer.Attributes = g_spooler.attributes;
  std::memcpy(info, &printer, sizeof printer);
  return TRUE;
}

DWORD WINAPI ScriptedStartDoc(HANDLE, DWORD level, LPBYTE doc_info) {
  if (g_spooler.start_doc_refused || g_spooler.start_doc_error != ERROR_SUCCESS || level != 1) {
    SetLastError(g_spooler.start_doc_error);
    return 0;
  }
  const auto* doc = reinterpret_cast<DOC_INFO_1A*>(doc_info);
  Job job;
  job.document = doc->pDocName;
  job.datatype = doc->pDatatype != nullptr ? doc->pDatatype : "";
  g_spooler.jobs.push_back(job);
  g_spooler.in_job = true;
  return static_cast<DWORD>(g_spooler.jobs.size());
}

BOOL WINAPI ScriptedWrite(HANDLE, LPVOID data, DWORD count, LPDWORD written) {
  InCall in(Call::kWrite);
  if (!g_spooler.in_job) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return FALSE;
  }
  if (g_spooler.write_limit != 0 && count > g_spooler.write_limit) count = g_spooler.write_limit;
  g_spooler.jobs.back().bytes.append(static_cast<const char*>(data), count);
  *written = count;
  return TRUE;
}

BOOL WINAPI ScriptedEndDoc(HANDLE) {
  InCall in(Call::kEndDoc);
  if (!g_spooler.in_job) return FALSE;
  if (g_spooler.end_doc_error != ERROR_SUCCESS) {
    SetLastError(g_spooler.end_doc_error);
    return FALSE;
  }
  g_spooler.jobs.back().ended = true;
  g_spooler.in_job = false;
  return TRUE;
}

BOOL WINAPI ScriptedAbort(HANDLE) {
  if (!g_spooler.in_job) return FALSE;
  g_spooler.jobs.back().aborted = true;
  g_spooler.in_job = false;
  return TRUE;
}

constexpr kq::platform::win32::SpoolerCalls kScripted{
    ScriptedOpen,  ScriptedClose,  ScriptedGetPrinter, ScriptedStartDoc,
    ScriptedWrite, ScriptedEndDoc, ScriptedAbort};

class PrintQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_release == nullptr) g_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(g_release);
    g_spooler = Spooler{};
    g_spooler.queue = "Receipt";
    kq::platform::win32::SetSpoolerForTesting(&kScripted);
    kq::ResetLibraryState();
  }
  void TearDown() override {
    // A call the script held comes back now; the test ends once every call is over.
    SetEvent(g_release);
    // An open that came back late closes what it opened.
    const bool late_close = g_spooler.hang == Call::kOpen;
    for (int i = 0; i < 5000 && (InterlockedCompareExchange(&g_in_calls, 0, 0) != 0 ||
                                 (late_close && g_spooler.closes == 0));
         ++i)
      Sleep(1);
    if (g_spooler.hang != Call::kNone) return;  // the port left its handle to the held call
    KQClosePort13();
    KQClosePort(kLpt1);
    SetEnvironmentVariableA("KQ_LPT1", nullptr);
    kq::platform::win32::SetSpoolerForTesting(nullptr);
    kq::ResetLibraryState();
    EXPECT_EQ(g_spooler.open_handles, 0);
  }
};

TEST_F(PrintQueue, EachSessionIsOneRawJobMadeAtItsFirstByte) {
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  EXPECT_EQ(g_spooler.open_datatype, "RAW");
  EXPECT_EQ(GetComSta(kPathPort), kReadyLines);
  EXPECT_TRUE(g_spooler.jobs.empty());  // no byte yet, no job
  EXPECT_EQ(KQSendStr(kPathPort, "STORE 42\n"), 9);
  const unsigned char binary[] = {0x1B, 0x40, 0x00, 0xFF, 0x0A};
  EXPECT_EQ(KQSendPort(kPathPort, binary, 5), 5);
  EXPECT_EQ(KQ71FulCut(kPathPort), 2);
  ASSERT_EQ(g_spooler.jobs.size(), 1u);
  EXPECT_FALSE(g_spooler.jobs[0].ended);  // printed when the port closes
  EXPECT_EQ(KQClosePort13(), 1);
  EXPECT_EQ(g_spooler.jobs[0].datatype, "RAW");
  EXPECT_EQ(g_spooler.jobs[0].bytes, std::string("STORE 42\n\x1B\x40\x00\xFF\x0A\x1B\x69", 16));
  EXPECT_TRUE(g_spooler.jobs[0].ended);

  // A session that sends nothing makes no job; the next one that sends makes its own.
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  EXPECT_EQ(KQSendStr(kPathPort, ""), 0);
  EXPECT_EQ(KQClosePort13(), 1);
  EXPECT_EQ(g_spooler.jobs.size(), 1u);
  SetEnvironmentVariableA("KQ_LPT1", "printer:Receipt");
  ASSERT_EQ(KQOpenPort(kLpt1, ""), 1);
  EXPECT_EQ(KQSendStr(kLpt1, "LPT1"), 4);
  EXPECT_EQ(KQClosePort(kLpt1), 1);
  ASSERT_EQ(g_spooler.jobs.size(), 2u);
  EXPECT_EQ(g_spooler.jobs[1].bytes, "LPT1");
  EXPECT_TRUE(g_spooler.jobs[1].ended);
}

// A spooler that takes part of each write (WritePrinter reports fewer bytes than it was given)
// gets the rest in the same job, in order.
TEST_F(PrintQueue, ASpoolerThatTakesPartOfEachWriteGetsTheWholeReceipt) {
  g_spooler.write_limit = 3;
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  EXPECT_EQ(KQSendStr(kPathPort, "TOTAL 12.50\n"), 12);
  EXPECT_EQ(KQClosePort13(), 1);
  ASSERT_EQ(g_spooler.jobs.size(), 1u);
  EXPECT_EQ(g_spooler.jobs[0].bytes, "TOTAL 12.50\n");
  EXPECT_TRUE(g_spooler.jobs[0].ended);
}

// The line functions have no meaning on a queue: each succeeds and puts nothing into the job. A
// purge succeeds too, and what was sent before it stays in the job.
TEST_F(PrintQueue, LineFunctionsAndPurgesSucceedAndSendNothing) {
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  for (int code = 1; code <= 9; ++code) EXPECT_EQ(SetComSta(kPathPort, code), 1) << code;
  EXPECT_TRUE(g_spooler.jobs.empty());
  EXPECT_EQ(KQSendStr(kPathPort, "KEPT"), 4);
  EXPECT_EQ(KQPurgeComm(kPathPort), 1);
  EXPECT_EQ(KQClosePort13(), 1);
  ASSERT_EQ(g_spooler.jobs.size(), 1u);
  EXPECT_EQ(g_spooler.jobs[0].bytes, "KEPT");
}

// A job the spooler cannot finish (EndDocPrinter fails) fails the close with the spooler's reason,
// and the job is cancelled rather than left half made.
TEST_F(PrintQueue, AJobTheSpoolerCannotFinishFailsTheClose) {
  g_spooler.end_doc_error = ERROR_DISK_FULL;
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  EXPECT_EQ(KQSendStr(kPathPort, "LAST"), 4);
  EXPECT_EQ(KQClosePort13(), 0);
  EXPECT_EQ(static_cast<DWORD>(WinErrCode()), static_cast<DWORD>(ERROR_DISK_FULL));
  ASSERT_EQ(g_spooler.jobs.size(), 1u);
  EXPECT_TRUE(g_spooler.jobs[0].aborted);
  EXPECT_FALSE(g_spooler.jobs[0].ended);
}

TEST_F(PrintQueue, NothingComesBackAndStatusQueriesGetNoReply) {
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  EXPECT_EQ(KQReadByte(kPathPort), -1);
  EXPECT_EQ(GetComErr(kPathPort, 9), 0);
  EXPECT_EQ(KQ9Sta(kPathPort), -1);
  EXPECT_EQ(KQClosePort13(), 1);
  ASSERT_EQ(g_spooler.jobs.size(), 1u);
  EXPECT_EQ(g_spooler.jobs[0].bytes, "\x1B\x76");  // the query went into the job
}

// A queue that cannot print: GetComSta reads 0, and the session's sends return 0 with the reason,
// first and later ones alike, and make no job.
TEST_F(PrintQueue, QueuesThatCannotPrintRefuseTheSession) {
  struct Case {
    const char* what;
    DWORD status, attributes, get_printer_error, reason;
  };
  for (const Case& c :
       {Case{"paused", PRINTER_STATUS_PAUSED, 0, 0, ERROR_SHARING_PAUSED},
        Case{"being deleted", PRINTER_STATUS_PENDING_DELETION, 0, 0, ERROR_SHARING_PAUSED},
        Case{"offline", PRINTER_STATUS_OFFLINE, 0, 0, ERROR_NOT_READY},
        Case{"its server unknown", PRINTER_STATUS_SERVER_UNKNOWN, 0, 0, ERROR_NOT_READY},
        Case{"set to work offline", 0, PRINTER_ATTRIBUTE_WORK_OFFLINE, 0, ERROR_NOT_READY},
        Case{"its state unreadable", 0, 0, ERROR_ACCESS_DENIED, ERROR_NOT_READY},
        Case{"in error", PRINTER_STATUS_ERROR, 0, 0, ERROR_GEN_FAILURE},
        Case{"out of paper", PRINTER_STATUS_PAPER_OUT, 0, 0, ERROR_GEN_FAILURE}}) {
    SCOPED_TRACE(c.what);
    g_spooler.status = c.status;
    g_spooler.attributes = c.attributes;
    g_spooler.get_printer_error = c.get_printer_error;
    ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);  // a queue opens whatever its state
    EXPECT_EQ(GetComSta(kPathPort), 0);
    EXPECT_EQ(KQSendStr(kPathPort, "LOST"), 0);
    EXPECT_EQ(static_cast<DWORD>(WinErrCode()), c.reason);
    g_spooler.status = 0;
    g_spooler.attributes = 0;
    g_spooler.get_printer_error = ERROR_SUCCESS;
    EXPECT_EQ(KQSendStr(kPathPort, "LOST"), 0);  // the session stays refused
    EXPECT_EQ(static_cast<DWORD>(WinErrCode()), c.reason);
    EXPECT_EQ(KQClosePort13(), 1);
    EXPECT_TRUE(g_spooler.jobs.empty());
  }
  // The next session prints.
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  EXPECT_EQ(KQSendStr(kPathPort, "OK"), 2);
  EXPECT_EQ(KQClosePort13(), 1);
  ASSERT_EQ(g_spooler.jobs.size(), 1u);
  EXPECT_TRUE(g_spooler.jobs[0].ended);
}

// Found paused by GetComSta during a session, the queue loses the session's job whole.
TEST_F(PrintQueue, AQueuePausedDuringASessionCancelsItsJob) {
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  EXPECT_EQ(KQSendStr(kPathPort, "HALF"), 4);
  g_spooler.status = PRINTER_STATUS_PAUSED;
  EXPECT_EQ(GetComSta(kPathPort), 0);
  EXPECT_EQ(KQSendStr(kPathPort, "REST"), 0);
  EXPECT_EQ(static_cast<DWORD>(WinErrCode()), static_cast<DWORD>(ERROR_SHARING_PAUSED));
  EXPECT_EQ(KQClosePort13(), 1);
  ASSERT_EQ(g_spooler.jobs.size(), 1u);
  EXPECT_TRUE(g_spooler.jobs[0].aborted);
  EXPECT_FALSE(g_spooler.jobs[0].ended);
}

TEST_F(PrintQueue, RefusalsOfTheSpoolerReachTheCaller) {
  // No such queue, an empty name, a queue the user may not print to: the open fails.
  EXPECT_EQ(KQOpenPort13("printer:Kitchen"), 0);
  EXPECT_EQ(WinErrCode(), ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(KQOpenPort13("printer:"), 0);
  EXPECT_EQ(WinErrCode(), ERROR_INVALID_PRINTER_NAME);
  // Nor is an empty name given to a spooler that would open its print server for it.
  g_spooler.queue = "";
  EXPECT_EQ(KQOpenPort13("printer:"), 0);
  EXPECT_EQ(WinErrCode(), ERROR_INVALID_PRINTER_NAME);
  // A name of 260 characters is a queue's; a longer one is refused before the spooler is asked.
  g_spooler.queue = std::string(260, 'Q');
  EXPECT_EQ(KQOpenPort13(("printer:" + g_spooler.queue).c_str()), 1);
  EXPECT_EQ(KQClosePort13(), 1);
  g_spooler.queue = std::string(261, 'Q');
  EXPECT_EQ(KQOpenPort13(("printer:" + g_spooler.queue).c_str()), 0);
  EXPECT_EQ(WinErrCode(), ERROR_INVALID_PRINTER_NAME);
  g_spooler.queue = "Receipt";
  g_spooler.open_error = ERROR_ACCESS_DENIED;
  EXPECT_EQ(KQOpenPort13("printer:Receipt"), 0);
  EXPECT_EQ(WinErrCode(), ERROR_ACCESS_DENIED);
  g_spooler.open_error = ERROR_SUCCESS;

  // A shared queue by its server's name; the spooler refuses the job.
  g_spooler.queue = "\\\\TILLS\\Receipt";
  g_spooler.start_doc_error = ERROR_ACCESS_DENIED;
  ASSERT_EQ(KQOpenPort13("PRINTER:\\\\TILLS\\Receipt"), 1);
  EXPECT_EQ(KQSendStr(kPathPort, "REFUSED"), 0);
  EXPECT_EQ(WinErrCode(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(KQSendStr(kPathPort, "REFUSED"), 0);
  EXPECT_EQ(KQClosePort13(), 1);
  EXPECT_TRUE(g_spooler.jobs.empty());

  // A job refused without a reason is refused as access denied.
  g_spooler.start_doc_error = ERROR_SUCCESS;
  g_spooler.start_doc_refused = true;
  ASSERT_EQ(KQOpenPort13("PRINTER:\\\\TILLS\\Receipt"), 1);
  EXPECT_EQ(KQSendStr(kPathPort, "REFUSED"), 0);
  EXPECT_EQ(WinErrCode(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(KQClosePort13(), 1);
  EXPECT_TRUE(g_spooler.jobs.empty());
}

// A queue found paused before the session's first byte holds nothing against the session: once
// it is resumed, GetComSta reads ready again and the receipt prints.
TEST_F(PrintQueue, AQueueResumedBeforeTheFirstBytePrints) {
  ASSERT_EQ(KQOpenPort13("printer:Receipt"), 1);
  g_spooler.status = PRINTER_STATUS_PAUSED;
  EXPECT_EQ(GetComSta(kPathPort), 0);
  g_spooler.status = 0;
  EXPECT_EQ(GetComSta(kPathPort), kReadyLines);
  EXPECT_EQ(KQSendStr(kPathPort, "LATER"), 5);
  EXPECT_EQ(KQClosePort13(), 1);
  ASSERT_EQ(g_spooler.jobs.size(), 1u);
  EXPECT_EQ(g_spooler.jobs[0].bytes, "LATER");
  EXPECT_TRUE(g_spooler.jobs[0].ended);
}

// A spooler that never answers (a shared queue whose server stopped) ends each call within its
// bound: the open within 3 s, a query, a send or the close within 2 s; the session is lost.
TEST_F(PrintQueue, ASpoolerThatNeverAnswersEndsEachCallWithinItsBound) {
  const auto elapsed = [](ULONGLONG since) { return static_cast<int>(GetTickCount64() - since); };
  struct Case {
    const char* what;
    Call hang;
  };
  for (const Case& c : {Case{"the open", Call::kOpen}, Case{"the queue's state", Call::kGetPrinter},
                        Case{"a send", Call::kWrite}, Case{"the close", Call::kEndDoc}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    g_spooler.hang = c.hang;
    ULONGLONG start = GetTickCount64();
    const int opened = KQOpenPort13("printer:Receipt");
    if (c.hang == Call::kOpen) {
      EXPECT_EQ(opened, 0);
      EXPECT_EQ(WinErrCode(), ERROR_TIMEOUT);
      EXPECT_GE(elapsed(start), 2900);
      EXPECT_LE(elapsed(start), 3600);
      // The open comes back after the caller gave up: it closes the queue it opened.
      SetEvent(g_release);
      for (int i = 0; i < 5000 && g_spooler.closes == 0; ++i) Sleep(1);
      EXPECT_EQ(g_spooler.open_handles, 0);
    } else {
      ASSERT_EQ(opened, 1);
      start = GetTickCount64();
      if (c.hang == Call::kGetPrinter) {
        EXPECT_EQ(GetComSta(kPathPort), 0);
      }
      const int sent = KQSendStr(kPathPort, "HELD");
      EXPECT_EQ(sent, c.hang == Call::kEndDoc ? 4 : 0);
      if (c.hang != Call::kEndDoc) {
        EXPECT_EQ(WinErrCode(), ERROR_TIMEOUT);
        EXPECT_GE(elapsed(start), 1900);
        EXPECT_LE(elapsed(start), 2600);
        start = GetTickCount64();
        EXPECT_EQ(KQSendStr(kPathPort, "HELD"), 0);  // at once: the session is lost
        EXPECT_LE(elapsed(start), 1000);
      }
      start = GetTickCount64();
      EXPECT_EQ(KQClosePort13(), 0);
      EXPECT_EQ(WinErrCode(), ERROR_TIMEOUT);
      EXPECT_LE(elapsed(start), c.hang == Call::kEndDoc ? 2600 : 1000);
      if (c.hang == Call::kEndDoc) {
        EXPECT_GE(elapsed(start), 1900);
      }
    }
    TearDown();
  }
  g_spooler = Spooler{};  // the handles the held calls kept are no leak of the port's
}

}  // namespace
