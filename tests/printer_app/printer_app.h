// A private kq-printer-app for a test: its spool, state, log and domain socket in the test's
// temporary folder, listening on a loopback port, with one printer on COM2 and a kqemu printer
// behind COM2 (tcp://), and the IPP tools run against it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kqemu_process.h"

namespace kqapp_test {

// A picture in black and white, one bool a dot (true is ink).
struct Dots {
  int width = 0, height = 0;
  std::vector<bool> ink;
  bool At(int x, int y) const { return ink[static_cast<std::size_t>(y) * width + x]; }
  long Count() const;
};

// Reads a PNG (or any picture ImageMagick reads) and thresholds it at half grey.
Dots ReadPicture(const std::string& path);
// Writes a grey picture as an 8-bit PNG; with `clear_paper` its white is transparent.
bool WritePng(const std::string& path, const Dots& dots, bool clear_paper = false);
// Writes a PWG raster file (sgray_8, 203 dpi) of `pages` pages of the picture.
bool WritePwgRaster(const std::string& path, const Dots& dots, int pages = 1);
// Writes a one-page PDF of the given size in millimetres with the picture in its middle as a
// one-bit image at 203 dpi, so that a 203 dpi printer prints it dot for dot.
bool WritePdf(const std::string& path, const Dots& dots, double width_mm, double height_mm);
// The share of `sent`'s ink dots that `printed` has too, the pictures aligned at their first
// inked row and column, a dot counting as matched when the printed picture has ink within one dot
// of it (`reach` dots; 0: the very dot).
double InkMatched(const Dots& sent, const Dots& printed, int reach = 1);

// Runs a program; its exit status, its standard output (and error) in `*output`.
int Run(const std::vector<std::string>& argv, std::string* output,
        const std::map<std::string, std::string>& env = {});

// Squares, a disc of stripes and a border: shapes whose every dot matters.
Dots TestPicture(int width, int height);

// The text tesseract reads on a receipt's PNG.
std::string Ocr(const std::string& png);

class App {
 public:
  // kqemu `device` on tcp:// (or the device at `device` when it is a tcp:// address: no
  // emulator then), the app on a free loopback port with a printer of `driver`,
  // asking for its status every `poll_seconds`; its device URI names the family `uri_family`
  // (the driver's when empty).
  App(const std::string& device, const std::string& driver,
      const std::vector<std::string>& emulator_options = {}, int poll_seconds = 1,
      const std::string& uri_family = "");
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  bool ok() const { return ok_; }
  // Stops the server and starts it again on the same spool, state and port.
  bool Restart();
  std::string Log() const;
  kq::test::KqemuProcess& emulator() { return *emulator_; }
  const std::string& dir() const { return dir_.path(); }
  int port() const { return port_; }
  std::string PrinterUri() const;
  // kq-drawerd's log, once StartDrawer ran.
  std::string DrawerLog() const;

  // ipptool -t against the printer, with `args` before the test file; its exit status.
  int Ipptool(const std::vector<std::string>& args, const std::string& test_file,
              std::string* output = nullptr) const;
  // One printer attribute's value as ipptool shows it ("" when absent).
  std::string PrinterAttribute(const std::string& name) const;
  // Sends a Print-Job of `file` with extra job attributes (lines of an ipptool file) and returns
  // its job id, 0 when refused.
  int PrintJob(const std::string& file, const std::string& format,
               const std::string& job_attributes = "") const;
  std::string JobState(int job_id) const;
  // The job's job-state-reasons as ipptool shows them.
  std::string JobReasons(int job_id) const;
  bool CancelJob(int job_id) const;
  // Waits until the job reaches `state` (completed, aborted, ...); false after timeout_ms.
  bool WaitJobState(int job_id, const std::string& state, int timeout_ms = 20000) const;
  // Waits until the printer attribute's value contains `text`.
  bool WaitAttribute(const std::string& name, const std::string& text,
                     int timeout_ms = 15000) const;
  // The receipts the emulator has cut so far, in order.
  std::vector<std::string> Receipts() const;
  // Waits for the emulator's nth receipt (from 1); its path, "" after timeout_ms.
  std::string WaitReceipt(std::size_t n, int timeout_ms = 15000) const;

  // Starts kq-drawerd --simulate on the socket the app's KQ_CSHDW0 names; its drawer stays
  // open for a minute once opened.
  bool StartDrawer();

 private:
  kq::test::TempFolder dir_;
  std::unique_ptr<kq::test::KqemuProcess> emulator_;
  pid_t pid_ = -1, drawer_pid_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<std::string> server_;
  std::map<std::string, std::string> server_env_;
  std::map<std::string, std::string> Env() const;
  bool StartServer();
};

// Every byte the emulated printer has read, once it has read all sent, without the status
// requests (which the poll sends at any time).
std::string Received(App& app, const std::vector<std::string>& status_requests);

}  // namespace kqapp_test
