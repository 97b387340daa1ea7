// The escpos model's receipts read back as a user would read them: every symbol scanned with
// zbarimg, the text of receipts in PC437, PC858 and WPC1252 through tesseract OCR, and streams
// written by third-party receipt generators printed over the pty and over TCP. Then the status
// answers under each fault, through the library's tcp:// port and through a raw socket. Kept as
// one file past 400 lines: every test reads a receipt back through the same scan and OCR helpers.
#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "include/kq.h"
#include "tests/emulator/escpos_support.h"
#include "tests/emulator/tcp_client.h"
#include "tests/support/bytes.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/kqemu_session.h"

namespace {

using namespace kq::test::escpos;
using kq::test::KqemuProcess;
using kq::test::TcpClient;

using kq::test::Cat;
using kq::test::Str;

// UTF-8 text in a code page, by the system's iconv (not by the printer's own tables).
Bytes Encode(const std::string& utf8, const char* code_page) {
  iconv_t cd = iconv_open(code_page, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << code_page;
  std::string in = utf8;
  std::string out(in.size() * 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t src_left = in.size(), dst_left = out.size();
  EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<std::size_t>(-1)) << utf8;
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return Str(out);
}

// The lines of the OCR output, trimmed, empty ones left out.
std::vector<std::string> OcrLines(const fs::path& png, const std::string& language) {
  // One OpenMP thread (as in escpos_support.h): several OCR runs side by side, as the suite
  // runs its tests, otherwise spin on each other's threads and take 25 times as long.
  const std::string raw = Run("OMP_THREAD_LIMIT=1 tesseract " + png.string() + " - --psm 6 -l " +
                              language + " 2>/dev/null");
  std::vector<std::string> lines;
  std::istringstream in(raw);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\f')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Every line sent is a line OCR read, in the order sent.
void ExpectReadBack(const fs::path& png, const std::string& language,
                    const std::vector<std::string>& sent) {
  const std::vector<std::string> read = OcrLines(png, language);
  std::size_t at = 0;
  for (const std::string& line : sent) {
    std::size_t found = at;
    while (found < read.size() && read[found] != line) ++found;
    EXPECT_LT(found, read.size()) << "\"" << line << "\" not read in " << png;
    if (found < read.size()) at = found + 1;
  }
}

TEST(EscposScan, EverySymbologyAndQrCodeDecodesToItsData) {
  const Bytes start = {0x1B, 0x40, 0x1D, 0x68, 0x50, 0x1D, 0x77, 0x02, 0x1D, 0x48, 0x02};
  const Bytes cut = {0x0A, 0x0A, 0x1D, 0x56, 0x00};
  auto a_form = [](std::uint8_t m, const std::string& data) {
    return Cat({{0x1D, 0x6B, m}, Str(data), {0x00}});
  };
  auto b_form = [](std::uint8_t m, const Bytes& data) {
    return Cat({{0x1D, 0x6B, m, static_cast<std::uint8_t>(data.size())}, data});
  };
  auto qr = [](const std::string& data, std::uint8_t size, std::uint8_t level) {
    const auto n = static_cast<std::uint8_t>(data.size() + 3);
    return Cat({{0x1B, 0x61, 0x01, 0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00},
                {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, size},
                {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, level},
                {0x1D, 0x28, 0x6B, n, 0x00, 0x31, 0x50, 0x30},
                Str(data),
                {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30}});
  };
  const struct {
    Bytes command;
    std::string scanned;
  } cases[] = {
      {a_form(0, "72527273070"), "EAN-13:0725272730706"},  // UPC-A, read as its EAN-13
      {a_form(1, "0123456"), "EAN-13:0012345000065"},      // UPC-E, read expanded
      {a_form(2, "400638133393"), "EAN-13:4006381333931"},
      {a_form(3, "9638507"), "EAN-8:96385074"},
      {a_form(4, "KQ-39 $/+%"), "CODE-39:KQ-39 $/+%"},
      {a_form(5, "1234567890"), "I2/5:1234567890"},
      {a_form(6, "a40156b"), "Codabar:A40156B"},
      {b_form(67, Str("5901234123457")), "EAN-13:5901234123457"},
      {b_form(72, Str("KQ-93X")), "CODE-93:KQ-93X"},
      {b_form(73, Str("{BKq-12345")), "CODE-128:Kq-12345"},
      {b_form(73, Cat({Str("{C"), {12, 34, 56, 78}})), "CODE-128:12345678"},
      {b_form(73, Cat({Str("{A"), Str("AB"), Str("{C"), {1, 23}})), "CODE-128:AB0123"},
      {qr("https://example.com/kq?order=42", 4, 0x31), "QR-Code:https://example.com/kq?order=42"},
      {qr("level H, size 6", 6, 0x33), "QR-Code:level H, size 6"},
  };
  Bytes stream;
  for (const auto& c : cases) stream = Cat({stream, start, c.command, cut});
  Printer printer;
  printer.Feed(stream);
  TempDir out;
  const std::vector<fs::path> receipts = printer.Receipts(out.path());
  ASSERT_EQ(receipts.size(), std::size(cases)) << printer.log.size();
  for (std::size_t i = 0; i < receipts.size(); ++i)
    EXPECT_EQ(Scan(receipts[i]), cases[i].scanned + "\n") << receipts[i];
  EXPECT_TRUE(printer.log.empty()) << printer.log.front();
}

TEST(EscposScan, QrCodeOnNarrowPaperDecodes) {
  Printer printer(384);
  const std::string data(200, 'Q');
  printer.Feed(Cat({{0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06},
                    {0x1D, 0x28, 0x6B, 203, 0x00, 0x31, 0x50, 0x30},
                    Str(data),
                    {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30, 0x0A, 0x1D, 0x56, 0x00}}));
  TempDir out;
  const std::vector<fs::path> receipts = printer.Receipts(out.path());
  ASSERT_EQ(receipts.size(), 1u);
  int width = 0, height = 0;
  Bytes rgb;
  ASSERT_TRUE(kqemu::DecodePng(ReadFile(receipts[0]), width, height, rgb));
  EXPECT_EQ(width, 384 + 2 * 32);  // 58 mm paper: the print area and its white margins
  EXPECT_EQ(Scan(receipts[0]), "QR-Code:" + data + "\n");
}

// zbar reads no PDF417: zxing-cpp (Debian's python3-zxing-cpp, for the system's Python) does.
std::string ScanPdf417(const fs::path& png) {
  return Run(
      "/usr/bin/python3 -c \"import sys, zxingcpp; from PIL import Image; "
      "print(*(r.text for r in zxingcpp.read_barcodes(Image.open(sys.argv[1]))))\" " +
      png.string() + " 2>&1");
}

TEST(EscposScan, Pdf417DecodesToItsData) {
  auto pdf417 = [](const std::string& data, Bytes options) {
    const auto n = static_cast<std::uint8_t>(data.size() + 3);
    return Cat({{0x1B, 0x40},
                options,
                {0x1D, 0x28, 0x6B, n, 0x00, 0x30, 0x50, 0x30},
                Str(data),
                {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x30, 0x51, 0x30, 0x0A, 0x0A, 0x1D, 0x56, 0x00}});
  };
  const struct {
    std::string data;
    Bytes options;
  } cases[] = {
      {"PDF417 on the escpos printer", {}},
      // 4 columns, 10 rows, module 2, row height 4, error level 3, centred
      {"KQ-0042 total 12.50",
       {0x1B, 0x61, 0x01, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x30, 0x41, 0x04, 0x1D, 0x28, 0x6B, 0x03,
        0x00, 0x30, 0x42, 0x0A, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x30, 0x43, 0x02, 0x1D, 0x28, 0x6B,
        0x03, 0x00, 0x30, 0x44, 0x04, 0x1D, 0x28, 0x6B, 0x04, 0x00, 0x30, 0x45, 0x30, 0x33}},
  };
  Bytes stream;
  for (const auto& c : cases) stream = Cat({stream, pdf417(c.data, c.options)});
  Printer printer;
  printer.Feed(stream, /*in_pieces=*/true);
  TempDir out;
  const std::vector<fs::path> receipts = printer.Receipts(out.path());
  ASSERT_EQ(receipts.size(), std::size(cases));
  for (std::size_t i = 0; i < receipts.size(); ++i)
    EXPECT_EQ(ScanPdf417(receipts[i]), cases[i].data + "\n") << receipts[i];
}

// Receipt text in each code table reads back word for word, accents and the euro sign included.
TEST(EscposOcr, TextInPc437Pc858AndWpc1252ReadsBack) {
  const struct {
    std::uint8_t table;
    const char* iconv_name;
    const char* language;
    std::vector<std::string> lines;
  } cases[] = {
      {0, "CP437", "spa", {"Señora Muñoz", "Año nuevo mañana", "Jamón ibérico", "Niño pequeño"}},
      {19, "CP858", "deu", {"Große Straße 12", "Würstchen mit Käse", "Summe 12,50 €"}},
      {16, "CP1252", "fra", {"Café Crème", "Déjà vu", "Garçon Noël Hôtel", "Prix 3,20 €"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iconv_name);
    Bytes stream = {0x1B, 0x40, 0x1B, 0x74, c.table};
    for (const std::string& line : c.lines)
      stream = Cat({stream, Encode(line, c.iconv_name), {0x0A}});
    stream = Cat({stream, {0x1D, 0x56, 0x00}});
    Printer printer;
    printer.Feed(stream, /*in_pieces=*/true);
    TempDir out;
    const std::vector<fs::path> receipts = printer.Receipts(out.path());
    ASSERT_EQ(receipts.size(), 1u);
    ExpectReadBack(receipts[0], c.language, c.lines);
  }
}

// A stream written by a third-party generator, with the words its receipt must show.
struct ThirdParty {
  std::string name;
  Bytes bytes;
  std::string language;
  std::vector<std::string> lines;
  std::vector<std::string> scans;  // what zbarimg reads, one symbol a line
};

std::vector<ThirdParty> ThirdPartyStreams() {
  std::vector<ThirdParty> streams;
  for (const char* name : {"receipt-printer-encoder", "node-thermal-printer", "receiptline",
                           "xml-escpos-helper", "react-thermal-printer"}) {
    ThirdParty t{name, ReadFile(kDataDir / (std::string(name) + ".bin")), "", {}, {}};
    std::istringstream in(ReadText(kDataDir / (std::string(name) + ".txt")));
    std::getline(in, t.language);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("zbar ", 0) == 0) {
        t.scans.push_back(line.substr(5));
      } else {
        t.lines.push_back(line);
      }
    }
    if (t.scans.empty()) t.scans.push_back("QR-Code:https://example.com/");
    EXPECT_FALSE(t.bytes.empty()) << name;
    streams.push_back(std::move(t));
  }
  return streams;
}

// What the emulator made of a stream: no byte it could not place, and the receipt's text and
// symbols as the generator wrote them.
void ExpectPrinted(KqemuProcess& emu, const ThirdParty& t) {
  ASSERT_EQ(emu.Received(t.bytes.size()).size(), t.bytes.size());
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  // Nothing is not understood: the commands of other printers' sets some generators send (ESC 4,
  // ESC 5, GS x) are skipped by their length too.
  EXPECT_EQ(emu.Stderr().find("not understood"), std::string::npos) << emu.Stderr();
  const fs::path receipt = fs::path(emu.out()) / "receipt-001.png";
  ASSERT_TRUE(fs::exists(receipt));
  ExpectReadBack(receipt, t.language, t.lines);
  const std::string scanned = Scan(receipt);
  for (const std::string& symbol : t.scans)
    EXPECT_NE(scanned.find(symbol), std::string::npos) << symbol << " not in " << scanned;
}

TEST(EscposThirdParty, StreamsPrintOverThePty) {
  for (const ThirdParty& t : ThirdPartyStreams()) {
    SCOPED_TRACE(t.name);
    KqemuProcess emu("escpos");
    ASSERT_NE(emu.first_line(), "") << emu.Stderr();
    kq::test::PointCom1At(emu.link());
    ASSERT_EQ(KQOpenPort(1, "115200,N,8,1"), 1);
    EXPECT_EQ(KQSendPort(1, t.bytes.data(), static_cast<int>(t.bytes.size())),
              static_cast<int>(t.bytes.size()));
    ExpectPrinted(emu, t);
    KQClosePort(1);
    kq::test::ForgetCom1();
  }
}

TEST(EscposThirdParty, StreamsPrintOverTcp) {
  for (const ThirdParty& t : ThirdPartyStreams()) {
    SCOPED_TRACE(t.name);
    KqemuProcess emu("escpos", {"--tcp", "0"}, /*link=*/false);
    const std::string prefix = "kqemu: escpos on tcp://127.0.0.1:";
    ASSERT_EQ(emu.first_line().compare(0, prefix.size(), prefix), 0) << emu.first_line();
    TcpClient client(std::stoi(emu.first_line().substr(prefix.size())));
    ASSERT_TRUE(client.connected());
    client.Send(t.bytes);
    ExpectPrinted(emu, t);
  }
}

// DLE EOT 1 to 4, GS r 1 and GS r 2 in one request, and the six answers expected.
const Bytes kStatusRequests = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03,
                               0x10, 0x04, 0x04, 0x1D, 0x72, 0x01, 0x1D, 0x72, 0x02};
const struct {
  const char* fault;
  Bytes answers;
} kFaultStatus[] = {
    {"", {0x12, 0x12, 0x12, 0x12, 0x00, 0x00}},
    {"paper-low", {0x12, 0x12, 0x12, 0x1E, 0x03, 0x00}},
    {"paper-out", {0x1A, 0x32, 0x12, 0x7E, 0x0F, 0x00}},
    {"cover-open", {0x1A, 0x16, 0x12, 0x12, 0x00, 0x00}},
    {"drawer-open", {0x16, 0x12, 0x12, 0x12, 0x00, 0x01}},
    {"offline", {0x1A, 0x12, 0x12, 0x12, 0x00, 0x00}},
};

// The first line's TCP port of an escpos emulator started with --tcp 0.
int TcpPort(const KqemuProcess& emu) {
  const std::string prefix = "kqemu: escpos on tcp://127.0.0.1:";
  if (emu.first_line().compare(0, prefix.size(), prefix) != 0) return 0;
  return std::stoi(emu.first_line().substr(prefix.size()));
}

TEST(EscposStatus, EachFaultThroughTheLibrarysTcpPort) {
  KqemuProcess emu("escpos", {"--tcp", "0"}, /*link=*/false);
  ASSERT_GT(TcpPort(emu), 0) << emu.first_line() << emu.Stderr();
  kq::test::PointCom1At("tcp://127.0.0.1:" + std::to_string(TcpPort(emu)));
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  for (const auto& c : kFaultStatus) {
    SCOPED_TRACE(c.fault);
    if (*c.fault) {
      ASSERT_EQ(emu.Fault(c.fault, true), "ok");
    }
    ASSERT_EQ(KQSendPort(1, kStatusRequests.data(), static_cast<int>(kStatusRequests.size())),
              static_cast<int>(kStatusRequests.size()));
    Bytes answers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (answers.size() < c.answers.size() && std::chrono::steady_clock::now() < end) {
      const int b = KQReadByte(1);
      if (b >= 0) {
        answers.push_back(static_cast<std::uint8_t>(b));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    EXPECT_EQ(answers, c.answers);
    if (*c.fault) {
      ASSERT_EQ(emu.Fault(c.fault, false), "ok");
    }
  }
  KQClosePort(1);
  kq::test::ForgetCom1();
}

TEST(EscposStatus, EachFaultThroughARawSocket) {
  KqemuProcess emu("escpos", {"--tcp", "0"}, /*link=*/false);
  ASSERT_GT(TcpPort(emu), 0) << emu.first_line() << emu.Stderr();
  TcpClient client(TcpPort(emu));
  ASSERT_TRUE(client.connected());
  for (const auto& c : kFaultStatus) {
    SCOPED_TRACE(c.fault);
    if (*c.fault) {
      ASSERT_EQ(emu.Fault(c.fault, true), "ok");
    }
    client.Send(kStatusRequests);
    EXPECT_EQ(client.Take(c.answers.size()), c.answers);
    if (*c.fault) {
      ASSERT_EQ(emu.Fault(c.fault, false), "ok");
    }
  }
}

// GS a: the status at once, then again whenever a watched item changes; ESC p opens the drawer,
// which DLE EOT 1 shows until it closes by itself; GS I names the printer.
TEST(EscposStatus, AutomaticStatusDrawerKickAndPrinterId) {
  KqemuProcess emu("escpos", {"--tcp", "0", "--drawer-close-after", "0.3"}, /*link=*/false);
  ASSERT_GT(TcpPort(emu), 0) << emu.first_line() << emu.Stderr();
  TcpClient client(TcpPort(emu));
  ASSERT_TRUE(client.connected());

  client.Send({0x1D, 0x61, 0x0F});
  EXPECT_EQ(client.Take(4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  ASSERT_EQ(emu.Fault("paper-out", true), "ok");
  EXPECT_EQ(client.Take(4), (Bytes{0x18, 0x00, 0x0F, 0x00}));
  ASSERT_EQ(emu.Fault("paper-out", false), "ok");
  EXPECT_EQ(client.Take(4), (Bytes{0x10, 0x00, 0x00, 0x00}));
  client.Send({0x1D, 0x61, 0x00});  // off: a change is not reported any more
  ASSERT_EQ(emu.Fault("cover-open", true), "ok");
  EXPECT_TRUE(client.Take(1, 400).empty());
  ASSERT_EQ(emu.Fault("cover-open", false), "ok");

  client.Send({0x1B, 0x70, 0x00, 0x32, 0xFA, 0x10, 0x04, 0x01});
  EXPECT_EQ(client.Take(1), Bytes{0x16});
  Bytes closed;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (closed != Bytes{0x12} && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Send({0x10, 0x04, 0x01});
    closed = client.Take(1);
  }
  EXPECT_EQ(closed, Bytes{0x12});
  EXPECT_NE(emu.Stderr().find("drawer kick on pin 2"), std::string::npos) << emu.Stderr();

  client.Send({0x1D, 0x49, 0x43, 0x1D, 0x49, 0x42});
  EXPECT_EQ(client.Take(17), Cat({{0x5F}, Str("KQEMU ESCPOS 80"), {0x00}}));
  EXPECT_EQ(client.Take(4), Cat({{0x5F}, Str("KQ"), {0x00}}));
}

TEST(EscposCommandLine, BadWidthsAndCloseTimesAreRefused) {
  const struct {
    const char* device;
    std::vector<std::string> extra;
  } cases[] = {
      {"escpos", {"--width", "wide"}},
      {"escpos", {"--width", "4"}},
      {"kq3", {"--width", "384"}},  // the family printers have their own widths
      {"escpos", {"--drawer-close-after", "-1"}},
      {"escpos", {"--drawer-close-after", "soon"}},
  };
  for (const auto& c : cases) {
    KqemuProcess emu(c.device, c.extra);
    EXPECT_EQ(emu.first_line(), "") << c.extra[1];
    EXPECT_EQ(emu.Wait(), 2) << c.extra[1];
  }
}

}  // namespace
