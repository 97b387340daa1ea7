#include "tools/kq-printer-app/families.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "include/kq.h"

namespace kqapp {
namespace {

// ESC * in the 24-dot double-density mode: three bytes a column, the top dot in the high bit.
constexpr int kBitImage24 = 33;
constexpr int kBandRows = 24;
// Line spacing in half dots: a 24-dot band, then the next right under it.
constexpr int kBandSpacing = 2 * kBandRows;
// The KQ7 places a bit image at a text cell (12 x 30 dots); KQ7BitMap sends BMPs of up to 1024
// rows, so a taller picture goes in slices of whole cell rows, one under the other.
constexpr int kKq7CellRows = 30;
constexpr int kKq7MaxRows = 1024 / kKq7CellRows * kKq7CellRows;

// The ESC v status byte of the KQ71 and KQ9.
constexpr int kStaPaperLow = 0x01;
constexpr int kStaPaperOut = 0x04;
constexpr int kStaOffline = 0x08;
constexpr int kStaDrawerOpen = 0x10;
constexpr int kStaCoverOpen = 0x20;

// The generic ESC/POS printer: its raster image, cut and real-time status requests.
constexpr unsigned char kGs = 0x1D, kDle = 0x10, kEot = 0x04, kLf = 0x0A, kEsc = 0x1B;
constexpr unsigned char kRasterImage[] = {kGs, 0x76, 0x30, 0x00};  // GS v 0, normal size
constexpr unsigned char kFeedAndCut[] = {kGs, 0x56, 0x42, 0x00};   // GS V 66 0: feed, cut
constexpr unsigned char kInitialise[] = {kEsc, 0x40};
constexpr unsigned char kAskPrinter = 1, kAskOffline = 2, kAskPaper = 4;
constexpr int kEotOffline = 0x08, kEotDrawer = 0x04;
constexpr int kEotCoverOpen = 0x04, kEotPaperStop = 0x20;
constexpr int kEotNearEnd = 0x0C, kEotPaperEnd = 0x60;
constexpr auto kEscposReplyWait = std::chrono::milliseconds(1500);

const std::vector<Family> kFamilies = {
    {"kq71", "KQ KQ71", 576, 80, 48, true, false, 0},
    {"kq7", "KQ KQ7", 640, 80, 53, true, true, 0},
    {"kq3", "KQ KQ3", 576, 80, 48, false, false, 0},
    {"kq9", "KQ KQ9", 576, 80, 48, true, false, 0},
    {"escpos", "Generic ESC/POS", 576, 80, 48, true, false, 384},
};

// One 24-dot band of the page from row `top`, as ESC * columns.
std::vector<unsigned char> Band(const Bitmap& page, int top) {
  std::vector<unsigned char> band(static_cast<std::size_t>(page.width) * 3, 0);
  for (int k = 0; k < kBandRows && top + k < page.height; ++k) {
    for (int x = 0; x < page.width; ++x) {
      if (page.Dot(x, top + k)) band[static_cast<std::size_t>(x) * 3 + k / 8] |= 0x80 >> (k % 8);
    }
  }
  return band;
}

bool BlankBand(const std::vector<unsigned char>& band) {
  for (unsigned char b : band)
    if (b != 0) return false;
  return true;
}

// The KQ3, KQ71 and KQ9 print pictures as bands of bit images, one call a band: the call's
// count is the band's bytes, three a column.
using BitMapCall = int (*)(int, int, const unsigned char*, int);
bool PrintBands(int port, const Bitmap& page, BitMapCall bitmap, int (*line_feed)(int, int)) {
  for (int top = 0; top < page.height; top += kBandRows) {
    const std::vector<unsigned char> band = Band(page, top);
    const int count = static_cast<int>(band.size());
    if (!BlankBand(band) && bitmap(port, kBitImage24, band.data(), count) != count) return false;
    line_feed(port, 1);
  }
  return true;
}

unsigned DecodeStaByte(int b) {
  if (b < 0) return kOffline;
  unsigned c = 0;
  if (b & kStaPaperOut) c |= kMediaEmpty;
  if (b & kStaPaperLow) c |= kMediaLow;
  if (b & kStaOffline) c |= kOffline;
  if (b & kStaCoverOpen) c |= kCoverOpen;
  if (b & kStaDrawerOpen) c |= kDrawerOpen;
  return c;
}

class Kq71 : public FamilyDriver {
 public:
  using FamilyDriver::FamilyDriver;
  void Begin(int port) override { KQ71Reset(port); }
  bool Picture(int port, const Bitmap& page, const std::string&) override {
    KQ71SetLin(port, kBandSpacing);
    const bool sent = PrintBands(port, page, KQ71BitMap, KQ71LinFed);
    KQ71Reset(port);
    return sent;
  }
  void TextLine(int port, const std::string& text) override { KQ71Prn(port, text.c_str(), 1); }
  void Cut(int port) override { KQ71FulCut(port); }
  // KQ71Sta folds offline and cover open into one answer; the same ESC v read as the whole
  // byte keeps them apart.
  unsigned Status(int port) override { return DecodeStaByte(KQ9Sta(port)); }
};

class Kq3 : public FamilyDriver {
 public:
  using FamilyDriver::FamilyDriver;
  void Begin(int port) override { KQ3Reset(port); }
  bool Picture(int port, const Bitmap& page, const std::string&) override {
    KQ3SetLin(port, kBandSpacing);
    const bool sent = PrintBands(port, page, KQ3BitMap, KQ3LinFed);
    KQ3Reset(port);
    return sent;
  }
  void TextLine(int port, const std::string& text) override { KQ3Prn(port, text.c_str(), 1); }
  void Cut(int port) override { KQ3FulCut(port); }
  // The KQ3 has no status query.
  unsigned Status(int) override { return 0; }
};

class Kq9 : public FamilyDriver {
 public:
  using FamilyDriver::FamilyDriver;
  void Begin(int port) override { KQ9Reset(port); }
  // The KQ9 has no line-spacing command: its bands are printed at its text line pitch.
  bool Picture(int port, const Bitmap& page, const std::string&) override {
    return PrintBands(port, page, KQ9BitMap, KQ9LinFed);
  }
  void TextLine(int port, const std::string& text) override {
    KQSendStr(port, text.c_str());
    KQ9LinFed(port, 1);
  }
  // A form feed ends the page, the KQ9's only cut.
  void Cut(int port) override { KQ9Eject(port); }
  unsigned Status(int port) override { return DecodeStaByte(KQ9Sta(port)); }
};

// One-bit BMP, bottom-up, the ink colour at index 1.
bool WriteBmp(const std::string& path, const Bitmap& page) {
  const int stride = ((page.width + 31) / 32) * 4;
  const std::uint32_t data = static_cast<std::uint32_t>(stride) * page.height;
  const std::uint32_t offset = 14 + 40 + 8;
  std::vector<unsigned char> out(offset + data, 0);
  auto put16 = [&](std::size_t at, unsigned v) {
    out[at] = v & 0xFF;
    out[at + 1] = (v >> 8) & 0xFF;
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = (v >> (8 * i)) & 0xFF;
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, offset + data);
  put32(10, offset);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(page.width));
  put32(22, static_cast<std::uint32_t>(page.height));
  put16(26, 1);
  put16(28, 1);
  put32(34, data);
  put32(38, 8000);  // 203 dpi in dots a metre
  put32(42, 8000);
  put32(46, 2);
  // index 0 white, index 1 black
  out[54] = out[55] = out[56] = 0xFF;
  for (int y = 0; y < page.height; ++y) {
    unsigned char* row =
        out.data() + offset + static_cast<std::size_t>(page.height - 1 - y) * stride;
    std::memcpy(row, page.bits.data() + static_cast<std::size_t>(y) * page.Stride(), page.Stride());
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

class Kq7 : public FamilyDriver {
 public:
  using FamilyDriver::FamilyDriver;
  void Begin(int port) override {
    KQ7Reset(port);
    row_ = 0;
  }
  // KQ7BitMap prints a BMP file: the page is written as one beside the job's spool files.
  bool Picture(int port, const Bitmap& page, const std::string& scratch) override {
    const std::string path = scratch + "/kq7-page-" + std::to_string(getpid()) + ".bmp";
    bool sent = true;
    for (int top = 0; sent && top < page.height; top += kKq7MaxRows) {
      Bitmap slice;
      slice.width = page.width;
      slice.height = std::min(kKq7MaxRows, page.height - top);
      const auto from = page.bits.begin() + static_cast<long>(top) * page.Stride();
      slice.bits.assign(from, from + static_cast<long>(slice.height) * page.Stride());
      sent = WriteBmp(path, slice) && KQ7BitMap(port, top / kKq7CellRows, 0, path.c_str()) > 0;
    }
    unlink(path.c_str());
    return sent;
  }
  // Text goes in cells 12 x 30 dots; a page holds as many rows as the cursor can name.
  void TextLine(int port, const std::string& text) override {
    if (row_ > 250) {
      KQ7Eject(port);
      row_ = 0;
    }
    KQ7Prn(port, row_++, 0, 0, 1, 1, text.c_str());
  }
  void Cut(int port) override {
    KQ7Eject(port);
    row_ = 0;
  }
  unsigned Status(int port) override {
    const unsigned char* s = KQ7Sta(port);
    if (s == nullptr || s[0] == 0) return kOffline;
    unsigned c = 0;
    for (int i = 0; i + 1 < 12 && s[i] != 0; i += 2) {
      const char a = static_cast<char>(s[i]), b = static_cast<char>(s[i + 1]);
      if (a == 'P' && b == 'E') c |= kMediaEmpty;
      if (a == 'P' && b == 'L') c |= kMediaLow;
      if (a == 'C' && b == 'O') c |= kCoverOpen;
      if (a == 'O' && b == 'F') c |= kOffline;
      if (a == 'D' && b == 'O') c |= kDrawerOpen;
    }
    return c;
  }

 private:
  int row_ = 0;
};

class Escpos : public FamilyDriver {
 public:
  using FamilyDriver::FamilyDriver;
  void Begin(int port) override { KQSendPort(port, kInitialise, sizeof kInitialise); }
  bool Picture(int port, const Bitmap& page, const std::string&) override {
    for (int top = 0; top < page.height; top += kBandRows) {
      const int rows = std::min(kBandRows, page.height - top);
      const int xb = page.Stride();
      const unsigned char header[] = {
          static_cast<unsigned char>(xb & 0xFF), static_cast<unsigned char>(xb >> 8),
          static_cast<unsigned char>(rows & 0xFF), static_cast<unsigned char>(rows >> 8)};
      KQSendPort(port, kRasterImage, sizeof kRasterImage);
      KQSendPort(port, header, sizeof header);
      if (KQSendPort(port, page.bits.data() + static_cast<std::size_t>(top) * xb, xb * rows) !=
          xb * rows) {
        return false;
      }
    }
    return true;
  }
  void TextLine(int port, const std::string& text) override {
    KQSendStr(port, text.c_str());
    KQSendByte(port, kLf);
  }
  void Cut(int port) override { KQSendPort(port, kFeedAndCut, sizeof kFeedAndCut); }
  unsigned Status(int port) override {
    // A printer that does not answer the first request is not asked the others: each waits
    // its full time for nothing.
    const int printer = Ask(port, kAskPrinter);
    if (printer < 0) return kOffline;
    const int offline = Ask(port, kAskOffline), paper = Ask(port, kAskPaper);
    if (offline < 0 || paper < 0) return kOffline;
    unsigned c = 0;
    if ((paper & kEotPaperEnd) == kEotPaperEnd)
      c |= kMediaEmpty;
    else if ((paper & kEotNearEnd) == kEotNearEnd)
      c |= kMediaLow;
    if (offline & kEotCoverOpen) c |= kCoverOpen;
    if ((offline & kEotPaperStop) != 0) c |= kMediaEmpty;
    if ((printer & kEotOffline) && !(c & (kMediaEmpty | kCoverOpen))) c |= kOffline;
    if (printer & kEotDrawer) c |= kDrawerOpen;
    return c;
  }

 private:
  // DLE EOT n and its one-byte answer, or -1.
  static int Ask(int port, unsigned char n) {
    while (KQReadByte(port) >= 0) {
    }
    const unsigned char request[] = {kDle, kEot, n};
    if (KQSendPort(port, request, sizeof request) != 3) return -1;
    const auto until = std::chrono::steady_clock::now() + kEscposReplyWait;
    while (std::chrono::steady_clock::now() < until) {
      const int b = KQReadByte(port);
      if (b >= 0) return b;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }
};

}  // namespace

const std::vector<Family>& Families() { return kFamilies; }

const Family* FindFamily(const std::string& name) {
  for (const Family& f : kFamilies)
    if (name == f.name) return &f;
  return nullptr;
}

std::unique_ptr<FamilyDriver> MakeDriver(const Family& family) {
  const std::string name = family.name;
  if (name == "kq71") return std::make_unique<Kq71>(family);
  if (name == "kq7") return std::make_unique<Kq7>(family);
  if (name == "kq3") return std::make_unique<Kq3>(family);
  if (name == "kq9") return std::make_unique<Kq9>(family);
  return std::make_unique<Escpos>(family);
}

}  // namespace kqapp
