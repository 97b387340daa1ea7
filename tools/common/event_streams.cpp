/*
 * Fans published events out to a queue per client, each drained by the stream callback of that
 * client's response. Join registers the client and builds the response: its stream callback calls
 * Take for each chunk, and its closed callback calls Leave. One mutex guards the queues and flags,
 * and one condition variable wakes the waiting streams. The callbacks hold a plain pointer to this
 * object, so it must outlive them.
 */
#include "tools/common/event_streams.h"

namespace kq::tools {
namespace {

// How long a stream waits for an event before it looks whether its client is still there.
constexpr auto kEventWait = std::chrono::milliseconds(250);

}  // namespace

std::string EventStreams::Format(const std::string& name, const std::string& data) {
  return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data + "\n\n";
}

void EventStreams::Publish(std::string event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : clients_) {
      if (c->dropped) continue;
      if (options_.newest_only) {
        // Replaces whatever is waiting, so the queue never holds more than one state here.
        c->queue.assign(1, event);
      } else if (c->queue.size() >= options_.max_queued) {
        // With the default limit of 256, the event that finds 256 waiting drops the client. It
        // stays in the list, still counted against max_clients, until its closed callback runs.
        c->dropped = true;
        c->queue.clear();
      } else {
        c->queue.push_back(event);
      }
    }
    // Moved only after the loop, which copies the event into the queues.
    if (options_.newest_only) newest_ = std::move(event);
  }
  changed_.notify_all();
}

std::optional<HttpResponse> EventStreams::Join(std::vector<std::string> first) {
  auto client = std::make_shared<Client>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clients_.size() >= options_.max_clients || stopping_) return std::nullopt;
    if (options_.newest_only) {
      if (!newest_.empty()) client->queue.push_back(newest_);
    } else {
      for (std::string& e : first) client->queue.push_back(std::move(e));
    }
    clients_.push_back(client);
  }
  HttpResponse r;
  r.type = "text/event-stream";
  // Held by pointer so that copies of the callback share one time, and so that the lambda, whose
  // own captures are const, can update it.
  auto last =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  r.stream = [this, client, last](std::string* chunk) {
    switch (Take(*client, chunk)) {
      case Next::kData:
        *last = std::chrono::steady_clock::now();
        return HttpResponse::Step::kMore;
      case Next::kIdle:
        if (std::chrono::steady_clock::now() - *last >= options_.keep_alive) {
          *chunk = ": keep-alive\n\n";
          *last = std::chrono::steady_clock::now();
        }
        return HttpResponse::Step::kMore;
      case Next::kDropped:
        return HttpResponse::Step::kDrop;
      case Next::kStopped:
        break;
    }
    return HttpResponse::Step::kEnd;
  };
  r.closed = [this, client] { Leave(client); };
  return r;
}

EventStreams::Next EventStreams::Take(Client& client, std::string* out) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, kEventWait,
                    [&] { return stopping_ || client.dropped || !client.queue.empty(); });
  // Stopping and dropping are tested before the queue, so events still waiting are not delivered
  // after either.
  if (stopping_) return Next::kStopped;
  if (client.dropped) return Next::kDropped;
  if (client.queue.empty()) return Next::kIdle;
  *out = std::move(client.queue.front());
  client.queue.pop_front();
  return Next::kData;
}

void EventStreams::Leave(const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.remove(client);
}

void EventStreams::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

std::size_t EventStreams::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

}  // namespace kq::tools
