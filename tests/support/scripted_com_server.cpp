#include "tests/support/scripted_com_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kq::test {
namespace {

// The Telnet and COM port control numbers this server knows.
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
constexpr std::uint8_t kComPortOption = 44, kEcho = 1, kTerminalType = 24;
constexpr std::uint8_t kSetModemMask = 11;
constexpr std::uint8_t kNotifyModem = 107;  // the server's number of NOTIFY-MODEMSTATE

using Clock = std::chrono::steady_clock;

}  // namespace

ScriptedComServer::ScriptedComServer(Script script) : script_(script) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (script_.receive_buffer > 0) {
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &script_.receive_buffer,
               sizeof script_.receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_fd_, 4);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

ScriptedComServer::~ScriptedComServer() {
  stopping_ = true;
  thread_.join();
  if (client_ >= 0) close(client_);
  close(listen_fd_);
}

std::string ScriptedComServer::Url() const {
  return "rfc2217://127.0.0.1:" + std::to_string(port_);
}

void ScriptedComServer::Run() {
  while (!stopping_ && client_ < 0) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) client_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (client_ >= 0 && script_.insist_on_replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write({kIac, kDo, kTerminalType, kIac, kWill, kEcho});
  }
  std::uint8_t buffer[4096];
  while (!stopping_ && client_ >= 0) {
    if (flooding_) {
      Bytes flood;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        flood = flood_;
      }
      pollfd out{client_, POLLOUT, 0};
      if (poll(&out, 1, 1) > 0) (void)!send(client_, flood.data(), flood.size(), MSG_NOSIGNAL);
    }
    if (!reading_) {
      paused_ = true;
      usleep(1000);
      continue;
    }
    paused_ = false;
    pollfd p{client_, POLLIN, 0};
    if (poll(&p, 1, flooding_ ? 0 : 10) <= 0) continue;
    const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    Take(buffer, static_cast<std::size_t>(n));
  }
}

void ScriptedComServer::Take(const std::uint8_t* wire, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = wire[i];
    switch (state_) {
      case State::kData:
        if (b == kIac) {
          state_ = State::kIac;
        } else {
          data_.push_back(b);
        }
        break;
      case State::kIac:
        if (b == kIac) {
          data_.push_back(b);
          state_ = State::kData;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::kVerb;
        } else if (b == kSb) {
          sb_.clear();
          state_ = State::kSb;
        } else {
          malformed_ = true;  // no other Telnet command is ever sent by the client
          state_ = State::kData;
        }
        break;
      case State::kVerb:
        Answer(verb_, b);
        state_ = State::kData;
        break;
      case State::kSb:
        if (b == kIac) {
          state_ = State::kSbIac;
        } else {
          sb_.push_back(b);
        }
        break;
      case State::kSbIac:
        if (b == kIac) {
          sb_.push_back(b);
          state_ = State::kSb;
        } else if (b == kSe) {
          if (sb_.size() >= 2 && sb_[0] == kComPortOption) {
            const Command c{sb_[1], Bytes(sb_.begin() + 2, sb_.end())};
            commands_.push_back(c);
            if (c.command == kSetModemMask && script_.modem_lines >= 0) {
              Write({kIac, kSb, kComPortOption, kNotifyModem,
                     static_cast<std::uint8_t>(script_.modem_lines), kIac, kSe});
            }
          } else {
            malformed_ = true;
          }
          state_ = State::kData;
        } else {
          malformed_ = true;
          state_ = State::kData;
        }
        break;
    }
  }
}

void ScriptedComServer::Answer(std::uint8_t verb, std::uint8_t option) {
  // WILL x -> DO x (DONT for a refused COM port option); DO x -> WILL x. WONT and DONT need none.
  if (verb == kWont && option == kTerminalType) {
    refused_terminal_type_ = true;
    if (asked_) {
      asked_ = false;
      Write(then_);
    }
  }
  if (verb == kDont && option == kEcho) refused_echo_ = true;
  const bool answered = refused_terminal_type_ && refused_echo_;
  if (agree_deferred_ && answered) {
    agree_deferred_ = false;
    Write({kIac, kDo, kComPortOption});
  }
  if (verb == kWill && option == kComPortOption && script_.insist_on_replies && !answered) {
    agree_deferred_ = true;
  } else if (verb == kWill) {
    const bool agree = option != kComPortOption || script_.agree_com_port;
    Write({kIac, agree ? kDo : kDont, option});
  } else if (verb == kDo) {
    Write({kIac, kWill, option});
  } else if (verb != kWont && verb != kDont) {
    malformed_ = true;
  }
}

void ScriptedComServer::Write(const Bytes& wire) {
  (void)!send(client_, wire.data(), wire.size(), MSG_NOSIGNAL);
}

void ScriptedComServer::PauseReading() {
  paused_ = false;
  reading_ = false;
  const auto end = Clock::now() + std::chrono::seconds(2);  // a server that stopped serving
  while (!paused_ && Clock::now() < end) usleep(500);
}

void ScriptedComServer::Drop() {
  if (client_ >= 0) shutdown(client_, SHUT_RDWR);
}

int ScriptedComServer::Unread() {
  int n = 0;
  return client_ >= 0 && ioctl(client_, FIONREAD, &n) == 0 ? n : -1;
}

void ScriptedComServer::SendWire(const Bytes& wire) {
  std::lock_guard<std::mutex> lock(mutex_);
  Write(wire);
}

void ScriptedComServer::AskThen(const Bytes& then) {
  std::lock_guard<std::mutex> lock(mutex_);
  then_ = then;
  asked_ = true;
  Write({kIac, kDo, kTerminalType});
}

void ScriptedComServer::Flood(const Bytes& wire) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flood_ = wire;
  }
  flooding_ = true;
}

ScriptedComServer::Bytes ScriptedComServer::WaitForData(std::size_t n, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (data_.size() >= n || Clock::now() >= end) return data_;
    }
    usleep(2000);
  }
}

std::vector<ScriptedComServer::Command> ScriptedComServer::WaitForCommands(std::size_t n,
                                                                           int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (commands_.size() >= n || Clock::now() >= end) return commands_;
    }
    usleep(2000);
  }
}

bool ScriptedComServer::malformed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return malformed_;
}

}  // namespace kq::test
