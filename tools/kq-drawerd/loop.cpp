#include "tools/kq-drawerd/loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/kq-drawerd/listener.h"
#include "tools/kq-drawerd/log.h"
#include "tools/kq-drawerd/protocol.h"

namespace kqd {
namespace {

constexpr std::int64_t kIncompleteLimitMs = 1000;
// Replies a client may leave unread before it is dropped; the library reads each at once.
constexpr std::size_t kMaxQueuedBytes = 64 * kReplySize;
// What is read of a client at a time, and what it may have sent beyond what was answered
// (requests behind an opening that waits for its pulse).
constexpr std::size_t kReadSize = 64 * kRequestSize;
constexpr std::size_t kMaxUnanswered = 64 * kRequestSize;

// Whether the peer of `fd` is still there: it has not closed its end. A till closes its
// connection when it gives up on a call, before it reports the failure.
bool StillConnected(int fd) {
  pollfd p{fd, 0, 0};
  while (poll(&p, 1, 0) < 0 && errno == EINTR) {
  }
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace

Loop::~Loop() {
  service_.Finish();
  for (const Client& c : clients_) close(c.fd);
}

// Sends what the client will take of its queued replies; false when it has gone.
bool Loop::Flush(Client& c) {
  while (!c.queued.empty()) {
    ssize_t n = send(c.fd, c.queued.data(), c.queued.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.queued.erase(0, static_cast<std::size_t>(n));
      if (c.queued.empty()) seam_.At(Point::kSent);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      Log(kDebug, "client %d gone before it took its replies", c.id);
      return false;
    }
  }
  return true;
}

// Queues and sends the replies the service has for the client; false when it is to be closed.
bool Loop::Answer(Client& c) {
  const std::string replies = service_.TakeReplies(c.id);
  if (replies.empty()) return Flush(c);
  c.queued += replies;
  if (c.queued.size() > kMaxQueuedBytes) {
    Log(kWarning, "client %d does not read its replies; disconnecting it", c.id);
    return false;
  }
  seam_.At(Point::kQueued);
  return Flush(c);
}

// Reads what the client sent and answers it; false when the connection is to be closed.
bool Loop::Serve(Client& c, short events) {
  if ((events & POLLOUT) != 0 && !Flush(c)) return false;
  if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  const std::size_t unanswered = service_.Unanswered(c.id);
  if (unanswered >= kMaxUnanswered) {
    // Not read until the pulse it waits for has ended; a client that has gone meanwhile has no
    // use for the answers.
    if ((events & (POLLHUP | POLLERR)) == 0) return true;
    Log(kWarning, "client %d left before its requests were answered", c.id);
    return false;
  }
  seam_.At(Point::kPolled);
  std::uint8_t buffer[kReadSize];
  ssize_t n =
      recv(c.fd, buffer, std::min(sizeof buffer, kMaxUnanswered - unanswered), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    if (unanswered % kRequestSize != 0) {
      Log(kWarning, "client %d left in the middle of a request", c.id);
    } else {
      Log(kDebug, "client %d disconnected", c.id);
    }
    return false;
  }
  seam_.At(Point::kRead);
  const std::int64_t now = clock_.NowMs();
  const std::size_t begun = unanswered % kRequestSize;
  const int fd = c.fd;
  if (!service_.Feed(c.id, buffer, static_cast<std::size_t>(n),
                     [fd] { return StillConnected(fd); })) {
    Log(kWarning, "client %d left before its request was answered; not carrying it out", c.id);
    return false;
  }
  c.heard = ++order_;
  c.heard_ms = now;
  // A new request begun: the one before was complete, or there was none.
  const std::size_t partial = service_.Unanswered(c.id) % kRequestSize;
  if (partial != 0 && (begun == 0 || begun + static_cast<std::size_t>(n) >= kRequestSize)) {
    c.request_began_ms = now;
  }
  return Answer(c);
}

// The wait that ends at the end of the pulse or the first incomplete request to expire; null
// for none.
const timespec* Loop::NextWait(timespec* ts) {
  const std::int64_t now = clock_.NowMs();
  std::int64_t wait = -1;
  const std::int64_t pulse_ends = service_.PulseEndsMs();
  if (pulse_ends >= 0) wait = std::max<std::int64_t>(0, pulse_ends - now);
  for (const Client& c : clients_) {
    if (service_.Unanswered(c.id) % kRequestSize == 0) continue;
    const std::int64_t left =
        std::max<std::int64_t>(0, c.request_began_ms + kIncompleteLimitMs - now);
    if (wait < 0 || left < wait) wait = left;
  }
  if (wait < 0) return nullptr;
  ts->tv_sec = static_cast<time_t>(wait / 1000);
  ts->tv_nsec = static_cast<long>(wait % 1000) * 1000000L;
  return ts;
}

void Loop::Accept() {
  for (int taken = 0; taken < kMaxClients; ++taken) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    if (static_cast<int>(clients_.size()) >= kMaxClients) {
      auto idlest =
          std::min_element(clients_.begin(), clients_.end(),
                           [](const Client& a, const Client& b) { return a.heard < b.heard; });
      Log(kInfo, "all %d places taken: closing client %d, idle for %lld ms", kMaxClients,
          idlest->id, static_cast<long long>(clock_.NowMs() - idlest->heard_ms));
      close(idlest->fd);
      service_.Remove(idlest->id);
      clients_.erase(idlest);
    }
    Client c;
    c.fd = fd;
    c.id = next_id_++;
    c.heard = ++order_;
    c.heard_ms = clock_.NowMs();
    service_.Add(c.id);
    clients_.push_back(std::move(c));
    Log(kDebug, "client %d connected", clients_.back().id);
  }
}

bool Loop::Step(const sigset_t* mask) {
  std::vector<pollfd> fds;
  fds.push_back({listener_, POLLIN, 0});
  for (const Client& c : clients_) {
    short events = c.queued.empty() ? 0 : POLLOUT;
    if (service_.Unanswered(c.id) < kMaxUnanswered) events |= POLLIN;
    fds.push_back({c.fd, events, 0});
  }
  timespec timeout{};
  const int r = ppoll(fds.data(), fds.size(), NextWait(&timeout), mask);
  if (r < 0) {
    if (errno == EINTR) return true;
    Log(kError, "poll: %s", std::strerror(errno));
    return false;
  }
  // Clients first: their indexes in `fds` are those of `clients_` before any is added.
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    if (fds[i + 1].revents != 0 && !Serve(c, fds[i + 1].revents)) c.closing = true;
  }
  // The pulse ends only after the clients that were heard in the same wait were answered.
  if (service_.PulseEndsMs() >= 0 && clock_.NowMs() >= service_.PulseEndsMs()) {
    service_.Tick();
    for (Client& c : clients_) {
      if (!c.closing && !Answer(c)) c.closing = true;
    }
  }
  const std::int64_t now = clock_.NowMs();
  std::vector<Client> kept;
  for (Client& c : clients_) {
    if (!c.closing && service_.Unanswered(c.id) % kRequestSize != 0 &&
        now - c.request_began_ms >= kIncompleteLimitMs) {
      Log(kWarning, "client %d left a request incomplete for %lld ms; disconnecting it", c.id,
          static_cast<long long>(kIncompleteLimitMs));
      c.closing = true;
    }
    if (c.closing) {
      close(c.fd);
      service_.Remove(c.id);
      continue;
    }
    kept.push_back(std::move(c));
  }
  clients_ = std::move(kept);
  if ((fds[0].revents & POLLIN) != 0) Accept();
  return true;
}

}  // namespace kqd
