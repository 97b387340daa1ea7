/*
 * Fans published events out to per-client queues. Publish puts one formatted text in each live
 * queue, and Take waits for the next event of its own client. One mutex guards the list, the
 * queues and both flags.
 */
#include "tools/kq-serve/events.h"

#include <algorithm>

namespace kqserve {

std::string EventHub::Format(const std::string& name, const std::string& data) {
  // The data is one line of JSON: it never holds a newline of its own.
  return "event: " + name + "\ndata: " + data + "\n\n";
}

std::shared_ptr<EventHub::Client> EventHub::Join(std::vector<std::string> first) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After Stop no new client gets in, the same nullptr as for a full hub.
  if (clients_.size() >= kMaxClients || stopping_) return nullptr;
  auto client = std::make_shared<Client>();
  for (std::string& e : first) client->queue.push_back(std::move(e));
  clients_.push_back(client);
  return client;
}

void EventHub::Leave(const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.remove(client);
}

void EventHub::Publish(const std::string& name, const std::string& data) {
  const std::string event = Format(name, data);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : clients_) {
      if (c->dropped) continue;
      if (c->queue.size() >= kMaxQueued) {
        // A dropped client gives its queued events back at once but stays in the list, counting
        // towards kMaxClients, until Leave.
        c->dropped = true;
        c->queue.clear();
        continue;
      }
      c->queue.push_back(event);
    }
  }
  // All clients wait on one condition variable, so waking just one could reach a client with
  // nothing queued.
  changed_.notify_all();
}

EventHub::Next EventHub::Take(Client& client, std::string* out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, wait,
                    [&] { return stopping_ || client.dropped || !client.queue.empty(); });
  // Stopping and being dropped come before queued events.
  if (stopping_) return Next::kStopped;
  if (client.dropped) return Next::kDropped;
  if (client.queue.empty()) return Next::kIdle;
  *out = std::move(client.queue.front());
  client.queue.pop_front();
  return Next::kData;
}

void EventHub::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

std::size_t EventHub::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

}  // namespace kqserve
