// kq-demo: one sale at a point-of-sale terminal, through libKQ, on emulated devices.
//
// The demo starts a VFD customer display, a KQ71 receipt printer and a D304 sign (kqemu) and a
// simulated cash drawer (kq-drawerd) in a temporary folder, maps COM1..COM3 to them and runs the
// sale: the items and the running total on the display, the receipt (a logo, the shop's name in
// a host font, the items, the total, a barcode, the cut), a printer status check, the drawer
// opened and its state read, and the price on the sign. It leaves receipt.png, display.txt,
// display.png and sign.png in the output folder (demo-out) and prints what each call returned.
// A KQ_COMn or KQ_CSHDW0 set by the user sends that part of the sale to the real device.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "include/kq.h"
#include "tools/common/version.h"
#include "tools/kq-demo/devices.h"
#include "tools/kq-demo/say.h"
#include "tools/kq-demo/view.h"
#include "tools/kq/open_error.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDisplayPort = 1;
constexpr int kPrinterPort = 2;
constexpr int kSignPort = 3;
constexpr char kSettings[] = "9600,N,8,1";
constexpr char kFace[] = "DejaVu Sans";

struct Item {
  const char* name;
  int cents;
};
constexpr Item kItems[] = {{"Coffee", 250}, {"Croissant", 180}, {"Orange juice", 320}};
constexpr char kBarcode[] = "4006381333931";  // EAN-13 of the sale
constexpr int kBarcodeEan13 = 2;

std::string Money(int cents) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%02d", cents / 100, cents % 100);
  return text;
}

// "name ...... price" in `width` columns.
std::string Line(const std::string& name, const std::string& price, std::size_t width) {
  std::string line = name.substr(0, width - price.size() - 1);
  line.resize(width - price.size(), ' ');
  return line + price;
}

int g_step = 0;
void Step(const char* what) { kqdemo::Say("[%d] %s\n", ++g_step, what); }
void Result(const std::string& call, int result, const char* meaning = nullptr) {
  kqdemo::Say("      %-44s = %d%s%s\n", call.c_str(), result, meaning ? "  " : "",
              meaning ? meaning : "");
}

// A 1-bit BMP of the shop's logo: a frame, a cup and steam, 384 x 96 dots.
bool WriteLogo(const std::string& path) {
  constexpr int kW = 384, kH = 96;
  constexpr int kStride = kW / 8;  // already a multiple of 4
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(kStride) * kH, 0);
  auto set = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= kW || y >= kH) return;
    // BMP rows go from the bottom up.
    rows[static_cast<std::size_t>(kH - 1 - y) * kStride + x / 8] |=
        static_cast<std::uint8_t>(0x80 >> (x % 8));
  };
  for (int x = 0; x < kW; ++x) {
    for (int t = 0; t < 4; ++t) set(x, t), set(x, kH - 1 - t);
  }
  for (int y = 0; y < kH; ++y) {
    for (int t = 0; t < 4; ++t) set(t, y), set(kW - 1 - t, y);
  }
  const int cx = kW / 2;
  for (int y = 40; y < 84; ++y) {  // the cup: a bowl with a handle
    const int half = 30 - (y - 40) / 3;
    for (int x = cx - half; x <= cx + half; ++x) set(x, y);
  }
  for (int y = 46; y < 70; ++y) {
    for (int x = cx + 30; x < cx + 42; ++x) {
      const int dx = x - (cx + 30), dy = y - 58;
      if (dx * dx + dy * dy * 4 / 3 >= 36 && dx * dx + dy * dy * 4 / 3 <= 144) set(x, y);
    }
  }
  for (int s = -1; s <= 1; ++s) {  // steam
    for (int y = 10; y < 36; ++y) {
      const int x = cx + s * 14 + ((y / 6) % 2 == 0 ? 2 : -2);
      for (int t = 0; t < 3; ++t) set(x + t, y);
    }
  }
  std::vector<std::uint8_t> file;
  auto put16 = [&](unsigned v) {
    for (int i = 0; i < 2; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put32 = [&](unsigned v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const unsigned offset = 14 + 40 + 8;
  file.push_back('B');
  file.push_back('M');
  put32(offset + static_cast<unsigned>(rows.size()));
  put32(0);
  put32(offset);
  put32(40);
  put32(kW);
  put32(kH);
  put16(1);
  put16(1);
  put32(0);
  put32(static_cast<unsigned>(rows.size()));
  put32(2835);
  put32(2835);
  put32(2);
  put32(0);
  put32(0xFFFFFF);  // colour 0 white
  put32(0x000000);  // colour 1 black: a set bit is ink
  file.insert(file.end(), rows.begin(), rows.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

// The folder of this program: kqemu and kq-drawerd are built beside it.
std::string ToolsFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  return fs::path(path).parent_path().string();
}

bool CopyOut(const std::string& from, const fs::path& to) {
  std::error_code error;
  if (from.empty() || !fs::exists(from)) return false;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  return !error;
}

// The first receipt the printer emulator cut.
std::string FirstReceipt(const std::string& dir) {
  if (dir.empty() || !fs::is_directory(dir)) return {};
  std::string first;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("receipt-", 0) == 0 && entry.path().extension() == ".png" &&
        (first.empty() || entry.path().string() < first)) {
      first = entry.path().string();
    }
  }
  return first;
}

constexpr char kUsage[] =
    "usage: kq-demo [--out DIR] [--view [PORT]]\n"
    "  --out DIR     where receipt.png, display.txt, display.png and sign.png go (default "
    "demo-out)\n"
    "  --view [PORT] after the sale, keep the devices running and show them live on\n"
    "                http://127.0.0.1:PORT/ (a free port without PORT) until Ctrl-C\n"
    "  --help        this text\n"
    "KQ_COM1 (display), KQ_COM2 (printer), KQ_COM3 (sign) or KQ_CSHDW0 (drawer driver) send that\n"
    "part of the sale to a real device instead of an emulator.\n";

int Usage(const char* why) {
  std::fprintf(stderr, "kq-demo: %s\n%s", why, kUsage);
  return 2;
}

// Opens a COM port of the demo; when it cannot, says which device and why, and the part of the
// sale on it is left out.
bool OpenPort(int port, bool* failed) {
  const int opened = KQOpenPort(port, kSettings);
  Result("KQOpenPort(" + std::to_string(port) + ", \"9600,N,8,1\")", opened);
  if (opened == 1) return true;
  const std::string variable = "KQ_COM" + std::to_string(port);
  const char* device = std::getenv(variable.c_str());
  std::fflush(stdout);
  std::fputs(kqtool::OpenError("kq-demo", "COM" + std::to_string(port),
                               device != nullptr ? device : "?", WinErrCode())
                 .c_str(),
             stderr);
  *failed = true;
  return false;
}

}  // namespace

// The sale, from starting the devices to collecting their output (and, with `view`, the page).
int Sale(const fs::path& out, bool view, const std::string& view_port) {
  std::string error;
  kqdemo::DemoView page;
  if (view && !page.Start(view_port, error)) {
    std::fprintf(stderr, "kq-demo: --view: %s\n", error.c_str());
    return 1;
  }
  kqdemo::Devices devices;
  if (!devices.Start(ToolsFolder(), error, view, view ? page.origin() : "")) {
    std::fprintf(stderr, "kq-demo: %s\n", error.c_str());
    return 1;
  }
  kqdemo::Say("kq-demo: one sale through libKQ; devices in %s\n", devices.folder().c_str());
  bool display_ok = false, printer_ok = false, sign_ok = false, drawer_ok = false;
  kqdemo::Say("  COM1 VFD display:   %s\n", devices.Emulate(1, "vfd", display_ok).c_str());
  kqdemo::Say("  COM2 KQ71 printer:  %s\n", devices.Emulate(2, "kq71", printer_ok).c_str());
  kqdemo::Say("  COM3 D304 sign:     %s\n", devices.Emulate(3, "d304", sign_ok).c_str());
  kqdemo::Say("  cash drawer:        %s\n", devices.DrawerDriver(drawer_ok).c_str());

  bool failed = false;
  int total = 0;
  Step("display: open COM1, reset and clear");
  if (display_ok) display_ok = OpenPort(kDisplayPort, &failed);
  if (display_ok) {
    Result("VFDReset(1)", VFDReset(kDisplayPort));
    Result("VFDCls(1)", VFDCls(kDisplayPort));
  } else {
    kqdemo::Say("      skipped: no display\n");
  }
  Step("display: each item and the running total");
  for (const Item& item : kItems) {
    total += item.cents;
    if (!display_ok) continue;
    const std::string line1 = Line(item.name, Money(item.cents), 20);
    const std::string line2 = Line("Total", Money(total), 20);
    Result("VFDSay(1, 1, 1, \"" + line1 + "\")", VFDSay(kDisplayPort, 1, 1, line1.c_str()));
    Result("VFDSay(1, 2, 1, \"" + line2 + "\")", VFDSay(kDisplayPort, 2, 1, line2.c_str()));
  }

  const fs::path logo = fs::path(devices.folder()) / "logo.bmp";
  Step("receipt: open COM2, reset, the logo from a BMP file");
  if (printer_ok) printer_ok = OpenPort(kPrinterPort, &failed);
  if (printer_ok) {
    Result("KQ71Reset(2)", KQ71Reset(kPrinterPort));
    if (WriteLogo(logo.string())) {
      Result("KQ71BitMapD(2, \"logo.bmp\")", KQ71BitMapD(kPrinterPort, logo.c_str()),
             "(download 384 x 96)");
      Result("KQ71PrnPos(2, 1)", KQ71PrnPos(kPrinterPort, 1), "(centred)");
      Result("KQ71BitMapDP(2, 0)", KQ71BitMapDP(kPrinterPort, 0), "(print it)");
    } else {
      kqdemo::Say("      cannot write %s\n", logo.c_str());
    }
  } else {
    kqdemo::Say("      skipped: no printer\n");
  }
  Step("receipt: the shop's name in a host font (current port COM2)");
  if (printer_ok) {
    Result("KQ3GPrn(\"DejaVu Sans\", 48, \"KQ Corner Shop\", 1)",
           KQ3GPrn(kFace, 48, "KQ Corner Shop", 1), "(bands)");
    Result("KQ71PrnPos(2, 0)", KQ71PrnPos(kPrinterPort, 0), "(left)");
  }
  Step("receipt: items, total, barcode, cut");
  if (printer_ok) {
    KQ71LinFed(kPrinterPort, 1);
    for (const Item& item : kItems) {
      const std::string line = Line(item.name, Money(item.cents), 48);
      Result(std::string("KQ71Prn(2, \"") + item.name + " ...\", 1)",
             KQ71Prn(kPrinterPort, line.c_str(), 1));
    }
    const std::string total_line = Line("TOTAL", Money(total), 24);
    Result("KQ71PrnBig(2, \"" + total_line + "\", 2)",
           KQ71PrnBig(kPrinterPort, total_line.c_str(), 2));
    Result("KQ71PrnPos(2, 1)", KQ71PrnPos(kPrinterPort, 1), "(centred)");
    Result(std::string("KQ71PrnBar(2, 2, \"") + kBarcode + "\", 80, 3)",
           KQ71PrnBar(kPrinterPort, kBarcodeEan13, kBarcode, 80, 3), "(EAN-13)");
    KQ71LinFed(kPrinterPort, 1);
    Result("KQ71Prn(2, \"Thank you!\", 4)", KQ71Prn(kPrinterPort, "Thank you!", 4));
    Result("KQ71FulCut(2)", KQ71FulCut(kPrinterPort));
  }
  Step("printer: status check");
  if (printer_ok) {
    const int status = KQ71Sta(kPrinterPort);
    const char* meaning = status == 0     ? "(ready)"
                          : status == -9  ? "(no reply)"
                          : status == -1  ? "(not sent)"
                          : status == 128 ? "(other status)"
                                          : "(printer reports a fault)";
    Result("KQ71Sta(2)", status, meaning);
  }

  Step("cash drawer: open it and read its state");
  if (!drawer_ok) {
    kqdemo::Say("      skipped: no drawer driver\n");
  } else {
    const int opened = NxdfDrwOpen();
    Result("NxdfDrwOpen()", opened, opened == 1 ? "(opened)" : "(refused)");
    if (opened != 1) {
      const char* socket = std::getenv("KQ_CSHDW0");
      std::fflush(stdout);
      std::fprintf(stderr, "kq-demo: the cash drawer driver at %s did not open the drawer: %s\n",
                   socket != nullptr ? socket : "?", std::strerror(WinErrCode()));
      failed = true;
    }
    const int state = NxdfDrwStatus();
    Result("NxdfDrwStatus()", state,
           state == 1   ? "(open)"
           : state == 2 ? "(closed)"
                        : "(no driver)");
    Result("NxdfDrwEnd()", NxdfDrwEnd());
  }

  Step("sign: open COM3 (now the current port) and show the price");
  if (sign_ok) sign_ok = OpenPort(kSignPort, &failed);
  if (sign_ok) {
    const std::string price = Money(total);
    Result("D304Show(0, 0, 0, 56, \"DejaVu Sans\", \"" + price + "\", 1)",
           D304Show(0, 0, 0, 56, kFace, price.c_str(), 1), "(rows)");
  } else {
    kqdemo::Say("      skipped: no sign\n");
  }
  for (int port : {kDisplayPort, kPrinterPort, kSignPort}) KQClosePort(port);

  // Every emulator takes in and draws all it was sent before the pictures are collected.
  devices.SnapshotAll();
  if (!view) devices.StopAll();
  std::error_code ignored;
  fs::create_directories(out, ignored);
  Step("output");
  struct Output {
    const char* file;
    std::string from;
  };
  const Output outputs[] = {
      {"receipt.png", FirstReceipt(devices.OutputOf("kq71"))},
      {"display.txt", devices.OutputOf("vfd") + "/display.txt"},
      {"display.png", devices.OutputOf("vfd") + "/display.png"},
      {"sign.png", devices.OutputOf("d304") + "/sign.png"},
  };
  for (const Output& output : outputs) {
    const bool copied = CopyOut(output.from, out / output.file);
    kqdemo::Say("      %-12s %s\n", output.file,
                copied ? (out / output.file).c_str() : "not made (device not emulated)");
  }
  std::ifstream text(out / "display.txt");
  for (std::string line; text && std::getline(text, line);) {
    kqdemo::Say("      | %s |\n", line.c_str());
  }
  if (view) {
    const int rc = page.Serve(devices);
    devices.StopAll();
    return failed ? 1 : rc;
  }
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  if (kqtools::AnswerVersion(argc, argv, "kq-demo")) return 0;
  fs::path out = "demo-out";
  bool view = false;
  std::string view_port = "0";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--out") == 0) {
      if (i + 1 >= argc) return Usage("--out needs a folder");
      out = argv[++i];
    } else if (std::strcmp(argv[i], "--view") == 0) {
      view = true;
      if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') view_port = argv[++i];
    } else {
      return Usage((std::string("unknown option ") + argv[i]).c_str());
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  try {
    return Sale(out, view, view_port);
  } catch (const kqdemo::OutputClosed&) {
    // The sale's programs are stopped and their folder is gone: Sale's objects did that as
    // they went.
    std::fprintf(stderr, "kq-demo: the output was closed; stopped\n");
    return 1;
  }
}
