// The cash drawer's control device on Linux: a Unix-domain stream socket served by the drawer
// driver (tools/kq-drawerd). "\\.\CSHDW0" names the socket $KQ_CSHDW0, default /run/kq/cshdw0.
//
// Opening the device connects, closing disconnects, and each device-control request is one
// exchange on the connection:
//   request  14 bytes: the control code (32 bits, little-endian), the 10 input bytes
//   reply    11 bytes: 1 (accepted) or 0 (refused), the 10 output bytes
// A refused request leaves the connection usable. A connection the driver has closed, a reply
// that does not come in time and a reply that breaks the framing all leave the stream unusable:
// they are reported with errors that `ControlConnectionLost` recognises, so that the caller drops
// the handle and connects afresh.
//
// A call that gives up hangs the connection up before it reports the failure: the driver fires
// the drawer only for a client still connected, so a drawer never opens after its call gave 0.
//
// A drawer call never takes longer than kCallLimitMs, however the driver behaves: the connect
// does not block (a driver that is stopped stops taking connections, and a blocking connect
// would then wait until it runs again), and a connect and the first request after it share the
// limit. The driver closes connections that have been idle longest when all its places are
// taken; a request that finds its connection closed before the request reached the driver
// connects again once, within the same limit, so that a till that was idle for a while sees no
// failure.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/posix/handle_table.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

constexpr char kDrawerDevice[] = "\\\\.\\CSHDW0";
constexpr char kDrawerSocketVariable[] = "KQ_CSHDW0";
constexpr char kDrawerSocketDefault[] = "/run/kq/cshdw0";

constexpr std::uint32_t kPayloadSize = 10;
constexpr std::uint32_t kRequestSize = 4 + kPayloadSize;
constexpr std::uint32_t kReplySize = 1 + kPayloadSize;
constexpr std::uint8_t kAccepted = 1;
constexpr std::uint8_t kRefused = 0;
// Long enough for a drawer interface that answers after its opening pulse.
constexpr int kCallLimitMs = 3000;
// How often a connect is tried again while the driver's queue of connections is full.
constexpr int kConnectRetryMs = 5;

// What the connect of the newest handle left of its call's limit, for that handle's first
// request. Calls do not overlap, and the library holds one drawer handle.
struct FreshConnection {
  Handle handle = kNoHandle;
  int left_ms = 0;
};
FreshConnection fresh;

const char* DrawerSocketPath() {
  const char* value = std::getenv(kDrawerSocketVariable);
  return (value != nullptr && value[0] != '\0') ? value : kDrawerSocketDefault;
}

// The device is opened with no read or write access: only device-control requests go through.
std::uint32_t WriteNothing(Entry&, const std::uint8_t*, std::uint32_t) {
  SetLastError(EBADF);
  return 0;
}
bool FlushNothing(Entry&) {
  SetLastError(EBADF);
  return false;
}
std::uint32_t ReadNothing(Entry&, std::uint8_t*, std::uint32_t) {
  SetLastError(EBADF);
  return 0;
}

constexpr HandleKind kControlKind{"control device", false,       WriteNothing,
                                  FlushNothing,     ReadNothing, nullptr};

// A connected descriptor, or -1 with the error recorded. A driver whose queue of connections is
// full (stopped, or not keeping up) is tried again until `deadline`, then ETIMEDOUT; the socket
// of an attempt that gave up is closed, so nothing of it stays behind in that queue.
int ConnectBy(std::uint64_t deadline) {
  const char* path = DrawerSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    SetLastError(ENAMETOOLONG);
    return -1;
  }
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastError(errno);
    return -1;
  }
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    if (error == EINTR) continue;
    const std::uint64_t now = NowMs();
    if (error != EAGAIN || now >= deadline) {
      SetLastError(error == EAGAIN ? ETIMEDOUT : error);
      close(fd);
      return -1;
    }
    SleepMs(static_cast<int>(std::min<std::uint64_t>(deadline - now, kConnectRetryMs)));
  }
}

enum class Exchange { kDone, kFailed, kNotDelivered };

// Sends the request. kNotDelivered when the driver had already closed the connection.
Exchange SendRequest(int fd, const std::uint8_t* frame) {
  std::uint32_t done = 0;
  while (done < kRequestSize) {
    // The driver reads every request before it answers, so a 14-byte request always finds room;
    // a full socket means the driver has stopped reading.
    ssize_t n = send(fd, frame + done, kRequestSize - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (done == 0 && (error == EPIPE || error == ECONNRESET || error == ENOTCONN)) {
      SetLastError(error);
      return Exchange::kNotDelivered;
    }
    SetLastError(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error);
    return Exchange::kFailed;
  }
  return Exchange::kDone;
}

// Waits for the reply until `deadline`, and takes one that is there at the deadline.
// kNotDelivered when the driver closed the connection without reading the request: a stream
// socket closed with bytes unread resets its peer.
Exchange ReceiveReply(int fd, std::uint8_t* frame, std::uint64_t deadline) {
  std::uint32_t done = 0;
  while (done < kReplySize) {
    const std::uint64_t now = NowMs();
    const int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetLastError(errno);
      return Exchange::kFailed;
    }
    if (r == 0) {
      if (wait != 0) continue;
      SetLastError(ETIMEDOUT);
      return Exchange::kFailed;
    }
    ssize_t n = recv(fd, frame + done, kReplySize - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
    } else if (n == 0) {
      SetLastError(ECONNRESET);  // the driver closed the connection after reading the request
      return Exchange::kFailed;
    } else if (errno == ECONNRESET && done == 0) {
      SetLastError(ECONNRESET);
      return Exchange::kNotDelivered;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastError(errno);
      return Exchange::kFailed;
    }
  }
  return Exchange::kDone;
}

}  // namespace

Handle ConnectControlDevice(const char* name) {
  if (name == nullptr || std::strcmp(name, kDrawerDevice) != 0) {
    SetLastError(ENOENT);
    return kNoHandle;
  }
  const std::uint64_t started = NowMs();
  const int fd = ConnectBy(started + kCallLimitMs);
  if (fd < 0) return kNoHandle;
  const Handle h = AddEntry(fd, kControlKind);
  const std::uint64_t spent = NowMs() - started;
  fresh = {h, spent >= kCallLimitMs ? 0 : kCallLimitMs - static_cast<int>(spent)};
  return h;
}

bool ControlRequest(Handle h, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned) {
  const std::uint64_t started = NowMs();
  const int limit_ms = (h != kNoHandle && h == fresh.handle) ? fresh.left_ms : kCallLimitMs;
  fresh = {};
  const std::uint64_t deadline = started + static_cast<std::uint64_t>(limit_ms);
  if (returned != nullptr) *returned = 0;
  Entry* e = FindOrFail(h);
  if (e == nullptr) return false;
  if (e->kind != &kControlKind) {
    SetLastError(ENOTTY);  // a port or a file takes no device-control requests
    return false;
  }
  if (in_size > kPayloadSize || out_size > kPayloadSize || (in == nullptr && in_size != 0) ||
      (out == nullptr && out_size != 0)) {
    SetLastError(EINVAL);
    return false;
  }
  std::uint8_t request[kRequestSize] = {};
  for (int i = 0; i < 4; ++i) request[i] = static_cast<std::uint8_t>(code >> (8 * i));
  if (in_size != 0) std::memcpy(request + 4, in, in_size);
  std::uint8_t reply[kReplySize] = {};
  for (bool retried = false;; retried = true) {
    Exchange x = SendRequest(e->fd, request);
    if (x == Exchange::kDone) x = ReceiveReply(e->fd, reply, deadline);
    if (x == Exchange::kDone) break;
    if (x == Exchange::kFailed || retried) {
      // The driver carries out an opening only while its client is connected: hung up here,
      // before the failure is reported, a request given up on is never carried out later.
      shutdown(e->fd, SHUT_RDWR);
      return false;
    }
    // The driver let the connection go before it saw the request (it closes the longest idle
    // one when it has no room, and a restarted driver has none of the old ones): the request is
    // sent once more on a new connection. A failed connect keeps the closed one in the handle,
    // so the next call tries again.
    const int fd = ConnectBy(deadline);
    if (fd < 0) return false;
    close(e->fd);
    e->fd = fd;
  }
  if (reply[0] == kRefused) {
    SetLastError(EIO);
    return false;
  }
  if (reply[0] != kAccepted) {
    SetLastError(EPROTO);  // not our driver, or the stream is out of step
    return false;
  }
  if (out_size != 0) std::memcpy(out, reply + 1, out_size);
  if (returned != nullptr) *returned = out_size;
  return true;
}

bool ControlConnectionLost(std::uint32_t error) {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case EPROTO:
    case ENOENT:        // no driver listens on the socket any more
    case ECONNREFUSED:  // a socket left by a driver that has gone
      return true;
    default:
      return false;
  }
}

}  // namespace kq::platform::posix
