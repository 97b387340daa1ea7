// The printer app tests' harness: a private kq-printer-app with a kqemu printer behind it, and the
// pictures the tests print and read back (PNG, PWG raster, PDF). One file past 400 lines: every
// test uses the harness and the pictures together.
#include "tests/printer_app/printer_app.h"

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kqapp_test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port nobody listens on: the kernel's pick for a socket bound to port 0.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// "name (type) = value" lines of ipptool's DISPLAY.
std::string Displayed(const std::string& output, const std::string& name) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line.compare(at, name.size() + 2, name + " (") != 0) continue;
    const std::size_t eq = line.find(" = ");
    if (eq != std::string::npos) return line.substr(eq + 3);
  }
  return "";
}

}  // namespace

long Dots::Count() const { return std::count(ink.begin(), ink.end(), true); }

Dots ReadPicture(const std::string& path) {
  Dots d;
  std::string pgm;
  if (Run({"/usr/bin/convert", path, "-colorspace", "Gray", "-depth", "8", "pgm:-"}, &pgm) != 0)
    return d;
  std::istringstream in(pgm);
  std::string magic;
  int maxval = 0;
  in >> magic >> d.width >> d.height >> maxval;
  in.get();
  d.ink.resize(static_cast<std::size_t>(d.width) * d.height);
  for (std::size_t i = 0; i < d.ink.size(); ++i)
    d.ink[i] = static_cast<unsigned char>(in.get()) < 128;
  return d;
}

bool WritePng(const std::string& path, const Dots& dots, bool clear_paper) {
  const std::string pgm = path + ".pgm";
  {
    std::ofstream out(pgm, std::ios::binary);
    out << "P5\n" << dots.width << " " << dots.height << "\n255\n";
    for (bool b : dots.ink) out.put(b ? '\0' : '\xFF');
  }
  std::string ignored;
  // 8-bit grey, as most programs write a picture (with an alpha channel, color type 4).
  std::vector<std::string> argv = {"/usr/bin/convert", pgm};
  if (clear_paper) argv.insert(argv.end(), {"-transparent", "white"});
  argv.insert(argv.end(), {"-define", "png:bit-depth=8", "-define",
                           clear_paper ? "png:color-type=4" : "png:color-type=0", path});
  const int rc = Run(argv, &ignored);
  std::remove(pgm.c_str());
  return rc == 0;
}

bool WritePwgRaster(const std::string& path, const Dots& dots, int pages) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t h;
  pwg_media_t* media = pwgMediaForPWG("om_receipt-80_80x297mm");
  cupsRasterInitPWGHeader(&h, media, "sgray_8", 203, 203, "one-sided", nullptr);
  // The whole roll's width, as a client renders the page, the picture inside the margins.
  const int left = (static_cast<int>(h.cupsWidth) - dots.width) / 2;
  h.cupsHeight = static_cast<unsigned>(dots.height);
  bool ok = left >= 0;
  std::vector<unsigned char> line(h.cupsBytesPerLine, 255);
  for (int page = 0; ok && page < pages; ++page) {
    ok = cupsRasterWriteHeader2(r, &h) != 0;
    for (int y = 0; ok && y < dots.height; ++y) {
      for (int x = 0; x < dots.width; ++x)
        line[static_cast<std::size_t>(left + x)] = dots.At(x, y) ? 0 : 255;
      ok = cupsRasterWritePixels(r, line.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine;
    }
  }
  cupsRasterClose(r);
  close(fd);
  return ok;
}

bool WritePdf(const std::string& path, const Dots& dots, double width_mm, double height_mm) {
  const double points = 72.0 / 203;  // a dot in PDF units
  const double page_w = width_mm * 72 / 25.4, page_h = height_mm * 72 / 25.4;
  const double w = dots.width * points, h = dots.height * points;
  // Rows of bits, white 1 as DeviceGray has it, each row to a whole byte.
  const int stride = (dots.width + 7) / 8;
  std::string image(static_cast<std::size_t>(stride) * dots.height, '\xFF');
  for (int y = 0; y < dots.height; ++y)
    for (int x = 0; x < dots.width; ++x)
      if (dots.At(x, y)) image[static_cast<std::size_t>(y) * stride + x / 8] &= ~(0x80 >> (x % 8));
  char content[160];
  std::snprintf(content, sizeof content, "q %.3f 0 0 %.3f %.3f %.3f cm /Im0 Do Q\n", w, h,
                (page_w - w) / 2, (page_h - h) / 2);
  char page[200];
  std::snprintf(page, sizeof page,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] /Contents 4 0 R "
                "/Resources << /XObject << /Im0 5 0 R >> >> >>",
                page_w, page_h);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      page,
      "<< /Length " + std::to_string(std::strlen(content)) + " >>\nstream\n" + content +
          "endstream",
      "<< /Type /XObject /Subtype /Image /Width " + std::to_string(dots.width) + " /Height " +
          std::to_string(dots.height) + " /ColorSpace /DeviceGray /BitsPerComponent 1 /Length " +
          std::to_string(image.size()) + " >>\nstream\n" + image + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::ofstream out(path, std::ios::binary);
  out << pdf;
  return static_cast<bool>(out);
}

double InkMatched(const Dots& sent, const Dots& printed, int reach) {
  auto first_row = [](const Dots& d) {
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x)
        if (d.At(x, y)) return y;
    return -1;
  };
  auto first_column = [](const Dots& d) {
    for (int x = 0; x < d.width; ++x)
      for (int y = 0; y < d.height; ++y)
        if (d.At(x, y)) return x;
    return -1;
  };
  const int a = first_row(sent), b = first_row(printed);
  const int shift = first_column(printed) - first_column(sent);
  if (a < 0 || b < 0) return 0;
  long matched = 0, total = 0;
  for (int y = 0; y < sent.height; ++y) {
    for (int x = 0; x < sent.width; ++x) {
      if (!sent.At(x, y)) continue;
      ++total;
      const int py = y - a + b;
      bool hit = false;
      for (int dy = -reach; dy <= reach && !hit; ++dy)
        for (int dx = -reach; dx <= reach && !hit; ++dx) {
          const int qx = x + shift + dx, qy = py + dy;
          hit =
              qx >= 0 && qy >= 0 && qx < printed.width && qy < printed.height && printed.At(qx, qy);
        }
      matched += hit;
    }
  }
  return total ? static_cast<double>(matched) / total : 0;
}

int Run(const std::vector<std::string>& argv, std::string* output,
        const std::map<std::string, std::string>& env) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

App::App(const std::string& device, const std::string& driver,
         const std::vector<std::string>& emulator_options, int poll_seconds,
         const std::string& uri_family) {
  std::string uri = device;
  if (device.rfind("tcp://", 0) != 0) {
    std::vector<std::string> options = {"--tcp", "0"};
    options.insert(options.end(), emulator_options.begin(), emulator_options.end());
    emulator_ = std::make_unique<kq::test::KqemuProcess>(device, options, false);
    const std::string& line = emulator_->first_line();
    const std::size_t at = line.find("tcp://");
    if (at == std::string::npos) return;
    uri = line.substr(at);
  }
  port_ = FreePort();
  server_ = {KQ_PRINTER_APP_PATH,
             "server",
             "-o",
             "spool-directory=" + dir() + "/spool",
             "-o",
             "server-port=" + std::to_string(port_),
             "-o",
             "kq-poll-interval=" + std::to_string(poll_seconds),
             "-o",
             "log-level=info",
             "-o",
             "log-file=" + dir() + "/app.log"};
  server_env_ = Env();
  server_env_["KQ_COM2"] = uri;
  if (!StartServer()) return;
  // Created over IPP on the app's own port: the sub-commands' socket is one per user, shared
  // by every instance that user runs.
  const std::string create = dir() + "/create.test";
  std::ofstream(create) << "{\n OPERATION Create-Printer\n GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n"
                           " ATTR naturalLanguage attributes-natural-language en\n"
                           " ATTR uri system-uri $uri\n"
                           " ATTR keyword printer-service-type print\n"
                           " ATTR keyword smi55357-driver "
                        << driver << "\n ATTR uri smi55357-device-uri kq://COM2?family="
                        << (uri_family.empty() ? driver : uri_family)
                        << "\n GROUP printer-attributes-tag\n ATTR name printer-name r\n"
                           " STATUS successful-ok\n}\n";
  std::string out;
  ok_ = Run({"ipptool", "-t", "ipp://localhost:" + std::to_string(port_) + "/ipp/system", create},
            &out) == 0;
  if (!ok_) std::fprintf(stderr, "%s\n", out.c_str());
}

bool App::StartServer() {
  pid_ = Spawn(server_, server_env_, dir() + "/app.out");
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (!Accepts(port_)) {
    if (Clock::now() > until || waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool App::Restart() {
  Stop(pid_);
  pid_ = -1;
  return StartServer();
}

App::~App() {
  Stop(pid_);
  Stop(drawer_pid_);
}

std::map<std::string, std::string> App::Env() const {
  return {{"TMPDIR", dir()}, {"KQ_CSHDW0", dir() + "/cshdw0"}};
}

std::string App::Log() const { return Slurp(dir() + "/app.log") + Slurp(dir() + "/app.out"); }
std::string App::DrawerLog() const { return Slurp(dir() + "/drawerd.log"); }
std::string App::PrinterUri() const {
  return "ipp://localhost:" + std::to_string(port_) + "/ipp/print/r";
}

bool App::StartDrawer() {
  drawer_pid_ = Spawn({KQ_DRAWERD_PATH, "--socket", dir() + "/cshdw0", "--simulate",
                       "--close-after", "60", "--verbose"},
                      {}, dir() + "/drawerd.log");
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(dir() + "/cshdw0")) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int App::Ipptool(const std::vector<std::string>& args, const std::string& test_file,
                 std::string* output) const {
  std::vector<std::string> argv = {"ipptool", "-t", "-T", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(PrinterUri());
  argv.push_back(test_file);
  return Run(argv, output);
}

std::string App::PrinterAttribute(const std::string& name) const {
  const std::string file = dir() + "/get-" + name + ".test";
  std::ofstream(file) << "{\n OPERATION Get-Printer-Attributes\n GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n"
                         " ATTR keyword requested-attributes "
                      << name << "\n STATUS successful-ok\n DISPLAY " << name << "\n}\n";
  std::string out;
  Ipptool({}, file, &out);
  return Displayed(out, name);
}

int App::PrintJob(const std::string& file, const std::string& format,
                  const std::string& job_attributes) const {
  const std::string test = dir() + "/print.test";
  std::ofstream(test) << "{\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n"
                         " ATTR name requesting-user-name test\n"
                         " ATTR mimeMediaType document-format "
                      << format << "\n GROUP job-attributes-tag\n"
                      << job_attributes << "\n FILE " << file
                      << "\n STATUS successful-ok\n DISPLAY job-id\n}\n";
  std::string out;
  if (Ipptool({}, test, &out) != 0) return 0;
  return std::atoi(Displayed(out, "job-id").c_str());
}

std::string App::JobState(int job_id) const {
  const std::string test = dir() + "/job.test";
  std::ofstream(test) << "{\n OPERATION Get-Job-Attributes\n GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n ATTR integer job-id "
                      << job_id << "\n STATUS successful-ok\n DISPLAY job-state\n}\n";
  std::string out;
  Ipptool({}, test, &out);
  return Displayed(out, "job-state");
}

std::string App::JobReasons(int job_id) const {
  const std::string test = dir() + "/job-reasons.test";
  std::ofstream(test) << "{\n OPERATION Get-Job-Attributes\n GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n ATTR integer job-id "
                      << job_id << "\n STATUS successful-ok\n DISPLAY job-state-reasons\n}\n";
  std::string out;
  Ipptool({}, test, &out);
  return Displayed(out, "job-state-reasons");
}

bool App::CancelJob(int job_id) const {
  const std::string test = dir() + "/cancel.test";
  std::ofstream(test) << "{\n OPERATION Cancel-Job\n GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n ATTR integer job-id "
                      << job_id
                      << "\n ATTR name requesting-user-name test\n STATUS successful-ok\n}\n";
  return Ipptool({}, test) == 0;
}

bool App::WaitJobState(int job_id, const std::string& state, int timeout_ms) const {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (JobState(job_id) != state) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool App::WaitAttribute(const std::string& name, const std::string& text, int timeout_ms) const {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (PrinterAttribute(name).find(text) == std::string::npos) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::vector<std::string> App::Receipts() const {
  std::vector<std::string> files;
  std::error_code ec;
  if (!emulator_) return files;
  for (const auto& e : std::filesystem::directory_iterator(emulator_->out(), ec))
    if (e.path().filename().string().rfind("receipt-", 0) == 0 && e.path().extension() == ".png")
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string App::WaitReceipt(std::size_t n, int timeout_ms) const {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto files = Receipts();
    // The emulator writes a receipt beside its name and renames it: a name is a whole file.
    if (files.size() >= n) return files[n - 1];
    if (Clock::now() > until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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

std::string Received(App& app, const std::vector<std::string>& status_requests) {
  EXPECT_EQ(app.emulator().Control("snapshot"), "ok");
  const std::vector<std::uint8_t> raw = app.emulator().Received();
  std::string got(raw.begin(), raw.end());
  for (const std::string& request : status_requests)
    for (std::size_t at; (at = got.find(request)) != std::string::npos;)
      got.erase(at, request.size());
  return got;
}

}  // namespace kqapp_test
