// The device's end of the line, one class a transport: a pseudo-terminal, an RFC 2217 server,
// or a network printer's raw TCP port. The emulator's loop polls fd() and reads, writes and
// shows its faults through this.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "tools/common/rfc2217_server.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/links/pty.h"
#include "tools/kqemu/links/tcp_listener.h"

namespace kqemu {

// The device's end of the line: a pseudo-terminal or an RFC 2217 server.
class Wire {
 public:
  virtual ~Wire() = default;
  // Polled for input; Read is called when it is readable.
  virtual int fd() const = 0;
  virtual ssize_t Read(std::uint8_t* buf, std::size_t size) = 0;
  // Sends what it can of `bytes` and removes what was sent.
  virtual void Write(std::vector<std::uint8_t>& bytes) = 0;
  // Whether Write left something for when the line has room (poll for POLLOUT).
  virtual bool Blocked(const std::vector<std::uint8_t>& bytes) const { return !bytes.empty(); }
  // The line speed the host set; 0 when not known.
  virtual unsigned Baud() const = 0;
  // A pty has no CTS: with cts-off the emulator stops reading instead. A server drops CTS.
  virtual bool ReadsWithCtsOff() const = 0;
  virtual void ShowFaults(const Faults& faults) { (void)faults; }
  // True once after a new host has connected (a TCP client).
  virtual bool TakeNewClient() { return false; }
};

class PtyWire : public Wire {
 public:
  PtyWire(int master, int slave) : master_(master), slave_(slave) {}
  int fd() const override { return master_; }
  ssize_t Read(std::uint8_t* buf, std::size_t size) override { return read(master_, buf, size); }
  void Write(std::vector<std::uint8_t>& bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = write(master_, bytes.data(), bytes.size());
      if (n <= 0) return;  // the rest goes when the pty has room again
      bytes.erase(bytes.begin(), bytes.begin() + n);
    }
  }
  unsigned Baud() const override {
    termios tio{};
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) return 0;
    return BaudOf(cfgetospeed(&tio));
  }
  bool ReadsWithCtsOff() const override { return false; }

 private:
  int master_;
  int slave_;
};

// Data from the server's thread is queued and signalled through a pipe that poll() watches.
class Rfc2217Wire : public Wire {
 public:
  explicit Rfc2217Wire(kq::tools::Rfc2217Server& server) : server_(server) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    server_.OnData([this](kq::tools::Rfc2217Server&, const kq::tools::Rfc2217Server::Bytes& d) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.insert(queue_.end(), d.begin(), d.end());
      }
      const char byte = 1;
      (void)!write(wake_[1], &byte, 1);
    });
  }
  ~Rfc2217Wire() override {
    server_.OnData({});
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  int fd() const override { return wake_[0]; }
  ssize_t Read(std::uint8_t* buf, std::size_t size) override {
    char drain[256];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = std::min(size, queue_.size());
    std::copy(queue_.begin(), queue_.begin() + static_cast<long>(n), buf);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
    if (!queue_.empty()) {
      const char byte = 1;  // more to read: stay readable
      (void)!write(wake_[1], &byte, 1);
    }
    return static_cast<ssize_t>(n);
  }
  void Write(std::vector<std::uint8_t>& bytes) override {
    if (!bytes.empty()) server_.Send(bytes);
    bytes.clear();
  }
  unsigned Baud() const override { return server_.line().baud; }
  bool ReadsWithCtsOff() const override { return true; }
  void ShowFaults(const Faults& faults) override {
    // CTS, DSR and carrier on; CTS dropped with cts-off.
    constexpr std::uint8_t kCts = 0x10, kDsr = 0x20, kDcd = 0x80;
    const std::uint8_t lines = (faults.Has(Fault::kCtsOff) ? 0 : kCts) | kDsr | kDcd;
    if (lines != lines_) {
      lines_ = lines;
      server_.SetModemLines(lines);
    }
  }

 private:
  kq::tools::Rfc2217Server& server_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::deque<std::uint8_t> queue_;
  std::uint8_t lines_ = 0xFF;
};

// A network printer's raw port: no line speed, and no CTS, so cts-off stops the reading.
class TcpWire : public Wire {
 public:
  explicit TcpWire(TcpListener& listener) : listener_(listener) {}
  int fd() const override { return listener_.fd(); }
  ssize_t Read(std::uint8_t* buf, std::size_t size) override { return listener_.Read(buf, size); }
  void Write(std::vector<std::uint8_t>& bytes) override { listener_.Write(bytes); }
  unsigned Baud() const override { return 0; }
  bool ReadsWithCtsOff() const override { return false; }
  bool TakeNewClient() override { return listener_.TakeNewClient(); }

 private:
  TcpListener& listener_;
};

}  // namespace kqemu
