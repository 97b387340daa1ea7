// kqemu escpos answers status the moment it is asked, also while an image is on its way: a host
// sends a 64 KiB GS v 0 image over TCP while a second thread of it asks DLE EOT 1 every 50 ms.
// Every query is answered, and the image prints dot for dot as its data was sent (the queries'
// bytes sent inside it stay part of it, as on a real printer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/emulator/tcp_client.h"
#include "tests/support/bytes.h"
#include "tests/support/kqemu_process.h"
#include "tools/kqemu/render/png.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kq::test::Bytes;
using kq::test::Hex;
using kq::test::KqemuProcess;
using kq::test::TcpClient;

TEST(EscposRealTime, StatusAskedWhileAnImageIsSentIsAnsweredAndTheImageStaysWhole) {
  KqemuProcess emu("escpos", {"--tcp", "0"}, /*link=*/false);
  const std::string prefix = "kqemu: escpos on tcp://127.0.0.1:";
  ASSERT_EQ(emu.first_line().rfind(prefix, 0), 0u) << emu.first_line() << emu.Stderr();
  TcpClient host(std::stoi(emu.first_line().substr(prefix.size())));
  ASSERT_TRUE(host.connected());

  // GS v 0: 64 bytes (512 dots) x 1024 rows.
  constexpr std::size_t kRowBytes = 64, kRows = 1024, kData = kRowBytes * kRows;
  std::mutex sending;
  Bytes sent;
  auto send = [&](const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(sending);
    host.Send(bytes);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  };
  send(Hex("1B 40 1D 76 30 00 40 00 00 04"));
  const std::size_t header = sent.size();

  std::atomic<bool> image_sent{false};
  std::vector<Clock::time_point> asked;
  std::thread asker([&] {
    while (!image_sent) {
      send(Hex("10 04 01"));
      asked.push_back(Clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The image in 1 KiB pieces, a little apart, so that the queries fall inside its data.
  std::uint32_t pattern = 12345;
  for (;;) {
    Bytes piece;
    {
      std::lock_guard<std::mutex> lock(sending);
      if (sent.size() >= header + kData) break;
      const std::size_t left = header + kData - sent.size();
      for (std::size_t i = 0; i < std::min<std::size_t>(1024, left); ++i) {
        pattern = pattern * 1103515245u + 12345u;
        piece.push_back(static_cast<std::uint8_t>(pattern >> 16));
      }
    }
    send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  image_sent = true;
  asker.join();
  send(Hex("1D 56 00"));

  // Every query answered, in time.
  const Bytes answers = host.Take(asked.size(), 10000);
  const Clock::time_point all_in = Clock::now();
  EXPECT_GE(asked.size(), 8u);
  EXPECT_EQ(kq::test::ToHex(answers), kq::test::ToHex(Bytes(asked.size(), 0x12)));
  EXPECT_LT(all_in - asked.back(), std::chrono::seconds(5));

  // The receipt holds the image as sent: the bytes after the header, queries included where they
  // fell (a query cut by the image's end leaves its last bytes after it).
  ASSERT_EQ(emu.Control("snapshot"), "ok");
  const fs::path receipt = fs::path(emu.out()) / "receipt-001.png";
  std::ifstream in(receipt, std::ios::binary);
  const Bytes png((std::istreambuf_iterator<char>(in)), {});
  int width = 0, height = 0;
  Bytes rgb;
  ASSERT_TRUE(kqemu::DecodePng(png, width, height, rgb)) << receipt;
  ASSERT_GE(height, static_cast<int>(kRows));
  long wrong = 0;
  for (std::size_t y = 0; y < kRows; ++y)
    for (std::size_t x = 0; x < kRowBytes * 8; ++x) {
      const bool black = (sent[header + y * kRowBytes + x / 8] & (0x80 >> (x % 8))) != 0;
      wrong += black != (rgb[3 * (y * width + 32 + x)] == 0);
    }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
