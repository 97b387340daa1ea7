// A plain TCP client for the emulators' network ports: bytes out as they stand, bytes in until
// the test has what it waits for.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace kq::test {

class TcpClient {
 public:
  explicit TcpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads until `done` holds for what has arrived, the peer hangs up, or timeout_ms passed.
  std::vector<std::uint8_t> ReadUntil(
      const std::function<bool(const std::vector<std::uint8_t>&)>& done, int timeout_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(in_) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      std::uint8_t buf[256];
      if (poll(&p, 1, 20) > 0) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        in_.insert(in_.end(), buf, buf + n);
      }
    }
    return in_;
  }
  // The first `n` bytes to arrive (fewer when they do not come in time), removed from the input.
  std::vector<std::uint8_t> Take(std::size_t n, int timeout_ms = 3000) {
    ReadUntil([n](const auto& in) { return in.size() >= n; }, timeout_ms);
    const std::size_t count = std::min(n, in_.size());
    std::vector<std::uint8_t> out(in_.begin(), in_.begin() + static_cast<long>(count));
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(count));
    return out;
  }
  void Clear() { in_.clear(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::vector<std::uint8_t> in_;
};

}  // namespace kq::test
