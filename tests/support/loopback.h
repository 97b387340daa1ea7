// Loopback TCP endpoints for the network port tests: a listener on 127.0.0.1 or ::1 on a port
// of the kernel's choosing, and reads with a deadline. Tests never leave the loopback addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kq::test {

using Bytes = std::vector<std::uint8_t>;

class LoopbackListener {
 public:
  // Listens on `address` ("127.0.0.1" or "::1") with the given backlog; a `receive_buffer` above
  // 0 is the receive buffer of every accepted connection (a printer with little memory).
  explicit LoopbackListener(const char* address = "127.0.0.1", int backlog = 8,
                            int receive_buffer = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "tcp://127.0.0.1:PORT" (or with "[::1]") for this listener, with `scheme` in front.
  std::string Url(const char* scheme = "tcp") const;
  // Waits up to timeout_ms for a connection; its socket (the caller closes it) or -1.
  int Accept(int timeout_ms = 2000);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool ipv6_ = false;
};

// Reads from `fd` until `n` bytes came, the peer closed or timeout_ms passed.
Bytes ReadFor(int fd, std::size_t n, int timeout_ms = 2000);
// Whether ::1 can be bound here (containers often run without IPv6, loopback included).
bool Ipv6LoopbackAvailable();
// A loopback port that nothing listens on (bound and released again).
std::uint16_t UnusedLoopbackPort();
// Whether something accepts a connection on the port of 127.0.0.1 now (the connection is closed
// again at once).
bool LoopbackAnswers(std::uint16_t port);

// The socket inodes of this process's descriptors.
std::set<unsigned long> OwnSockets();

}  // namespace kq::test
