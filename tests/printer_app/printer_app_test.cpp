// kq-printer-app end to end: a private instance on a loopback port, kqemu printers behind it,
// ipptool with the standard IPP test files; pictures, text, the cut and the drawer as printed,
// and a driverless CUPS queue in front of it.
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

constexpr const char* kIpptoolFiles = "/usr/share/cups/ipptool/";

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

}  // namespace
