// The raw TCP transport of a device: see tcp_listener.h.
#include "tools/kqemu/links/tcp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kqemu {

TcpListener::~TcpListener() {
  CloseClient();
  if (listen_ >= 0) close(listen_);
}

bool TcpListener::ParseAddress(const std::string& text, std::string& host, long& port,
                               std::string& why) {
  std::string port_text = text;
  host = "127.0.0.1";
  auto refuse = [&why](const char* what) {
    why = what;
    return false;
  };
  if (!text.empty() && text[0] == '[') {
    const std::size_t end = text.find("]:");
    if (end == std::string::npos) return refuse("an IPv6 host is [HOST]:PORT");
    if (end == 1) return refuse("no host between the brackets");
    host = text.substr(1, end - 1);
    port_text = text.substr(end + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    if (colon == 0) return refuse("no host before the colon (the port alone serves 127.0.0.1)");
    if (text.find(':') != colon) return refuse("an IPv6 host needs its brackets: [HOST]:PORT");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
      port_text.size() > 5)
    return refuse("the port is a number from 0 to 65535");
  port = std::strtol(port_text.c_str(), nullptr, 10);
  if (port > 65535) return refuse("the port is a number from 0 to 65535");
  return true;
}

bool TcpListener::Start(const std::string& host, long port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = host + ": " + gai_strerror(rc);
    return false;
  }
  error = "no address for " + host;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 8) != 0) {
      error = std::strerror(errno);
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char name[INET6_ADDRSTRLEN] = "";
    if (bound.ss_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&bound);
      inet_ntop(AF_INET6, &a6->sin6_addr, name, sizeof name);
      port_ = ntohs(a6->sin6_port);
      host_ = std::string("[") + name + "]";
    } else {
      const auto* a4 = reinterpret_cast<const sockaddr_in*>(&bound);
      inet_ntop(AF_INET, &a4->sin_addr, name, sizeof name);
      port_ = ntohs(a4->sin_port);
      host_ = name;
    }
    listen_ = fd;
    break;
  }
  freeaddrinfo(found);
  return listen_ >= 0;
}

std::string TcpListener::Address() const { return "tcp://" + host_ + ":" + std::to_string(port_); }

ssize_t TcpListener::Read(std::uint8_t* buf, std::size_t size) {
  if (client_ < 0) {
    client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client_ >= 0) {
      new_client_ = true;
      // Status answers are a byte or four: they go out at once, not after Nagle's wait.
      int one = 1;
      setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return 0;
  }
  const ssize_t n = read(client_, buf, size);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    CloseClient();
    return 0;
  }
  return n;
}

void TcpListener::Write(std::vector<std::uint8_t>& bytes) {
  if (client_ < 0) {
    bytes.clear();
    bytes.shrink_to_fit();
    return;
  }
  while (!bytes.empty()) {
    const ssize_t n = send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest when there is room, as far as it is kept.
      if (bytes.size() > kMaxWaiting) {
        bytes.resize(kMaxWaiting);
        bytes.shrink_to_fit();
      }
      return;
    }
    if (n <= 0) {
      CloseClient();
      bytes.clear();
      return;
    }
    bytes.erase(bytes.begin(), bytes.begin() + n);
  }
}

void TcpListener::CloseClient() {
  if (client_ >= 0) close(client_);
  client_ = -1;
}

}  // namespace kqemu
