// KQ.dll's network ports on Winsock: raw TCP ("tcp://HOST:PORT") and the Telnet COM port control
// ("rfc2217://HOST:PORT"), with the rules of the Linux module. An open resolves, connects and (RFC
// 2217) waits for the server's agreement within one budget of kNetOpenBudgetMs; the socket is
// then non-blocking with TCP_NODELAY and keepalive. A send hands every byte to Winsock and waits
// for room while the peer takes data, giving up after kStallLimitMs without progress; once a send
// has ended so, the port is marked stalled and later sends make one attempt without waiting until
// the peer takes bytes again. Reads return at once with what has arrived. A peer that has closed
// or reset the connection makes sends return 0; the next open connects afresh.
//
// Winsock's headers come before windows.h: every unit of these ports includes this one first.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdint>

#include "platform/platform.h"
#include "platform/port_url.h"

namespace kq::platform::win32 {

inline constexpr int kNetOpenBudgetMs = 3000;
inline constexpr int kNetStallLimitMs = 2000;
inline constexpr int kCloseDrainMs = 1000;

// Milliseconds of a clock that does not wrap.
std::uint64_t NowMs();

// Resolves the URL's host (numeric hosts without a lookup; names through the system resolver,
// waited for no longer than the deadline) and connects to the first address that answers before
// `deadline_ms` of NowMs(). The connected socket, or INVALID_SOCKET with the last error set:
// WSAETIMEDOUT for the budget, WSAHOST_NOT_FOUND for a name that does not resolve, the
// connection's own error (WSAECONNREFUSED) otherwise.
SOCKET ConnectTo(const PortUrl& url, std::uint64_t deadline_ms);

// Whether a socket error means the peer has gone (closed, reset or out of reach). WSAETIMEDOUT is
// not among them: it is also the stall limit of a peer that stopped reading.
bool IsGoneError(int error);

// Sends `count` bytes within the stall limit (see above); the count the socket took. `stalled` is
// the port's mark. Fewer than `count` leaves the last error set (WSAETIMEDOUT on the limit).
std::uint32_t SendBounded(SOCKET s, const std::uint8_t* data, std::uint32_t count, bool* stalled);

// Reads what has arrived without waiting: the count (0 when nothing has), -1 once the peer has
// closed the connection, -2 on an error (the last error set).
int ReceiveNow(SOCKET s, std::uint8_t* buffer, std::uint32_t count);

// Waits up to `ms` for something to read.
void WaitReadable(SOCKET s, int ms);

// Bytes that have arrived and not been read.
std::uint32_t BytesWaiting(SOCKET s);

// Before a close: reads and drops what has arrived and not been read. A socket closed with
// unread bytes ends in a reset, which throws away what is still on its way to the peer.
void DropUnread(SOCKET s);

// Before a raw TCP port's close, as print servers close: ends our side of the connection, so
// that the printer reads to the end of the job and then sees its end, and reads and drops what
// the printer still sends until it closes or kCloseDrainMs have passed. Closing at once, with the
// printer's status reports unread, would reset the connection and could throw away the end of
// the last receipt.
void HalfCloseAndDrain(SOCKET s);

Handle OpenTcpPort(const PortUrl& url);
Handle OpenRfc2217Port(const PortUrl& url);

}  // namespace kq::platform::win32
