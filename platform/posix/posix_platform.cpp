// Placeholder backend: every device operation fails. Replaced by the termios / lp backend.
#include <ctime>

#include "platform/platform.h"

namespace kq::platform {
namespace {

class PosixPlatform final : public Platform {
 public:
  Handle Open(const char*, OpenKind) override { return kNoHandle; }
  bool Close(Handle) override { return false; }
  std::uint32_t Write(Handle, const std::uint8_t*, std::uint32_t) override { return 0; }
  bool Flush(Handle) override { return false; }
  std::uint32_t Read(Handle, std::uint8_t*, std::uint32_t) override { return 0; }
  bool GetLineSettings(Handle, LineSettings*) override { return false; }
  bool SetLineSettings(Handle, const LineSettings&) override { return false; }
  bool SetReadsImmediate(Handle) override { return false; }
  bool SetQueueSizes(Handle, std::uint32_t, std::uint32_t) override { return false; }
  bool Purge(Handle, std::uint32_t) override { return false; }
  bool GetLineStatus(Handle, LineStatus*) override { return false; }
  bool GetModemLines(Handle, std::uint32_t*) override { return false; }
  int LineFunction(Handle, int) override { return 0; }
  Handle OpenFile(const char*) override { return kNoHandle; }
  bool FileSize(Handle, std::uint64_t*) override { return false; }
  std::uint32_t ReadAt(Handle, std::uint64_t, std::uint8_t*, std::uint32_t) override { return 0; }
  std::uint32_t TickCount() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  }
  SystemTime GetSystemTime() override { return {}; }
  bool GetVersion(VersionRecord* r) override {
    r->platform_id = kPlatformNt;
    return true;
  }
  std::uint32_t LastError() override { return 0; }
  std::uint8_t ParallelStatus(int) override { return 0x90; }
  std::uint8_t ParallelPrint(int, std::uint8_t) override { return 0x90; }
};

}  // namespace

Platform& DefaultPlatform() {
  static PosixPlatform instance;
  return instance;
}

}  // namespace kq::platform
