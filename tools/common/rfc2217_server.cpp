// The test and emulator side of the Telnet COM port control: see rfc2217_server.h.
#include "tools/common/rfc2217_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kq::tools {
namespace {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COMPORT = 44;
constexpr std::uint8_t SERVER = 100;  // added to a client command number in the server's answer

}  // namespace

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
    if (inet_pton(AF_INET6, options_.address.c_str(), &a6->sin6_addr) != 1) return false;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &a4->sin_addr) != 1) return false;
    len = sizeof *a4;
  }
  listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 4) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(listen_fd_);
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

void Rfc2217Server::Process(const std::uint8_t* wire, std::size_t count, Bytes* data) {
  DataHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = wire[i];
    switch (parse_) {
      case Parse::kData:
        if (b == IAC) {
          parse_ = Parse::kIac;
        } else {
          data->push_back(b);
        }
        break;
      case Parse::kIac:
        if (b == IAC) {
          data->push_back(b);
          parse_ = Parse::kData;
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          verb_ = b;
          parse_ = Parse::kVerb;
        } else if (b == SB) {
          sb_.clear();
          parse_ = Parse::kSbData;
        } else {
          parse_ = Parse::kData;
        }
        break;
      case Parse::kVerb:
        Command(verb_, b);
        parse_ = Parse::kData;
        break;
      case Parse::kSbData:
        if (b == IAC) {
          parse_ = Parse::kSbIac;
        } else if (sb_.size() < 64) {
          sb_.push_back(b);
        }
        break;
      case Parse::kSbIac:
        if (b == SE) {
          // Data before a command reaches the callback before the command takes effect.
          Deliver(data, handler);
          Subnegotiation();
          parse_ = Parse::kData;
        } else {
          if (b == IAC && sb_.size() < 64) sb_.push_back(b);
          parse_ = Parse::kSbData;
        }
        break;
    }
  }
  Deliver(data, handler);
}

void Rfc2217Server::Command(std::uint8_t verb, std::uint8_t option) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto reply = [this](std::uint8_t v, std::uint8_t o) {
    const std::uint8_t bytes[] = {IAC, v, o};
    SendRaw(bytes, sizeof bytes);
  };
  if (verb == WILL) {
    // The client offers to perform an option.
    if (option == OPT_COMPORT) {
      const bool first = !com_port_;
      if (first) reply(DO, option);
      com_port_ = true;
      // The mask starts at 255: a client that never sets one still learns CTS, DSR and CD.
      if (first) NotifyModemLocked();
    } else if (option == OPT_BINARY) {
      if (!binary_in_) reply(DO, option);
      binary_in_ = true;
    } else if (option == OPT_SGA) {
      reply(DO, option);
    } else {
      reply(DONT, option);
    }
  } else if (verb == DO) {
    // The client asks the server to perform an option.
    if (option == OPT_BINARY) {
      if (!binary_out_) reply(WILL, option);
      binary_out_ = true;
    } else if (option == OPT_SGA) {
      reply(WILL, option);
    } else {
      reply(WONT, option);
    }
  } else if (verb == WONT) {
    if (option == OPT_COMPORT) com_port_ = false;
    if (option == OPT_BINARY) binary_in_ = false;
  } else if (verb == DONT) {
    if (option == OPT_BINARY) binary_out_ = false;
  }
  changed_.notify_all();
}

void Rfc2217Server::Subnegotiation() {
  if (sb_.size() < 2 || sb_[0] != OPT_COMPORT) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint8_t command = sb_[1];
  const std::uint8_t* value = sb_.data() + 2;
  const std::size_t size = sb_.size() - 2;
  const std::uint8_t answer = static_cast<std::uint8_t>(command + SERVER);
  switch (command) {
    case 1: {  // SET-BAUDRATE
      if (size != 4) break;
      const std::uint32_t baud = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                 (std::uint32_t{value[2]} << 8) | value[3];
      if (baud != 0) line_.baud = baud;
      const std::uint8_t now[4] = {
          static_cast<std::uint8_t>(line_.baud >> 24), static_cast<std::uint8_t>(line_.baud >> 16),
          static_cast<std::uint8_t>(line_.baud >> 8), static_cast<std::uint8_t>(line_.baud)};
      if (options_.acknowledge) SendCommand(answer, now, 4);
      break;
    }
    case 2:  // SET-DATASIZE
    case 3:  // SET-PARITY
    case 4:  // SET-STOPSIZE
    {
      if (size != 1) break;
      std::uint8_t& field = command == 2   ? line_.data_size
                            : command == 3 ? line_.parity
                                           : line_.stop_size;
      if (value[0] != 0) field = value[0];
      if (options_.acknowledge) SendCommand(answer, &field, 1);
      break;
    }
    case 5:  // SET-CONTROL
      if (size != 1) break;
      controls_.push_back(value[0]);
      switch (value[0]) {
        case 5:
          line_.brk = true;
          break;
        case 6:
          line_.brk = false;
          break;
        case 8:
          line_.dtr = true;
          break;
        case 9:
          line_.dtr = false;
          break;
        case 11:
          line_.rts = true;
          break;
        case 12:
          line_.rts = false;
          break;
        default:
          break;
      }
      if (options_.acknowledge) SendCommand(answer, value, 1);
      break;
    case 10:  // SET-LINESTATE-MASK
      if (size == 1 && options_.acknowledge) SendCommand(answer, value, 1);
      break;
    case 11:  // SET-MODEMSTATE-MASK
      if (size != 1) break;
      modem_mask_ = value[0];
      if (options_.acknowledge) SendCommand(answer, value, 1);
      NotifyModemLocked();
      break;
    case 12:  // PURGE-DATA
      if (size != 1) break;
      purges_.push_back(value[0]);
      if (options_.acknowledge) SendCommand(answer, value, 1);
      break;
    default:
      break;
  }
  changed_.notify_all();
}

void Rfc2217Server::NotifyModemLocked() {
  const std::uint8_t state = static_cast<std::uint8_t>(modem_ & modem_mask_);
  if (modem_mask_ != 0) SendCommand(107, &state, 1);
}

void Rfc2217Server::SendRaw(const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (client_ >= 0 && done < count) {
    ssize_t n = send(client_, bytes + done, count - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Rfc2217Server::SendCommand(std::uint8_t command, const std::uint8_t* value, std::size_t size) {
  Bytes out = {IAC, SB, OPT_COMPORT, command};
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(value[i]);
    if (value[i] == IAC) out.push_back(IAC);
  }
  out.push_back(IAC);
  out.push_back(SE);
  SendRaw(out.data(), out.size());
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
