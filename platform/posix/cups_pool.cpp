// The connections to print servers that a process keeps between its sessions: a till opens and
// closes its printer for every sale, and a new connection each time would cost the server's
// accept and a round trip or two. A connection is kept only when idle between requests, handed
// out only while the server has not closed it, and never shared with a child after fork.
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/cups_session.h"

namespace kq::platform::posix {
namespace {

// Enough for a few tills (threads) of one process on one server.
constexpr std::size_t kMaxIdle = 4;

struct Idle {
  std::string server;
  http_t* http;
};

struct Pool {
  std::mutex mutex;
  pid_t owner = 0;
  std::vector<Idle> idle;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // outlives the static destructors of other units
  return *pool;
}

// Under the pool's lock. A child's copies of its parent's connections share the parent's
// sockets: forgotten, never closed (a TLS close would end the parent's session too).
void ForgetInherited(Pool& pool) {
  if (pool.owner == getpid()) return;
  pool.idle.clear();
  pool.owner = getpid();
}

}  // namespace

bool Ended(http_t* http) {
  pollfd q{Cups().GetFd(http), POLLIN | POLLRDHUP, 0};
  return q.fd < 0 || (poll(&q, 1, 0) > 0 && q.revents != 0);
}

http_t* TakeIdle(const std::string& server) {
  Pool& pool = ThePool();
  std::vector<http_t*> closed;
  http_t* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    ForgetInherited(pool);
    for (std::size_t i = pool.idle.size(); i-- > 0 && found == nullptr;) {
      if (pool.idle[i].server != server) continue;
      http_t* http = pool.idle[i].http;
      pool.idle.erase(pool.idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (Ended(http)) {
        closed.push_back(http);
      } else {
        found = http;
      }
    }
  }
  for (http_t* http : closed) Cups().Close(http);  // the server's Timeout, or it restarted
  return found;
}

void KeepIdle(const std::string& server, http_t* http) {
  if (http == nullptr) return;
  if (Cups().GetState(http) != HTTP_STATE_WAITING || Ended(http)) {
    Cups().Close(http);
    return;
  }
  // libcups calls the timeout callback with data of the session that set it: none now.
  Cups().SetTimeout(http, 0, nullptr, nullptr);
  Pool& pool = ThePool();
  http_t* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    ForgetInherited(pool);
    if (pool.idle.size() >= kMaxIdle) {
      evicted = pool.idle.front().http;
      pool.idle.erase(pool.idle.begin());
    }
    pool.idle.push_back({server, http});
  }
  if (evicted != nullptr) Cups().Close(evicted);
}

}  // namespace kq::platform::posix
