// kq-printer-app's printers' states: jobs held while a printer cannot print, silent and
// unreachable printers, faults that come during a job, stray bytes, an operator's pause, a restart.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/printer_app/printer_app.h"
#include "tests/printer_app/scripted_printer.h"
#include "tests/support/cups_server.h"

namespace {

using kqapp_test::App;
using kqapp_test::Dots;
using kqapp_test::Ocr;
using kqapp_test::Received;
using kqapp_test::TestPicture;

// A fault switched on at run time stops the printer; a job sent meanwhile waits and prints
// once the fault is cleared.
TEST(PrinterApp, HoldsJobsWhileThePrinterCannotPrint) {
  struct Case {
    const char* family;
    const char* fault;
    const char* reason;
  };
  // Each family's own status query: the KQ71's status byte, the KQ7's status text, the generic
  // printer's real-time requests.
  const Case cases[] = {
      {"kq71", "paper-out", "media-empty"},   {"kq71", "offline", "offline"},
      {"kq71", "cover-open", "cover-open"},   {"kq7", "paper-out", "media-empty"},
      {"kq7", "cover-open", "cover-open"},    {"kq7", "offline", "offline"},
      {"escpos", "paper-out", "media-empty"}, {"escpos", "cover-open", "cover-open"},
      {"escpos", "offline", "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.fault);
    App app(c.family, c.family);
    ASSERT_TRUE(app.ok()) << app.Log();
    ASSERT_EQ(app.emulator().Fault(c.fault, true), "ok");
    ASSERT_TRUE(app.WaitAttribute("printer-state-reasons", c.reason)) << app.Log();
    EXPECT_EQ(app.PrinterAttribute("printer-state"), "stopped");
    // That reason alone: paper out is not also paper low, a cover open not also offline.
    const std::string reasons = app.PrinterAttribute("printer-state-reasons");
    for (const char* other : {"media-empty", "media-low", "cover-open", "offline"}) {
      if (std::string(other) == c.reason) continue;
      EXPECT_EQ(reasons.find(other), std::string::npos) << reasons;
    }
    const std::string file = app.dir() + "/held.txt";
    std::ofstream(file) << "HELD JOB PRINTED\n";
    const int job = app.PrintJob(file, "text/plain");
    ASSERT_GT(job, 0);
    EXPECT_NE(app.JobState(job), "completed");
    ASSERT_EQ(app.emulator().Fault(c.fault, false), "ok");
    ASSERT_TRUE(app.WaitJobState(job, "completed")) << app.JobState(job) << app.Log();
    const std::string receipt = app.WaitReceipt(1);
    ASSERT_FALSE(receipt.empty());
    EXPECT_NE(Ocr(receipt).find("HELD JOB"), std::string::npos);
    EXPECT_EQ(app.PrinterAttribute("printer-state-reasons").find(c.reason), std::string::npos);
  }
}

// A printer that answers no status query is offline until it answers again: the KQ71's status
// byte, the KQ7's status text and the generic printer's requests. (One test a family: each
// unanswered query takes its reply wait.)
class PrinterAppSilent : public ::testing::TestWithParam<const char*> {};

TEST_P(PrinterAppSilent, IsOfflineUntilItAnswers) {
  App app(GetParam(), GetParam());
  ASSERT_TRUE(app.ok()) << app.Log();
  ASSERT_EQ(app.emulator().Fault("silent", true), "ok");
  ASSERT_TRUE(app.WaitAttribute("printer-state-reasons", "offline")) << app.Log();
  EXPECT_EQ(app.PrinterAttribute("printer-state"), "stopped");
  ASSERT_EQ(app.emulator().Fault("silent", false), "ok");
  ASSERT_TRUE(app.WaitAttribute("printer-state", "idle")) << app.Log();
  EXPECT_EQ(app.PrinterAttribute("printer-state-reasons").find("offline"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Families, PrinterAppSilent, ::testing::Values("kq71", "kq7", "escpos"));

// With the poll far apart, the status is still asked for at each job: before it (a fault that
// came since the last poll holds the job) and after it.
TEST(PrinterApp, AsksForTheStatusAtEachJob) {
  App app("kq71", "kq71", {}, 3600);
  ASSERT_TRUE(app.ok()) << app.Log();
  const std::string file = app.dir() + "/job.txt";
  std::ofstream(file) << "STATUS\n";
  ASSERT_EQ(app.emulator().Fault("paper-low", true), "ok");
  const int first = app.PrintJob(file, "text/plain");
  ASSERT_TRUE(app.WaitJobState(first, "completed")) << app.Log();
  EXPECT_TRUE(app.WaitAttribute("printer-state-reasons", "media-low")) << app.Log();

  ASSERT_EQ(app.emulator().Fault("paper-out", true), "ok");
  const int held = app.PrintJob(file, "text/plain");
  ASSERT_GT(held, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (app.JobReasons(held).find("printer-stopped") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(app.JobReasons(held).find("printer-stopped"), std::string::npos) << app.Log();
  EXPECT_NE(app.PrinterAttribute("printer-state-reasons").find("media-empty"), std::string::npos);
  ASSERT_TRUE(app.CancelJob(held));
  EXPECT_TRUE(app.WaitJobState(held, "canceled")) << app.JobState(held);
  ASSERT_EQ(app.emulator().Control("snapshot"), "ok");
  EXPECT_EQ(app.Receipts().size(), 1u);
}

// A fault that came during a job shows as soon as the job has ended, the poll an hour away: the
// printer stops and the next job waits, never started. (The printer runs out of paper once it
// has the first job's text.)
TEST(PrinterApp, ShowsAFaultThatCameDuringAJobOnceItEnds) {
  kqapp_test::ScriptedPrinter::Script script;
  script.paper_out_after = "JOB ONE";
  kqapp_test::ScriptedPrinter printer(script);
  App app(printer.Uri(), "kq71", {}, 3600);
  ASSERT_TRUE(app.ok()) << app.Log();
  const std::string first = app.dir() + "/first.txt", second = app.dir() + "/second.txt";
  std::ofstream(first) << "JOB ONE\n";
  std::ofstream(second) << "JOB TWO\n";
  const int job = app.PrintJob(first, "text/plain");
  ASSERT_TRUE(app.WaitJobState(job, "completed")) << app.JobState(job) << app.Log();
  // No printer attributes asked for in between: their answer may ask the status itself.
  const int next = app.PrintJob(second, "text/plain");
  ASSERT_GT(next, 0);
  ASSERT_TRUE(app.WaitAttribute("printer-state-reasons", "media-empty")) << app.Log();
  EXPECT_EQ(app.PrinterAttribute("printer-state"), "stopped");
  EXPECT_EQ(app.JobState(next), "pending");
  EXPECT_EQ(printer.Received().find("JOB TWO"), std::string::npos);
}

// A stray byte in the generic printer's input (one behind each status answer here, as a late
// or unasked-for byte would be) is not taken for the answer to the next status request: the
// printer is not reported with its cover open, and a job prints.
TEST(PrinterApp, TakesNoStrayByteForAStatusAnswer) {
  kqapp_test::ScriptedPrinter::Script script;
  script.escpos = true;
  script.after_each_answer = "\x16";  // read as the answer to DLE EOT 2: the cover open
  kqapp_test::ScriptedPrinter printer(script);
  App app(printer.Uri(), "escpos", {}, 3600);
  ASSERT_TRUE(app.ok()) << app.Log();
  const std::string file = app.dir() + "/job.txt";
  std::ofstream(file) << "AFTER THE STRAY BYTE\n";
  const int job = app.PrintJob(file, "text/plain");
  ASSERT_GT(job, 0);
  ASSERT_TRUE(app.WaitJobState(job, "completed")) << app.JobState(job) << app.Log();
  EXPECT_NE(printer.Received().find("AFTER THE STRAY BYTE"), std::string::npos);
  EXPECT_EQ(app.PrinterAttribute("printer-state-reasons").find("cover-open"), std::string::npos);
}

// A printer that stops taking a picture part way (its input jammed, nothing more read): the job
// is aborted, not reported printed.
TEST(PrinterApp, AbortsAJobWhosePictureThePrinterStopsTaking) {
  // Jammed at the first band's bit image (ESC *).
  kqapp_test::ScriptedPrinter::Script script;
  script.stop_reading_at = "\x1b*";
  kqapp_test::ScriptedPrinter printer(script);
  App app(printer.Uri(), "kq71", {}, 3600);
  ASSERT_TRUE(app.ok()) << app.Log();
  // More copies of a roll-long picture than the kernel can hold unread (at most the largest
  // socket send buffer it gives, plus the printer's small receive buffer).
  long send_buffer = 0;
  {
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    long least = 0, start = 0;
    wmem >> least >> start >> send_buffer;
  }
  ASSERT_GT(send_buffer, 0);
  constexpr long kPageBytes = 576L * 6000 / 8;  // one bit a dot
  const long copies = send_buffer / kPageBytes + 2;
  const std::string file = app.dir() + "/tall.png";
  ASSERT_TRUE(kqapp_test::WritePng(file, TestPicture(576, 6000)));
  const int job = app.PrintJob(file, "image/png", " ATTR integer copies " + std::to_string(copies));
  ASSERT_GT(job, 0) << app.Log();
  ASSERT_TRUE(app.WaitJobState(job, "aborted"))
      << app.JobState(job) << " after " << printer.Received().size() << " bytes read\n"
      << app.Log();
  EXPECT_NE(app.Log().find("did not take"), std::string::npos) << app.Log();
}

// The printer's driver names the family asked: a KQ7 added with a device URI that says kq71 is
// asked with the KQ7's status query.
TEST(PrinterApp, AsksTheDriversFamilyWhateverTheDeviceUriSays) {
  App app("kq7", "kq7", {}, 1, "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  ASSERT_EQ(app.emulator().Fault("paper-out", true), "ok");
  ASSERT_TRUE(app.WaitAttribute("printer-state-reasons", "media-empty")) << app.Log();
  EXPECT_EQ(app.PrinterAttribute("printer-state-reasons").find("offline"), std::string::npos);
}

// A printer whose port does not open is offline, also one with no status query of its own.
TEST(PrinterApp, ReportsAPrinterWhosePortDoesNotOpenAsOffline) {
  App app("kq3", "kq3");
  ASSERT_TRUE(app.ok()) << app.Log();
  ASSERT_EQ(app.emulator().Control("quit"), "ok");
  ASSERT_EQ(app.emulator().Wait(), 0);
  EXPECT_TRUE(app.WaitAttribute("printer-state-reasons", "offline")) << app.Log();
  EXPECT_EQ(app.PrinterAttribute("printer-state"), "stopped");
}

// A printer an operator paused stays paused when a fault comes and goes.
TEST(PrinterApp, LeavesAnOperatorsPauseAlone) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  const std::string pause = app.dir() + "/pause.test";
  std::ofstream(pause) << "{\n OPERATION Pause-Printer\n GROUP operation-attributes-tag\n"
                          " ATTR charset attributes-charset utf-8\n"
                          " ATTR naturalLanguage attributes-natural-language en\n"
                          " ATTR uri printer-uri $uri\n"
                          " ATTR name requesting-user-name test\n STATUS successful-ok\n}\n";
  std::string out;
  ASSERT_EQ(app.Ipptool({}, pause, &out), 0) << out;
  ASSERT_TRUE(app.WaitAttribute("printer-state", "stopped"));
  ASSERT_EQ(app.emulator().Fault("paper-out", true), "ok");
  ASSERT_TRUE(app.WaitAttribute("printer-state-reasons", "media-empty")) << app.Log();
  ASSERT_EQ(app.emulator().Fault("paper-out", false), "ok");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (app.PrinterAttribute("printer-state-reasons").find("media-empty") != std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(app.PrinterAttribute("printer-state-reasons").find("media-empty"), std::string::npos);
  EXPECT_EQ(app.PrinterAttribute("printer-state"), "stopped");
}

// The printers and their state are kept in the state file beside the spool: after a restart the
// printer is there and prints.
TEST(PrinterApp, KeepsItsPrintersAcrossARestart) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  ASSERT_TRUE(app.Restart()) << app.Log();
  EXPECT_EQ(app.PrinterAttribute("printer-make-and-model"), "KQ KQ71") << app.Log();
  const std::string file = app.dir() + "/after.txt";
  std::ofstream(file) << "AFTER RESTART\n";
  const int job = app.PrintJob(file, "text/plain");
  ASSERT_GT(job, 0) << app.Log();
  EXPECT_TRUE(app.WaitJobState(job, "completed")) << app.Log();
  EXPECT_FALSE(app.WaitReceipt(1).empty());
}

TEST(PrinterApp, ReportsPaperLowWithoutStopping) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok());
  ASSERT_EQ(app.emulator().Fault("paper-low", true), "ok");
  ASSERT_TRUE(app.WaitAttribute("printer-state-reasons", "media-low"));
  EXPECT_NE(app.PrinterAttribute("printer-state"), "stopped");
}

}  // namespace
