// kq-printer-app end to end: a private instance on a loopback port, kqemu printers behind it,
// ipptool with the standard IPP test files and with small requests of its own.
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

constexpr const char* kIpptoolFiles = "/usr/share/cups/ipptool/";

// Squares, a disc of stripes and a border: shapes whose every dot matters.
Dots TestPicture(int width, int height) {
  Dots d;
  d.width = width;
  d.height = height;
  d.ink.resize(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int cx = x - width / 2, cy = y - height / 2;
      const bool disc = cx * cx + cy * cy < (width / 4) * (width / 4);
      const bool square = ((x / 48) + (y / 48)) % 2 == 0;
      const bool border = x < 4 || y < 4 || x >= width - 4 || y >= height - 4;
      d.ink[static_cast<std::size_t>(y) * width + x] =
          border || (disc ? ((x + y) / 12) % 2 == 0 : square);
    }
  return d;
}

std::string Ocr(const std::string& png) {
  std::string out;
  // One OpenMP thread, as every OCR run of the tests: tesseract's spinning threads make several
  // runs side by side on a loaded machine take minutes.
  kqapp_test::Run({"env", "OMP_THREAD_LIMIT=1", "tesseract", png, "-", "--psm", "6"}, &out);
  return out;
}

TEST(PrinterApp, AnswersTheStandardAttributeTests) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  const std::string picture = app.dir() + "/picture.png";
  ASSERT_TRUE(kqapp_test::WritePng(picture, TestPicture(200, 100)));
  // Not ipp-2.0.test: its IPP/1.1 job operations (a job aborted and cancelled while the next
  // arrives) meet PAPPL 1.3's race that starts one waiting job on two threads, and the app then
  // falls over in PAPPL's own bookkeeping (docs/printer-app.md); that is no fault of ours to test.
  for (const char* file : {"get-printer-attributes.test"}) {
    std::string out;
    EXPECT_EQ(app.Ipptool({"-f", picture}, std::string(kIpptoolFiles) + file, &out), 0)
        << file << "\n"
        << out;
  }
  EXPECT_EQ(app.PrinterAttribute("printer-make-and-model"), "KQ KQ71") << app.Log();
  EXPECT_EQ(app.PrinterAttribute("kq-drawer"), "unknown");
  EXPECT_NE(app.PrinterAttribute("document-format-supported").find("text/plain"),
            std::string::npos);
}

// A picture sent as PNG and as a PWG raster page prints as that picture. (The KQ9 has no line
// spacing command: its bands print at its text line pitch, so it is left out here.)
TEST(PrinterApp, PrintsPicturesAsSent) {
  struct Case {
    const char* family;
    const char* format;
    int width;  // the printable width of the roll: the picture is printed as it is
    std::vector<std::string> emulator;
    const char* job;  // job attributes
    // Printed at the page's own resolution, so dot for dot. (PAPPL makes the KQ7's 80 mm page
    // 639 dots wide and scales a 640-dot picture to it, and the 58 mm roll's picture too.)
    bool dot_for_dot;
    int height = 400;
    bool clear_paper = false;  // a PNG whose white is transparent
  };
  const Case cases[] = {
      {"kq71", "image/png", 576, {}, "", true},
      {"kq71", "image/pwg-raster", 576, {}, "", true},
      // Transparent parts are paper.
      {"kq71", "image/png", 576, {}, "", true, 400, true},
      {"kq3", "image/png", 576, {}, "", true},
      {"kq7", "image/png", 640, {}, "", false},
      // Taller than one KQ7 bitmap: printed in slices, each under the last.
      {"kq7", "image/png", 640, {}, "", false, 1200},
      {"escpos", "image/png", 576, {}, "", true},
      {"escpos",
       "image/png",
       384,
       {"--width", "384"},
       " ATTR keyword media om_receipt-58_58x297mm",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.format + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    App app(c.family, c.family, c.emulator);
    ASSERT_TRUE(app.ok()) << app.Log();
    const Dots sent = TestPicture(c.width, c.height);
    const std::string file =
        app.dir() + (std::string(c.format) == "image/png" ? "/picture.png" : "/picture.pwg");
    ASSERT_TRUE(std::string(c.format) == "image/png"
                    ? kqapp_test::WritePng(file, sent, c.clear_paper)
                    : kqapp_test::WritePwgRaster(file, sent));
    const int job = app.PrintJob(file, c.format, c.job);
    ASSERT_GT(job, 0) << app.Log();
    ASSERT_TRUE(app.WaitJobState(job, "completed")) << app.JobState(job) << app.Log();
    const std::string receipt = app.WaitReceipt(1);
    ASSERT_FALSE(receipt.empty()) << app.emulator().Stderr();
    const Dots printed = kqapp_test::ReadPicture(receipt);
    EXPECT_GE(kqapp_test::InkMatched(sent, printed), 0.95);
    // Nothing printed that was not sent.
    EXPECT_GE(kqapp_test::InkMatched(printed, sent), 0.95);
    if (c.dot_for_dot) {
      // Each band of the picture in its place, not a row lost or moved.
      EXPECT_EQ(kqapp_test::InkMatched(sent, printed, 0), 1.0);
      EXPECT_EQ(kqapp_test::InkMatched(printed, sent, 0), 1.0);
    }
  }
}

// A picture wider than the roll is scaled to it: its right edge is on the receipt.
TEST(PrinterApp, ScalesAWidePictureToTheRoll) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  const Dots sent = TestPicture(1152, 400);
  const std::string file = app.dir() + "/wide.png";
  ASSERT_TRUE(kqapp_test::WritePng(file, sent));
  const int job = app.PrintJob(file, "image/png");
  ASSERT_TRUE(app.WaitJobState(job, "completed")) << app.Log();
  const Dots printed = kqapp_test::ReadPicture(app.WaitReceipt(1));
  ASSERT_EQ(printed.width, 576);
  long right_edge = 0;
  for (int y = 0; y < printed.height; ++y) right_edge += printed.At(575, y) || printed.At(574, y);
  EXPECT_GT(right_edge, 100);  // the border's right side, about 200 rows tall
  EXPECT_LT(printed.height, 300);
}

TEST(PrinterApp, PrintsTextAsText) {
  for (const char* family : {"kq71", "kq3", "kq9", "kq7", "escpos"}) {
    SCOPED_TRACE(family);
    App app(family, family);
    ASSERT_TRUE(app.ok()) << app.Log();
    const std::string file = app.dir() + "/receipt.txt";
    std::ofstream(file) << "COFFEE        2.50\nCROISSANT     1.80\nTOTAL         4.30\n";
    const int job = app.PrintJob(file, "text/plain");
    ASSERT_TRUE(app.WaitJobState(job, "completed")) << app.Log();
    const std::string receipt = app.WaitReceipt(1);
    ASSERT_FALSE(receipt.empty());
    const std::string text = Ocr(receipt);
    EXPECT_NE(text.find("COFFEE"), std::string::npos) << text;
    EXPECT_NE(text.find("TOTAL"), std::string::npos) << text;
    // As text: three lines of the printer's font, not a page of raster.
    EXPECT_LT(kqapp_test::ReadPicture(receipt).height, 200);
  }
}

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

// Every byte the emulated printer has read, once it has read all sent, without the status
// requests (which the poll sends at any time).
std::string Received(App& app, const std::vector<std::string>& status_requests) {
  EXPECT_EQ(app.emulator().Control("snapshot"), "ok");
  const std::vector<std::uint8_t> raw = app.emulator().Received();
  std::string got(raw.begin(), raw.end());
  for (const std::string& request : status_requests)
    for (std::size_t at; (at = got.find(request)) != std::string::npos;)
      got.erase(at, request.size());
  return got;
}

// Waits until the queue's options (`lpoptions -l`) offer the page size.
bool QueueHasPageSize(const kq::test::CupsServer& cups, const std::string& queue,
                      const std::string& size) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::string options; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    cups.Command({"lpoptions", "-p", queue, "-l"}, &options);
    if (options.find(size) != std::string::npos) return true;
  }
  return false;
}

// CUPS in front of the app, as a shop's print server: a driverless queue made from the app's own
// answers turns a PDF and a text file into raster for it, and both print.
TEST(PrinterApp, PrintsThroughADriverlessCupsQueue) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  kq::test::CupsServer cups;
  ASSERT_TRUE(cups.ok()) << cups.Log();
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(app.port()) + "/ipp/print/r";
  ASSERT_EQ(cups.Command({"lpadmin", "-p", "receipt", "-v", uri, "-m", "everywhere", "-E"}), 0)
      << cups.Log();
  // cupsd makes the queue's PPD from the app's answers after lpadmin returns; until it has, the
  // queue is raw and a PDF would go to the app as it is.
  ASSERT_TRUE(QueueHasPageSize(cups, "receipt", "80x1000mm")) << cups.Log();

  // A picture 560 dots wide on an 80 mm page: inside the roll's printable 576 dots.
  const Dots sent = TestPicture(560, 400);
  const std::string pdf = app.dir() + "/invoice.pdf";
  ASSERT_TRUE(kqapp_test::WritePdf(pdf, sent, 80, 100));
  ASSERT_EQ(cups.Command({"lp", "-d", "receipt", pdf}), 0) << cups.Log();
  ASSERT_TRUE(app.WaitJobState(1, "completed", 60000)) << app.JobState(1) << cups.Log();
  const std::string picture = app.WaitReceipt(1);
  ASSERT_FALSE(picture.empty()) << app.emulator().Stderr();
  const Dots printed = kqapp_test::ReadPicture(picture);
  EXPECT_GE(kqapp_test::InkMatched(sent, printed), 0.95);
  EXPECT_GE(kqapp_test::InkMatched(printed, sent), 0.95);

  const std::string text = app.dir() + "/ticket.txt";
  std::ofstream(text) << "COFFEE        2.50\nTOTAL         4.30\n";
  ASSERT_EQ(cups.Command({"lp", "-d", "receipt", text}), 0) << cups.Log();
  ASSERT_TRUE(app.WaitJobState(2, "completed", 60000)) << app.JobState(2) << cups.Log();
  const std::string ticket = app.WaitReceipt(2);
  ASSERT_FALSE(ticket.empty()) << app.emulator().Stderr();
  const std::string read = Ocr(ticket);
  EXPECT_NE(read.find("COFFEE"), std::string::npos) << read;
  EXPECT_NE(read.find("TOTAL"), std::string::npos) << read;
  EXPECT_TRUE(cups.WaitIdle("receipt")) << cups.ActiveJobs("receipt");
}

// The sub-commands that need no server: the drivers, and the ports as devices (a mapped port,
// a port whose default device exists).
// By default the app answers this machine only: not on its other addresses.
TEST(PrinterApp, ListensOnTheLoopbackAddressByDefault) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::vector<in_addr> others;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) != 127) others.push_back(a);
  }
  freeifaddrs(list);
  if (others.empty()) GTEST_SKIP() << "this machine has no address but the loopback one";
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  for (const in_addr& address : others) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    a.sin_port = htons(static_cast<std::uint16_t>(app.port()));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << inet_ntoa(address) << " answers";
    close(fd);
  }
}

// Server options out of range or not numbers: the server does not start.
TEST(PrinterApp, RefusesBadServerOptions) {
  kq::test::TempFolder dir;
  for (const char* option : {"kq-poll-interval=0", "kq-poll-interval=3601", "kq-poll-interval=5x",
                             "server-port=65536", "server-port="}) {
    SCOPED_TRACE(option);
    std::string out;
    // `timeout` only ends a server that should not have started.
    const int rc = kqapp_test::Run({"timeout", "20", KQ_PRINTER_APP_PATH, "server", "-o",
                                    "spool-directory=" + dir.path() + "/spool", "-o", option},
                                   &out, {{"TMPDIR", dir.path()}});
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(rc, 124) << out;
    EXPECT_NE(out.find(std::string(option).substr(0, std::string(option).find('='))),
              std::string::npos)
        << out;
  }
}

TEST(PrinterApp, ListsDriversAndDevices) {
  std::string out;
  ASSERT_EQ(kqapp_test::Run({KQ_PRINTER_APP_PATH, "drivers"}, &out), 0) << out;
  for (const char* d : {"kq71 ", "kq7 ", "kq3 ", "kq9 ", "escpos "})
    EXPECT_NE(out.find(d), std::string::npos) << out;
  ASSERT_EQ(kqapp_test::Run({KQ_PRINTER_APP_PATH, "devices"}, &out,
                            {{"KQ_COM7", "tcp://127.0.0.1:9"}, {"KQ_LPT4", ""}}),
            0)
      << out;
  EXPECT_NE(out.find("kq://COM7?family=kq71"), std::string::npos) << out;
  EXPECT_EQ(out.find("kq://LPT4"), std::string::npos) << out;
}

// Unmapped ports are found at their default devices, COM2 at /dev/ttyS1 and LPT1 at /dev/lp0:
// in a private mount namespace whose /dev holds only those two, they alone are listed.
TEST(PrinterApp, ListsPortsFoundAtTheirDefaultDevices) {
  std::string out;
  if (kqapp_test::Run({"unshare", "-rm", "true"}, &out) != 0)
    GTEST_SKIP() << "no private mount namespace: " << out;
  const std::string script =
      "mount -t tmpfs kq /dev && : > /dev/ttyS1 && : > /dev/lp0 && exec \"$0\" devices";
  std::map<std::string, std::string> env;
  for (int com = 1; com <= 9; ++com) env["KQ_COM" + std::to_string(com)] = "";
  for (int lpt = 1; lpt <= 4; ++lpt) env["KQ_LPT" + std::to_string(lpt)] = "";
  ASSERT_EQ(kqapp_test::Run({"unshare", "-rm", "sh", "-c", script, KQ_PRINTER_APP_PATH}, &out, env),
            0)
      << out;
  EXPECT_NE(out.find("kq://COM2?family=kq71"), std::string::npos) << out;
  EXPECT_NE(out.find("kq://LPT1?family=kq71"), std::string::npos) << out;
  for (const char* absent : {"kq://COM1", "kq://COM3", "kq://LPT2"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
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

// Text as the printer's lines: tabs to every 8th column, a line longer than the roll's columns
// wrapped, CR LF as LF, a form feed a cut; the bytes the printer read, its status requests
// left out.
TEST(PrinterApp, LaysOutTextInThePrintersColumns) {
  struct Case {
    const char* family;
    std::vector<std::string> emulator;
    const char* job;
    int columns;
    std::string begin, cut;
    std::vector<std::string> status_requests;
  };
  const Case cases[] = {
      {"kq71", {}, "", 48, "\x1b\x40", "\x1b\x69", {"\x1b\x76"}},
      {"kq3", {}, "", 48, "\x1b\x40", "\x1b\x69", {}},
      {"kq9", {}, "", 48, "\x1b\x40", "\x0c", {"\x1b\x76"}},
      {"escpos",
       {"--width", "384"},
       " ATTR keyword media om_receipt-58_58x297mm",
       32,
       "\x1b\x40",
       std::string("\x1d\x56\x42\x00", 4),
       {"\x10\x04\x01", "\x10\x04\x02", "\x10\x04\x04"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    App app(c.family, c.family, c.emulator);
    ASSERT_TRUE(app.ok()) << app.Log();
    const std::string file = app.dir() + "/layout.txt";
    // A line as long as the roll is wide, one a character longer, one nearly twice as long.
    const std::string full(c.columns, 'x');
    std::ofstream(file) << "A\tB\r\n"
                        << full << "\n"
                        << full << "y\n"
                        << full << std::string(c.columns - 1, 'z') << "\npage1\fpage2\n";
    const int job = app.PrintJob(file, "text/plain", c.job);
    ASSERT_TRUE(app.WaitJobState(job, "completed")) << app.Log();
    const std::string got = Received(app, c.status_requests);
    const std::string expected = c.begin + "A       B\n" + full + "\n" + full + "\ny\n" + full +
                                 "\n" + std::string(c.columns - 1, 'z') + "\npage1\n" + c.cut +
                                 "page2\n" + c.cut;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(app.Receipts().size(), 2u);
  }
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

TEST(PrinterApp, OpensTheDrawerWhenTheJobAsks) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.StartDrawer());
  ASSERT_TRUE(app.WaitAttribute("kq-drawer", "closed")) << app.Log();
  const std::string file = app.dir() + "/sale.txt";
  std::ofstream(file) << "SALE\n";
  const int plain = app.PrintJob(file, "text/plain");
  ASSERT_TRUE(app.WaitJobState(plain, "completed"));
  const int asked_not = app.PrintJob(file, "text/plain", " ATTR boolean kq-open-drawer false");
  ASSERT_TRUE(app.WaitJobState(asked_not, "completed"));
  EXPECT_EQ(app.DrawerLog().find("drawer opened"), std::string::npos);
  const int cash = app.PrintJob(file, "text/plain", " ATTR boolean kq-open-drawer true");
  ASSERT_GT(cash, 0) << app.Log();
  ASSERT_TRUE(app.WaitJobState(cash, "completed"));
  EXPECT_NE(app.DrawerLog().find("drawer opened"), std::string::npos) << app.DrawerLog();
  EXPECT_TRUE(app.WaitAttribute("kq-drawer", "open"));
  EXPECT_EQ(app.Receipts().size(), 3u);
}

// kq-cut=page cuts after every page of a raster document and at the end of a text, whose form
// feeds end its pages; kq-cut=job (the default) once at the end.
TEST(PrinterApp, CutsAfterEveryPageWhenTheJobAsks) {
  struct Case {
    const char* format;
    const char* cut;
    std::size_t receipts;
  };
  const Case cases[] = {
      {"image/pwg-raster", "job", 1},
      {"image/pwg-raster", "page", 2},
      {"text/plain", "job", 2},
      {"text/plain", "page", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " kq-cut=" + c.cut);
    App app("kq71", "kq71");
    ASSERT_TRUE(app.ok()) << app.Log();
    std::string file = app.dir() + "/two-pages.txt";
    if (std::string(c.format) == "text/plain") {
      std::ofstream(file) << "PAGE ONE\fPAGE TWO\n";
    } else {
      file = app.dir() + "/two-pages.pwg";
      ASSERT_TRUE(kqapp_test::WritePwgRaster(file, TestPicture(200, 60), 2));
    }
    const int job = app.PrintJob(file, c.format, std::string(" ATTR keyword kq-cut ") + c.cut);
    ASSERT_TRUE(app.WaitJobState(job, "completed")) << app.Log();
    ASSERT_FALSE(app.WaitReceipt(c.receipts).empty());
    // Nothing left on the roll uncut.
    const std::string got = Received(app, {"\x1b\x76"});
    EXPECT_EQ(got.substr(got.size() - 2), "\x1b\x69");
    EXPECT_EQ(app.Receipts().size(), c.receipts);
  }
}

// What a client may send that is not a print job: each refused with its status, the app still
// answering and nothing printed.
std::string Exchange(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  (void)!write(fd, bytes.data(), bytes.size());
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

std::string IppPost(const std::string& body) {
  return "POST /ipp/print/r HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An IPP Print-Job request: version 2.0, operation 2, request id 1, then its attributes.
std::string PrintJobHead(int port) {
  std::string b = {2, 0, 0, 2, 0, 0, 0, 1, 0x01};
  auto attr = [&](char tag, const std::string& name, const std::string& value) {
    b += tag;
    b += static_cast<char>(name.size() >> 8);
    b += static_cast<char>(name.size());
    b += name;
    b += static_cast<char>(value.size() >> 8);
    b += static_cast<char>(value.size());
    b += value;
  };
  attr(0x47, "attributes-charset", "utf-8");
  attr(0x48, "attributes-natural-language", "en");
  attr(0x45, "printer-uri", "ipp://localhost:" + std::to_string(port) + "/ipp/print/r");
  return b;
}

TEST(PrinterApp, RefusesBadInput) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  // A format the printer does not take: PAPPL 1.3 takes the job (its check of the format
  // looks where the drivers' formats are not) and aborts it unprinted.
  const std::string pdf = app.dir() + "/doc.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n%%EOF\n";
  const int pdf_job = app.PrintJob(pdf, "application/pdf");
  EXPECT_TRUE(pdf_job == 0 || app.WaitJobState(pdf_job, "aborted")) << app.JobState(pdf_job);
  // Bytes of no format at all are not passed to the printer as they are.
  const std::string binary = app.dir() + "/doc.bin";
  std::ofstream(binary) << std::string("\x1b\x40\x00\x01\x02\x1b\x69", 7);
  const int binary_job = app.PrintJob(binary, "application/octet-stream");
  EXPECT_TRUE(binary_job == 0 || app.WaitJobState(binary_job, "aborted"))
      << app.JobState(binary_job);
  // A damaged PNG.
  const std::string png = app.dir() + "/damaged.png";
  ASSERT_TRUE(kqapp_test::WritePng(png, TestPicture(64, 64)));
  std::filesystem::resize_file(png, std::filesystem::file_size(png) / 2);
  const int png_job = app.PrintJob(png, "image/png");
  EXPECT_TRUE(png_job == 0 || app.WaitJobState(png_job, "aborted")) << app.JobState(png_job);
  // A PNG wider than the app reads (16384 dots), one black row; ImageMagick's own limit is that
  // width, so Python's zlib writes it.
  const std::string wide = app.dir() + "/wide.png";
  ASSERT_EQ(kqapp_test::Run({"python3", "-c",
                             "import struct,sys,zlib\n"
                             "def chunk(t,d):\n"
                             " return struct.pack('>I',len(d))+t+d+"
                             "struct.pack('>I',zlib.crc32(t+d))\n"
                             "w=16385\n"
                             "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+"
                             "chunk(b'IHDR',struct.pack('>IIBBBBB',w,1,8,0,0,0,0))+"
                             "chunk(b'IDAT',zlib.compress(bytes(w+1)))+chunk(b'IEND',b''))\n",
                             wide},
                            nullptr),
            0);
  const int wide_job = app.PrintJob(wide, "image/png");
  EXPECT_TRUE(wide_job == 0 || app.WaitJobState(wide_job, "aborted")) << app.JobState(wide_job);

  const std::string head = PrintJobHead(app.port());
  struct Case {
    const char* name;
    std::string bytes;
    const char* answer;  // what the reply starts with; "" for a connection closed unanswered
  };
  const Case cases[] = {
      {"a TLS hello (the app speaks plain HTTP)",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ""},
      {"not HTTP", std::string("\x00\x01\x02 hello\r\n\r\n", 13), ""},
      {"HTTP, not IPP", "GET /nothing-here HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404"},
      {"malformed IPP", IppPost(std::string("\x02\x00\x00\x02\x00\x00\x00\x01\x01\xff\xff", 11)),
       "HTTP/1.1 400"},
      {"truncated IPP", IppPost(head.substr(0, head.size() - 7)), "HTTP/1.1 400"},
      {"IPP, no end of attributes",
       "POST /ipp/print/r HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
       "Content-Length: 4000\r\n\r\n" +
           head,
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Exchange(app.port(), c.bytes);
    if (*c.answer == '\0') {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_EQ(reply.rfind(c.answer, 0), 0u) << "[" << reply.substr(0, 300) << "]";
    }
    EXPECT_EQ(app.PrinterAttribute("printer-state"), "idle") << app.Log();
  }
  EXPECT_EQ(app.emulator().Control("snapshot"), "ok");
  EXPECT_TRUE(app.Receipts().empty());
}

}  // namespace
