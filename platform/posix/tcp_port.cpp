// Raw TCP ports ("tcp://HOST:PORT"): a network printer that takes the bytes as they stand, as on
// port 9100. The serial line calls have no meaning on a socket and succeed: the settings record
// is kept as given, line functions do nothing, the queues are the socket's (bytes not yet read,
// bytes not yet acknowledged by the peer) and the modem inputs are those of a ready line (CTS and
// DSR on) while the connection is up, so that output paced by CTS goes at the pace of the peer's
// TCP window. Once the peer has closed or reset the connection the lines read all off, writes
// return 0 and the next open makes a new connection.
#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/net_port.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

struct TcpPort {
  int fd = -1;
  LineSettings settings;
  bool gone = false;  // the peer closed or reset the connection
};
TcpPort g_ports[kMaxNetPorts];

TcpPort& PortOf(const Entry& e) { return PortOfSocket(g_ports, e.fd); }

std::uint32_t Write(Entry& e, const std::uint8_t* data, std::uint32_t count) {
  TcpPort& p = PortOf(e);
  if (p.gone) {
    SetLastError(EPIPE);
    return 0;
  }
  const std::uint32_t n = WriteBounded(e.fd, data, count, WriteMode{.socket = true}, &e.stall);
  if (n < count && IsGoneError(static_cast<int>(GetLastError()))) p.gone = true;
  return n;
}

// Every byte is with the kernel once Write returned.
bool Flush(Entry& e) { return !PortOf(e).gone; }

std::uint32_t Read(Entry& e, std::uint8_t* buffer, std::uint32_t count) {
  TcpPort& p = PortOf(e);
  while (true) {
    const ssize_t n = recv(e.fd, buffer, count, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::uint32_t>(n);
    if (n == 0) {
      p.gone = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastError(errno);
      if (IsGoneError(errno)) p.gone = true;
    }
    return 0;
  }
}

void Closing(Entry& e) {
  HalfCloseAndDrain(e.fd);
  PortOf(e) = TcpPort{};
}

bool GetSettings(Entry& e, LineSettings* settings) {
  *settings = PortOf(e).settings;
  return true;
}

bool SetSettings(Entry& e, const LineSettings& settings) {
  PortOf(e).settings = settings;
  return true;
}

bool Purge(Entry& e, std::uint32_t flag) {
  switch (flag) {
    case kPurgeTxAbort:
    case kPurgeRxAbort:
    case kPurgeTxClear:  // what the kernel has cannot be taken back
      return true;
    case kPurgeRxClear: {
      std::uint8_t drop[512];
      while (Read(e, drop, sizeof drop) == sizeof drop) {
      }
      return true;
    }
    default:
      SetLastError(EINVAL);
      return false;
  }
}

bool Status(Entry& e, LineStatus* status) {
  int in = 0, out = 0;
  if (ioctl(e.fd, FIONREAD, &in) != 0 || ioctl(e.fd, SIOCOUTQ, &out) != 0) {
    SetLastError(errno);
    return false;
  }
  *status = LineStatus{};
  status->in_queue = in > 0 ? static_cast<std::uint32_t>(in) : 0;
  status->out_queue = out > 0 ? static_cast<std::uint32_t>(out) : 0;
  return true;
}

bool ModemLines(Entry& e, std::uint32_t* lines) {
  TcpPort& p = PortOf(e);
  if (!p.gone) {
    // A reset or a connection closed on both sides shows here without reading any data.
    pollfd q{e.fd, 0, 0};
    if (poll(&q, 1, 0) > 0 && (q.revents & (POLLHUP | POLLERR)) != 0) p.gone = true;
  }
  *lines = p.gone ? 0 : (kModemCts | kModemDsr);
  return true;
}

constexpr LineCalls kTcpLine{GetSettings, SetSettings, Purge, Status, ModemLines, NoLineFunction};
constexpr HandleKind kTcpKind{"tcp", false, Write, Flush, Read, Closing, &kTcpLine};

}  // namespace

Handle OpenTcpPort(const PortUrl& url) {
  TcpPort* slot = FreeSlot(g_ports);
  if (slot == nullptr) return kNoHandle;
  const int fd = ConnectTo(url, Deadline::In(kNetOpenBudgetMs));
  if (fd < 0) return kNoHandle;
  *slot = TcpPort{};
  slot->fd = fd;
  const Handle h = AddEntry(fd, kTcpKind);
  if (h == kNoHandle) *slot = TcpPort{};
  return h;
}

}  // namespace kq::platform::posix
