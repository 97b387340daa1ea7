// Server-Sent Events for many clients at once. Every client has its own bounded queue of whole
// events, so a slow one never holds up the others. Either every event is queued, and a client
// that lets its queue fill up is dropped (kq-serve's status and job events); or each event is the
// whole state, a new client is sent the newest at once and one that falls behind skips to the
// newest (the live views).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/http_server.h"

namespace kq::tools {

class EventStreams {
 public:
  struct Options {
    std::size_t max_clients = 64;
    std::size_t max_queued = 256;
    bool newest_only = false;
    // A stream with nothing to say sends a comment this often, so that a dead client is found
    // and neither the browser nor the server's idle time closes a live one.
    std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  };

  explicit EventStreams(Options options) : options_(options) {}

  // "event: NAME\ndata: DATA\n\n", or without the event line when `name` is empty. The data is
  // one line (of JSON): it holds no newline of its own.
  static std::string Format(const std::string& name, const std::string& data);
  // Queues a formatted event for every client.
  void Publish(std::string event);
  // The streamed answer for a new client whose queue starts with `first` (formatted events; with
  // newest_only, the newest event instead); nothing when max_clients are connected or the streams
  // are stopped.
  std::optional<HttpResponse> Join(std::vector<std::string> first = {});
  // Ends every stream.
  void Stop();
  std::size_t clients() const;

 private:
  struct Client {
    std::deque<std::string> queue;
    bool dropped = false;
  };
  enum class Next { kData, kIdle, kDropped, kStopped };

  // The client's next event in `out`, waiting a little for one.
  Next Take(Client& client, std::string* out);
  void Leave(const std::shared_ptr<Client>& client);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Client>> clients_;
  std::string newest_;
  bool stopping_ = false;
};

}  // namespace kq::tools
