// The Server-Sent Events of /v1/events: every client has its own queue of whole events, so a
// slow one never holds up the others; one that lets its queue fill up is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kqserve {

class EventHub {
 public:
  static constexpr std::size_t kMaxClients = 64;
  static constexpr std::size_t kMaxQueued = 256;

  struct Client {
    std::deque<std::string> queue;
    bool dropped = false;
  };
  enum class Next { kData, kIdle, kDropped, kStopped };

  // A new client whose queue starts with `first` (events already formatted); nullptr when
  // kMaxClients are connected.
  std::shared_ptr<Client> Join(std::vector<std::string> first);
  void Leave(const std::shared_ptr<Client>& client);
  // Queues "event: NAME\ndata: DATA\n\n" for every client.
  void Publish(const std::string& name, const std::string& data);
  // The client's next event in `out`, waiting up to `wait` for one.
  Next Take(Client& client, std::string* out, std::chrono::milliseconds wait);
  // Ends every stream.
  void Stop();
  std::size_t clients() const;

  static std::string Format(const std::string& name, const std::string& data);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Client>> clients_;
  bool stopping_ = false;
};

}  // namespace kqserve
