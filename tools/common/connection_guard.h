// Keeps an HTTP server's few connections for clients that use them: a connection that has not
// sent a whole request (headers and body) within the header time of its opening (or of the end
// of its last request), and one that takes nothing of its answer or event stream while its
// socket is full, are dropped, so that no number of slow, idle or stalled clients can hold every
// connection the server has.
//
// The server tells the guard what happens to each connection (keyed by an opaque pointer, with
// its socket); the guard's thread shuts a dropped connection's socket down, and the server's own
// thread for it then sees the end and closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace kq::tools {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kHeaderTime{10000};
  // What the kernel holds for an event client: at most this much waits to be sent.
  static constexpr int kStreamBuffer = 64 * 1024;

  ConnectionGuard() = default;
  ~ConnectionGuard() { Stop(); }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // The header time, before Start. A connection being answered, and an event client, is looked
  // at every tenth of it (every second by default) and dropped when its socket was full at two
  // looks in a row with nothing taken.
  void SetHeaderTime(std::chrono::milliseconds time) { header_time_ = time; }
  void Start();
  void Stop();

  void Opened(const void* key, int fd);
  // The whole request is in: no deadline while it is answered.
  void Arrived(const void* key);
  // The request was answered; the next one's headers are due within the header time.
  void RequestDone(const void* key);
  // The connection is an event stream from now on; `Took` counts what it hands to its socket.
  void StreamStarted(const void* key);
  void Took(const void* key, std::size_t bytes);
  void Closed(const void* key);
  // Drops the connection now, resetting it: what is queued for it is discarded.
  void Drop(const void* key);

  // How many connections the guard has dropped.
  std::uint64_t dropped() const;

 private:
  struct Watch {
    int fd = -1;
    Clock::time_point deadline = Clock::time_point::max();
    bool stream = false;
    bool answering = false;        // its whole request is in, its answer not all gone
    std::uint64_t taken = 0;       // bytes the stream handed to its socket
    std::uint64_t taken_seen = 0;  // ... at the last look (for an answer: what the client has
                                   // acknowledged, as TCP counts it)
    bool was_full = false;         // its socket took no more at the last look
    bool dropped = false;
  };
  void Run();
  void DropLocked(Watch& watch, bool reset);

  std::chrono::milliseconds header_time_ = kHeaderTime;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const void*, Watch> watched_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kq::tools
