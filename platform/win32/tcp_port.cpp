// Raw TCP ports ("tcp://HOST:PORT") of KQ.dll: a network printer that takes the bytes as they
// stand, as on port 9100. As on Linux, the serial line calls have no meaning on a socket and
// succeed: the settings are kept as given, line functions do nothing, the input queue is the
// bytes received and not read, and the modem inputs are those of a ready line (CTS and DSR on)
// while the connection is up. Once the peer has closed or reset it, the lines read all off and
// sends return 0. Winsock does not tell how much of what was sent the peer has acknowledged: the
// output queue reads 0. The close half-closes and waits for the printer's end (net_ports.h).
#include <new>

#include "platform/win32/net_ports.h"
#include "platform/win32/own_ports.h"

namespace kq::platform::win32 {
namespace {

class TcpPort final : public OwnPort {
 public:
  explicit TcpPort(SOCKET s) : socket_(s) {}

  std::uint32_t Write(const std::uint8_t* data, std::uint32_t count) override {
    if (gone_) {
      ::SetLastError(WSAENOTCONN);
      return 0;
    }
    const std::uint32_t n = SendBounded(socket_, data, count, &stalled_);
    if (n < count && IsGoneError(static_cast<int>(::GetLastError()))) gone_ = true;
    return n;
  }

  // Every byte is with Winsock once Write returned.
  bool Flush() override {
    if (gone_) ::SetLastError(WSAENOTCONN);
    return !gone_;
  }

  std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override {
    const int n = ReceiveNow(socket_, buffer, count);
    if (n > 0) return static_cast<std::uint32_t>(n);
    if (n == -1 || (n == -2 && IsGoneError(static_cast<int>(::GetLastError())))) gone_ = true;
    return 0;
  }

  bool Close() override {
    HalfCloseAndDrain(socket_);
    return ::closesocket(socket_) == 0;
  }

  bool Purge(std::uint32_t flag) override {
    switch (flag) {
      case kPurgeTxAbort:
      case kPurgeRxAbort:
      case kPurgeTxClear:  // what Winsock has cannot be taken back
        return true;
      case kPurgeRxClear: {
        std::uint8_t drop[512];
        while (Read(drop, sizeof drop) == sizeof drop) {
        }
        return true;
      }
      default:
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
  }

  bool Status(LineStatus* status) override {
    *status = LineStatus{};
    status->in_queue = BytesWaiting(socket_);
    return true;
  }

  bool ModemLines(std::uint32_t* lines) override {
    if (!gone_) {
      // A reset shows here without reading any data.
      char peek = 0;
      if (::recv(socket_, &peek, 1, MSG_PEEK) < 0 && IsGoneError(::WSAGetLastError())) gone_ = true;
    }
    *lines = gone_ ? 0 : (kModemCts | kModemDsr);
    return true;
  }

 private:
  SOCKET socket_;
  bool gone_ = false;
  bool stalled_ = false;
};

}  // namespace

Handle OpenTcpPort(const PortUrl& url) {
  const SOCKET s = ConnectTo(url, NowMs() + kNetOpenBudgetMs);
  if (s == INVALID_SOCKET) return kNoHandle;
  auto* port = new (std::nothrow) TcpPort(s);
  if (port == nullptr) ::closesocket(s);
  return Adopt(port);
}

}  // namespace kq::platform::win32
