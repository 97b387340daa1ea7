// The network transports behind port names (see platform/port_url.h): raw TCP and the Telnet COM
// port control. Both open within one budget of kNetOpenBudgetMs for name resolution, connection
// and (RFC 2217) the server's agreement, and then run on a non-blocking socket with TCP_NODELAY
// and keepalive: writes hand every byte to the kernel with the stall limit of serial writes,
// reads return at once with what has arrived, and a peer that has gone makes writes return 0
// without a SIGPIPE.
#pragma once

#include <errno.h>
#include <netdb.h>

#include <cstdint>

#include "platform/deadline.h"
#include "platform/platform.h"
#include "platform/port_url.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {

inline constexpr int kNetOpenBudgetMs = 3000;
// At most this many network ports are open at once (the library has 13 slots).
inline constexpr int kMaxNetPorts = 16;

// Resolves the URL's host (through the system resolver, numeric hosts without a lookup) and
// connects to the first address that answers, all before `deadline`. Returns the
// connected socket (non-blocking, close-on-exec, TCP_NODELAY, keepalive on) or -1 with the error
// recorded: ETIMEDOUT for the budget, EHOSTUNREACH for a name that does not resolve, the
// connection's own error (ECONNREFUSED) otherwise.
int ConnectTo(const PortUrl& url, Deadline deadline);

// Resolves the URL's host into `*result` (freed by the caller with freeaddrinfo) before
// `deadline`, as ConnectTo does. False with the error recorded.
bool ResolveHost(const PortUrl& url, Deadline deadline, addrinfo** result);

// Before a network port's socket is closed: reads and drops what has arrived and not been read.
// A socket closed with unread bytes ends in a reset, and a reset throws away what is still on its
// way to the peer: the end of the last receipt.
void DropUnread(int fd);

// Ends a raw connection as print servers do: a half-close (the peer reads to the end of what
// was sent, then sees the end), then what the peer still sends is read and dropped until it
// closes or kCloseDrainMs pass. A printer that keeps reporting status after the last byte
// would otherwise turn the close into a reset, which can throw away what it has not yet read.
inline constexpr int kCloseDrainMs = 1000;
void HalfCloseAndDrain(int fd);

// Whether a socket error means the peer has gone (closed, reset or out of reach). ETIMEDOUT is not
// among them: it is also the stall limit of a peer that stopped reading.
bool IsGoneError(int error);

// The line functions (XOFF and XON, RTS, DTR, break) of a port with no serial line behind it: the
// known codes succeed and do nothing, any other fails with EINVAL.
int NoLineFunction(Entry& e, int code);

// The state a network port keeps beside its socket, `Port` with a member `fd` (-1 when the slot
// is free), one slot a port in a table of kMaxNetPorts.
template <typename Port>
Port& PortOfSocket(Port (&ports)[kMaxNetPorts], int fd) {
  for (Port& p : ports) {
    if (p.fd == fd) return p;
  }
  static Port none;  // not reached: every open socket of this kind has its slot
  return none;
}

// A free slot of the table, or nullptr with EMFILE recorded when every slot is taken.
template <typename Port>
Port* FreeSlot(Port (&ports)[kMaxNetPorts]) {
  for (Port& p : ports) {
    if (p.fd < 0) return &p;
  }
  SetLastError(EMFILE);
  return nullptr;
}

// Opens the network port the URL names; kNoHandle with the error recorded on failure.
Handle OpenTcpPort(const PortUrl& url);
Handle OpenRfc2217Port(const PortUrl& url);
// A print queue (cups:, ipp://): the server must answer and have the queue (cups_port.cpp).
Handle OpenCupsPort(const PortUrl& url);

}  // namespace kq::platform::posix
