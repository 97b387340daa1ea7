// The printer emulator keeps up with the line: a 40-line receipt with a 576 x 200 logo, fed to
// the emulated KQ3 (logo as ESC * 24-dot bands) and KQ71 (logo downloaded and printed), and to
// the escpos printer (text styles, the logo as a GS v 0 raster image, an EAN-13 and a QR code),
// read, drawn and written as its PNG picture.
//
// Goal: the family printers take less time than the same bytes take on the wire at 115200 baud
// (10 bits a byte); the escpos printer, which POS software may drive over TCP as fast as it
// likes, a 190th of it. The counter `wire_time_ratio` is the wire time of one receipt divided by
// the emulator's time for it, measured in the same run: above 1 (escpos: 190) the goal is met.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/kqemu/devices/device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kLogoWidth = 576, kLogoHeight = 200;
constexpr double kWireSecondsPerByte = 10.0 / 115200.0;

// A logo with some structure: a frame, stripes and a diagonal.
bool LogoDot(int x, int y) {
  if (x < 4 || y < 4 || x >= kLogoWidth - 4 || y >= kLogoHeight - 4) return true;
  if ((x / 16 + y / 16) % 2 == 0 && y > 100) return true;
  return std::abs(x - 2 * y) < 6;
}

void Append(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

void AppendText(Bytes& out) {
  char line[64];
  for (int i = 0; i < 40; ++i) {
    std::snprintf(line, sizeof line, "%02d ARTICLE %-18s %4d.%02d\n", i + 1, "DESCRIPTION",
                  (i * 37) % 1000, (i * 13) % 100);
    Append(out, line);
  }
  Append(out, "\n\n\n\x1B\x69");
}

Bytes Kq3Receipt() {
  Bytes out = {0x1B, 0x40};
  // 24-dot double-density bands, 24 dots down between them.
  for (int band = 0; band * 24 < kLogoHeight; ++band) {
    out.insert(out.end(), {0x1B, 0x2A, 33, kLogoWidth % 256, kLogoWidth / 256});
    for (int x = 0; x < kLogoWidth; ++x) {
      for (int k = 0; k < 3; ++k) {
        std::uint8_t b = 0;
        for (int bit = 0; bit < 8; ++bit) {
          const int y = band * 24 + k * 8 + bit;
          if (y < kLogoHeight && LogoDot(x, y)) b |= static_cast<std::uint8_t>(0x80 >> bit);
        }
        out.push_back(b);
      }
    }
    out.insert(out.end(), {0x1B, 0x4A, 48});
  }
  AppendText(out);
  return out;
}

Bytes Kq71Receipt() {
  Bytes out = {0x1B, 0x40, 0x1F, 0x2A, (kLogoHeight + 7) / 8, kLogoWidth / 8};
  for (int y = 0; y < (kLogoHeight + 7) / 8 * 8; ++y) {
    for (int xb = 0; xb < kLogoWidth / 8; ++xb) {
      std::uint8_t b = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (y < kLogoHeight && LogoDot(xb * 8 + bit, y))
          b |= static_cast<std::uint8_t>(0x80 >> bit);
      out.push_back(b);
    }
  }
  out.insert(out.end(), {0x1D, 0x25, 0x1D, 0x2F, 0x00});
  AppendText(out);
  return out;
}

// Text styles by turns (bold, underline, double size, font B), the logo as one raster image,
// an EAN-13 under it and a QR code, then a cut.
Bytes EscposReceipt() {
  Bytes out = {0x1B,
               0x40,
               0x1B,
               0x61,
               0x01,
               0x1D,
               0x76,
               0x30,
               0x00,
               kLogoWidth / 8,
               0,
               kLogoHeight % 256,
               kLogoHeight / 256};
  for (int y = 0; y < kLogoHeight; ++y) {
    for (int xb = 0; xb < kLogoWidth / 8; ++xb) {
      std::uint8_t b = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (LogoDot(xb * 8 + bit, y)) b |= static_cast<std::uint8_t>(0x80 >> bit);
      out.push_back(b);
    }
  }
  out.insert(out.end(), {0x1B, 0x61, 0x00});
  static const Bytes kStyles[] = {{0x1B, 0x45, 0x01},
                                  {0x1B, 0x2D, 0x01},
                                  {0x1D, 0x21, 0x11},
                                  {0x1B, 0x4D, 0x01},
                                  {0x1D, 0x42, 0x01}};
  char line[64];
  for (int i = 0; i < 40; ++i) {
    const Bytes& style = kStyles[i % 5];
    if (i % 2 == 0) out.insert(out.end(), style.begin(), style.end());
    std::snprintf(line, sizeof line, "%02d ARTICLE %-18s %4d.%02d\n", i + 1, "DESCRIPTION",
                  (i * 37) % 1000, (i * 13) % 100);
    Append(out, line);
    // Back to plain text.
    out.insert(out.end(), {0x1B, 0x45, 0x00, 0x1B, 0x2D, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x4D, 0x00,
                           0x1D, 0x42, 0x00});
  }
  out.insert(out.end(), {0x1D, 0x48, 0x02, 0x1D, 0x68, 0x50, 0x1D, 0x6B, 0x43, 0x0D});
  Append(out, "4006381333931");
  const std::string qr = "https://example.com/receipt/0042?total=1234.56";
  out.insert(out.end(), {0x0A, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06, 0x1D, 0x28, 0x6B,
                         static_cast<std::uint8_t>(qr.size() + 3), 0x00, 0x31, 0x50, 0x30});
  Append(out, qr);
  out.insert(out.end(),
             {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30, 0x0A, 0x1D, 0x56, 0x42, 0x40});
  return out;
}

void Run(benchmark::State& state, const char* device_name, const Bytes& receipt) {
  kqemu::Log log(device_name);
  log.SetQuiet(true);
  kqemu::DeviceOptions options;
  options.log = &log;
  char dir_name[] = "/tmp/kqemu-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_name);
  kqemu::Faults faults;
  std::vector<std::uint8_t> reply;
  auto device = kqemu::MakeDevice(device_name, options);
  for (auto _ : state) {
    // Fed in the pieces a pty read hands over.
    for (std::size_t at = 0; at < receipt.size(); at += 4096)
      device->Receive(receipt.data() + at, std::min<std::size_t>(4096, receipt.size() - at), faults,
                      reply);
    device->WriteOutput(dir, false);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(receipt.size()));
  state.counters["wire_time_ratio"] =
      benchmark::Counter(static_cast<double>(receipt.size()) * kWireSecondsPerByte,
                         benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Kq3ReceiptWithLogo(benchmark::State& state) { Run(state, "kq3", Kq3Receipt()); }
void BM_Kq71ReceiptWithDownloadedLogo(benchmark::State& state) {
  Run(state, "kq71", Kq71Receipt());
}

void BM_EscposReceiptWithLogoAndSymbols(benchmark::State& state) {
  Run(state, "escpos", EscposReceipt());
}

BENCHMARK(BM_Kq3ReceiptWithLogo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kq71ReceiptWithDownloadedLogo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EscposReceiptWithLogoAndSymbols)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
