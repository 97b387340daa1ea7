#include "tools/common/connection_guard.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace kq::tools {
namespace {

// The bytes of the connection the client has acknowledged: what it has taken of an answer.
std::uint64_t Acknowledged(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_acked;
}

}  // namespace

void ConnectionGuard::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void ConnectionGuard::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectionGuard::Opened(const void* key, int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Watch& w = watched_[key];
    w = Watch{};
    w.fd = fd;
    w.deadline = Clock::now() + header_time_;
  }
  changed_.notify_all();
}

void ConnectionGuard::Arrived(const void* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  {
    const auto it = watched_.find(key);
    if (it == watched_.end()) return;
    Watch& w = it->second;
    w.deadline = Clock::time_point::max();
    w.answering = true;
    w.was_full = false;
  }
  changed_.notify_all();
}

void ConnectionGuard::RequestDone(const void* key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = watched_.find(key);
    if (it == watched_.end() || it->second.stream) return;
    it->second.answering = false;
    it->second.deadline = Clock::now() + header_time_;
  }
  changed_.notify_all();
}

void ConnectionGuard::StreamStarted(const void* key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = watched_.find(key);
    if (it == watched_.end()) return;
    it->second.stream = true;
    it->second.answering = false;
    it->second.was_full = false;
    it->second.deadline = Clock::time_point::max();
    // A fixed, small send buffer: the queue a client that does not read can make the kernel
    // keep is bounded, and a full one is seen soon.
    const int size = kStreamBuffer;
    setsockopt(it->second.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  changed_.notify_all();
}

void ConnectionGuard::Took(const void* key, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = watched_.find(key);
  if (it != watched_.end()) it->second.taken += bytes;
}

void ConnectionGuard::Closed(const void* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.erase(key);
}

void ConnectionGuard::Drop(const void* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = watched_.find(key);
  if (it != watched_.end()) DropLocked(it->second, true);
}

std::uint64_t ConnectionGuard::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void ConnectionGuard::DropLocked(Watch& w, bool reset) {
  if (w.dropped) return;
  w.dropped = true;
  ++dropped_;
  // Called with the lock held, and a connection is forgotten (Closed) before its socket is
  // closed: the descriptor is still this connection's.
  if (reset) {
    // Nothing more for a client that takes nothing: the close discards the queue and resets.
    const linger now{1, 0};
    setsockopt(w.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  shutdown(w.fd, SHUT_RDWR);
}

void ConnectionGuard::Run() {
  const auto look_every = std::max(header_time_ / 10, std::chrono::milliseconds(1));
  std::unique_lock<std::mutex> lock(mutex_);
  auto next_look = Clock::now() + look_every;
  while (!stopping_) {
    auto wake = Clock::time_point::max();
    bool sending = false;
    for (const auto& [key, w] : watched_) {
      if (!w.dropped) wake = std::min(wake, w.deadline);
      sending = sending || ((w.stream || w.answering) && !w.dropped);
    }
    if (sending) wake = std::min(wake, next_look);
    if (wake == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wake);
    }
    if (stopping_) break;
    const auto now = Clock::now();
    for (auto& [key, w] : watched_) {
      if (!w.dropped && now >= w.deadline) DropLocked(w, false);
    }
    if (now < next_look) continue;
    next_look = now + look_every;
    for (auto& [key, w] : watched_) {
      if ((!w.stream && !w.answering) || w.dropped) continue;
      pollfd p{w.fd, POLLOUT, 0};
      const bool full = poll(&p, 1, 0) == 0;
      // What a stream has handed to its socket; what an answer's client has acknowledged.
      const std::uint64_t taken = w.stream ? w.taken : Acknowledged(w.fd);
      if (full && w.was_full && taken == w.taken_seen) {
        DropLocked(w, true);
        continue;
      }
      w.was_full = full;
      w.taken_seen = taken;
    }
  }
}

}  // namespace kq::tools
