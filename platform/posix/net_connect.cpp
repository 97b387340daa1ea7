// Name resolution and connection for the network ports, both bounded in time. Numeric hosts are
// converted without a lookup; names go to the system resolver through getaddrinfo_a, which the
// open waits for no longer than its budget. A lookup still running at the deadline is cancelled
// where the resolver allows; otherwise its request slot stays taken until the resolver finishes
// it, and the next lookup that finds it finished frees it.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/net_port.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

// Keepalive: a printer that vanished without a word is noticed after about a minute.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;

struct Lookup {
  gaicb request{};
  addrinfo hints{};
  char host[PortUrl::kMaxHost + 1] = {};
  char service[8] = {};
  bool busy = false;
};
Lookup g_lookups[4];

// Frees the slots of lookups given up on earlier that the resolver has finished since.
void Reclaim() {
  for (Lookup& l : g_lookups) {
    if (l.busy && gai_error(&l.request) != EAI_INPROGRESS) {
      if (l.request.ar_result != nullptr) freeaddrinfo(l.request.ar_result);
      l.request.ar_result = nullptr;
      l.busy = false;
    }
  }
}

// Resolves into `*result` (freed by the caller with freeaddrinfo). False with the error recorded.
bool Resolve(const PortUrl& url, Deadline deadline, addrinfo** result) {
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(url.port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(url.host, service, &hints, result) == 0) return true;
  if (url.ipv6_literal) {
    SetLastError(EINVAL);  // brackets around something that is no IPv6 address
    return false;
  }

  Reclaim();
  Lookup* slot = nullptr;
  for (Lookup& l : g_lookups) {
    if (!l.busy) {
      slot = &l;
      break;
    }
  }
  if (slot == nullptr) {
    SetLastError(EAGAIN);  // every slot holds a lookup that has not come back
    return false;
  }
  *slot = Lookup{};
  std::memcpy(slot->host, url.host, sizeof slot->host);
  std::memcpy(slot->service, service, sizeof slot->service);
  slot->hints = hints;
  slot->hints.ai_flags = AI_NUMERICSERV;
  slot->request.ar_name = slot->host;
  slot->request.ar_service = slot->service;
  slot->request.ar_request = &slot->hints;
  gaicb* list[1] = {&slot->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    SetLastError(EAGAIN);
    return false;
  }
  slot->busy = true;
  while (gai_error(&slot->request) == EAI_INPROGRESS) {
    const int left = deadline.RemainingMs();
    if (left == 0) break;
    const timespec wait{left / 1000, static_cast<long>(left % 1000) * 1000000L};
    const gaicb* const waiting[1] = {&slot->request};
    gai_suspend(waiting, 1, &wait);
  }
  const int rc = gai_error(&slot->request);
  if (rc == EAI_INPROGRESS) {
    if (gai_cancel(&slot->request) == EAI_CANCELED) Reclaim();
    SetLastError(ETIMEDOUT);
    return false;
  }
  slot->busy = false;
  if (rc != 0) {
    if (slot->request.ar_result != nullptr) freeaddrinfo(slot->request.ar_result);
    SetLastError(rc == EAI_AGAIN ? ETIMEDOUT : EHOSTUNREACH);
    return false;
  }
  *result = slot->request.ar_result;
  slot->request.ar_result = nullptr;
  return true;
}

void SetSocketOptions(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

// One connection attempt; the socket or -1 with the error recorded.
int ConnectOne(const addrinfo& a, Deadline deadline) {
  int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) {
    SetLastError(errno);
    return -1;
  }
  int rc = connect(fd, a.ai_addr, a.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    SetLastError(errno);
    close(fd);
    return -1;
  }
  while (rc != 0) {
    const int left = deadline.RemainingMs();
    if (left == 0) {
      SetLastError(ETIMEDOUT);
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, left);
    if (r < 0 && errno != EINTR) {
      SetLastError(errno);
      close(fd);
      return -1;
    }
    if (r <= 0) continue;
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      SetLastError(error);
      close(fd);
      return -1;
    }
    rc = 0;
  }
  SetSocketOptions(fd);
  return fd;
}

}  // namespace

bool IsGoneError(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == EHOSTUNREACH ||
         error == ENETUNREACH;
}

void DropUnread(int fd) {
  std::uint8_t drop[4096];
  for (int reads = 0; reads < 64; ++reads) {  // a peer that floods the line cannot hold the close
    const ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

void HalfCloseAndDrain(int fd) {
  if (shutdown(fd, SHUT_WR) != 0) {
    DropUnread(fd);  // not connected any more: nothing to wait for
    return;
  }
  const Deadline until = Deadline::In(kCloseDrainMs);
  std::uint8_t drop[4096];
  while (true) {
    const ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;  // closed, or reset
    const int left = until.RemainingMs();
    if (left == 0) return;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, left);
  }
}

bool ResolveHost(const PortUrl& url, Deadline deadline, addrinfo** result) {
  return Resolve(url, deadline, result);
}

int ConnectTo(const PortUrl& url, Deadline deadline) {
  addrinfo* addresses = nullptr;
  if (!Resolve(url, deadline, &addresses)) return -1;
  int fd = -1;
  SetLastError(EHOSTUNREACH);
  for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
    if (deadline.Passed()) {
      SetLastError(ETIMEDOUT);
      break;
    }
    fd = ConnectOne(*a, deadline);
  }
  freeaddrinfo(addresses);
  return fd;
}

int NoLineFunction(Entry&, int code) {
  if (code < kSetXoff || code > kClearBreak) {
    SetLastError(EINVAL);
    return 0;
  }
  return 1;
}

}  // namespace kq::platform::posix
