// The test and emulator side of the Telnet COM port control (see rfc2217_server.h): the
// listening socket, the client's connection and what the owner asks; the Telnet side is in
// rfc2217_telnet.cpp.
#include "tools/common/rfc2217_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tools/common/rfc2217_codes.h"

namespace kq::tools {

using namespace rfc2217;

Rfc2217Server::Rfc2217Server(Options options) : options_(std::move(options)) {}

Rfc2217Server::~Rfc2217Server() { Stop(); }

bool Rfc2217Server::Start() {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (options_.address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(options_.port);
    if (inet_pton(AF_INET6, options_.address.c_str(), &a6->sin6_addr) != 1) {
      errno = EINVAL;
      return false;
    }
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &a4->sin_addr) != 1) {
      errno = EINVAL;
      return false;
    }
    len = sizeof *a4;
  }
  listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 4) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    const int error = errno;  // the caller says why
    close(listen_fd_);
    errno = error;
    listen_fd_ = -1;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Rfc2217Server::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const char b = 's';
  (void)!write(wake_[1], &b, 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

void Rfc2217Server::Run() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
      client_ = client;
      com_port_ = binary_in_ = binary_out_ = false;
      modem_mask_ = 0xFF;  // until the client sets its own
      disconnect_ = false;
      changed_.notify_all();
    }
    Serve(client);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client_ = -1;
      changed_.notify_all();
    }
    close(client);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
  }
}

void Rfc2217Server::Serve(int client) {
  parse_ = Parse::kData;
  sb_.clear();
  std::uint8_t buffer[4096];
  while (true) {
    pollfd p[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, 50) < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || disconnect_) return;
    }
    if (p[1].revents != 0) {
      char drain[16];
      (void)!read(wake_[0], drain, sizeof drain);
      continue;
    }
    if (p[0].revents == 0) continue;
    ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) return;
    if (!options_.negotiate) continue;  // a server that hangs: reads and never answers
    Bytes data;
    Process(buffer, static_cast<std::size_t>(n), &data);
  }
}

void Rfc2217Server::Deliver(Bytes* data, const DataHandler& handler) {
  if (data->empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.insert(received_.end(), data->begin(), data->end());
    changed_.notify_all();
  }
  if (handler) handler(*this, *data);  // outside the lock: it may Send
  data->clear();
}

void Rfc2217Server::OnData(DataHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void Rfc2217Server::SetModemLines(std::uint8_t lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines &= 0xF0;
  const std::uint8_t changed = static_cast<std::uint8_t>(lines ^ modem_);
  std::uint8_t delta = 0;
  if (changed & 0x10) delta |= 0x01;
  if (changed & 0x20) delta |= 0x02;
  if ((changed & 0x40) && !(lines & 0x40)) delta |= 0x04;  // trailing edge of the ring
  if (changed & 0x80) delta |= 0x08;
  modem_ = lines;
  if (changed == 0 || client_ < 0 || !com_port_) return;
  const std::uint8_t state = static_cast<std::uint8_t>((lines | delta) & modem_mask_);
  if (modem_mask_ != 0) SendCommand(107, &state, 1);
}

void Rfc2217Server::Send(const Bytes& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes out;
  out.reserve(data.size());
  for (std::uint8_t b : data) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
  }
  SendRaw(out.data(), out.size());
}

void Rfc2217Server::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnect_ = true;
}

Rfc2217Server::Line Rfc2217Server::line() {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_;
}

Rfc2217Server::Bytes Rfc2217Server::controls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

Rfc2217Server::Bytes Rfc2217Server::purges() {
  std::lock_guard<std::mutex> lock(mutex_);
  return purges_;
}

Rfc2217Server::Bytes Rfc2217Server::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void Rfc2217Server::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

int Rfc2217Server::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool Rfc2217Server::com_port_agreed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return com_port_;
}

bool Rfc2217Server::binary_agreed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return binary_in_ && binary_out_;
}

bool Rfc2217Server::WaitUntil(const std::function<bool(Rfc2217Server&)>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // `done` takes the lock through the getters; a short wait catches a change made in between.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kq::tools
