// Name resolution, connection, bounded sends and the draining close of KQ.dll's network ports
// (net_ports.h).
//
// Winsock has no lookup that the caller can stop waiting for on every Windows version, so a name
// goes to getaddrinfo on a thread of its own, which the open waits for no longer than its
// budget; a lookup still running then finishes on its own and frees what it got.
#include "platform/win32/net_ports.h"
// clang-format off
#include <mstcpip.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <new>

namespace kq::platform::win32 {
namespace {

// Keepalive: a printer that vanished without a word is noticed after about a minute.
constexpr ULONG kKeepIdleMs = 30000;
constexpr ULONG kKeepIntervalMs = 10000;
constexpr int kDropReads = 64;
constexpr int kRoomWaitMs = 20;  // a peer that floods the line cannot hold the close

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int RemainingMs(std::uint64_t deadline_ms) {
  const std::uint64_t now = NowMs();
  return now >= deadline_ms ? 0 : static_cast<int>(deadline_ms - now);
}

// One lookup on its own thread, shared by the thread and the open until both let go.
struct Lookup {
  LONG refs = 2;
  HANDLE done = nullptr;
  char host[PortUrl::kMaxHost + 1] = {};
  char service[8] = {};
  addrinfo* result = nullptr;
  int error = 0;
};

void Release(Lookup* l) {
  if (::InterlockedDecrement(&l->refs) != 0) return;
  if (l->result != nullptr) ::freeaddrinfo(l->result);
  ::CloseHandle(l->done);
  delete l;
}

DWORD WINAPI RunLookup(void* argument) {
  auto* l = static_cast<Lookup*>(argument);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  l->error = ::getaddrinfo(l->host, l->service, &hints, &l->result);
  ::SetEvent(l->done);
  Release(l);
  return 0;
}

// Resolves into `*result` (freed by the caller with freeaddrinfo). False with the error set.
bool Resolve(const PortUrl& url, std::uint64_t deadline_ms, addrinfo** result) {
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(url.port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (::getaddrinfo(url.host, service, &hints, result) == 0) return true;
  if (url.ipv6_literal) {
    ::SetLastError(ERROR_INVALID_NAME);  // brackets around something that is no IPv6 address
    return false;
  }
  auto* l = new (std::nothrow) Lookup;
  if (l == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::memcpy(l->host, url.host, sizeof l->host);
  std::memcpy(l->service, service, sizeof l->service);
  l->done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread =
      l->done != nullptr ? ::CreateThread(nullptr, 0, RunLookup, l, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    const DWORD error = ::GetLastError();
    if (l->done != nullptr) ::CloseHandle(l->done);
    delete l;
    ::SetLastError(error);
    return false;
  }
  ::CloseHandle(thread);
  const bool finished =
      ::WaitForSingleObject(l->done, static_cast<DWORD>(RemainingMs(deadline_ms))) == WAIT_OBJECT_0;
  bool ok = false;
  if (!finished) {
    ::SetLastError(WSAETIMEDOUT);
  } else if (l->error != 0) {
    ::SetLastError(l->error == WSATRY_AGAIN ? WSAETIMEDOUT : WSAHOST_NOT_FOUND);
  } else {
    *result = l->result;
    l->result = nullptr;
    ok = true;
  }
  Release(l);
  return ok;
}

void SetSocketOptions(SOCKET s) {
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive keep{1, kKeepIdleMs, kKeepIntervalMs};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned, nullptr, nullptr);
}

// Waits up to `ms` for the socket to be writable (or, with `failed`, for a connection to fail).
// The select result: > 0 ready, 0 time out, < 0 error.
int WaitWritable(SOCKET s, int ms, bool* failed) {
  fd_set write_set, error_set;
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  FD_SET(s, &write_set);
  FD_SET(s, &error_set);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  const int r = ::select(0, nullptr, &write_set, &error_set, &wait);
  if (failed != nullptr) *failed = r > 0 && FD_ISSET(s, &error_set);
  return r;
}

// One connection attempt; the socket or INVALID_SOCKET with the error set.
SOCKET ConnectOne(const addrinfo& a, std::uint64_t deadline_ms) {
  SOCKET s = ::socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  if (s == INVALID_SOCKET) {
    ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
    return INVALID_SOCKET;
  }
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  auto fail = [s](int error) {
    ::closesocket(s);
    ::SetLastError(static_cast<DWORD>(error));
    return INVALID_SOCKET;
  };
  if (::connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) {
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) return fail(error);
    while (true) {
      const int left = RemainingMs(deadline_ms);
      if (left == 0) return fail(WSAETIMEDOUT);
      bool failed = false;
      const int r = WaitWritable(s, left, &failed);
      if (r < 0) return fail(::WSAGetLastError());
      if (r == 0) continue;
      int so_error = 0;
      int length = sizeof so_error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length);
      if (so_error != 0) return fail(so_error);
      if (failed) return fail(WSAECONNREFUSED);
      break;
    }
  }
  SetSocketOptions(s);
  return s;
}

}  // namespace

std::uint64_t NowMs() { return ::GetTickCount64(); }

SOCKET ConnectTo(const PortUrl& url, std::uint64_t deadline_ms) {
  if (!StartWinsock()) {
    ::SetLastError(WSASYSNOTREADY);
    return INVALID_SOCKET;
  }
  addrinfo* addresses = nullptr;
  if (!Resolve(url, deadline_ms, &addresses)) return INVALID_SOCKET;
  SOCKET s = INVALID_SOCKET;
  ::SetLastError(WSAEHOSTUNREACH);
  for (const addrinfo* a = addresses; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    if (RemainingMs(deadline_ms) == 0) {
      ::SetLastError(WSAETIMEDOUT);
      break;
    }
    s = ConnectOne(*a, deadline_ms);
  }
  ::freeaddrinfo(addresses);
  return s;
}

bool IsGoneError(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENOTCONN ||
         error == WSAESHUTDOWN || error == WSAENETRESET || error == WSAEHOSTUNREACH ||
         error == WSAENETUNREACH;
}

std::uint32_t SendBounded(SOCKET s, const std::uint8_t* data, std::uint32_t count, bool* stalled) {
  std::uint32_t done = 0;
  std::uint64_t last_progress = NowMs();
  while (done < count) {
    const int n = ::send(s, reinterpret_cast<const char*>(data + done),
                         static_cast<int>(count - done < (1u << 20) ? count - done : 1u << 20), 0);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      last_progress = NowMs();
      *stalled = false;
      continue;
    }
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      ::SetLastError(static_cast<DWORD>(error));
      break;
    }
    // A peer marked stalled gets the one attempt; any other is waited for while it takes bytes.
    const std::uint64_t now = NowMs();
    if (*stalled || now - last_progress >= static_cast<std::uint64_t>(kNetStallLimitMs)) {
      *stalled = true;
      ::SetLastError(WSAETIMEDOUT);
      break;
    }
    // In short steps: a socket takes some bytes before it reports room for more.
    const int left = static_cast<int>(last_progress + kNetStallLimitMs - now);
    WaitWritable(s, left < kRoomWaitMs ? left : kRoomWaitMs, nullptr);
  }
  return done;
}

int ReceiveNow(SOCKET s, std::uint8_t* buffer, std::uint32_t count) {
  const int n = ::recv(s, reinterpret_cast<char*>(buffer), static_cast<int>(count), 0);
  if (n > 0) return n;
  if (n == 0) return -1;
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return 0;
  ::SetLastError(static_cast<DWORD>(error));
  return -2;
}

void WaitReadable(SOCKET s, int ms) {
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(s, &read_set);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  ::select(0, &read_set, nullptr, nullptr, &wait);
}

std::uint32_t BytesWaiting(SOCKET s) {
  u_long waiting = 0;
  return ::ioctlsocket(s, FIONREAD, &waiting) == 0 ? static_cast<std::uint32_t>(waiting) : 0;
}

void DropUnread(SOCKET s) {
  std::uint8_t drop[4096];
  for (int reads = 0; reads < kDropReads; ++reads) {
    if (ReceiveNow(s, drop, sizeof drop) <= 0) return;
  }
}

void HalfCloseAndDrain(SOCKET s) {
  if (::shutdown(s, SD_SEND) != 0) {
    DropUnread(s);  // not connected any more: nothing to wait for
    return;
  }
  const std::uint64_t until = NowMs() + kCloseDrainMs;
  std::uint8_t drop[4096];
  while (true) {
    const int n = ReceiveNow(s, drop, sizeof drop);
    if (n < 0) return;  // closed, or reset
    // Checked after every read: a printer that never stops sending cannot hold the close.
    const int left = RemainingMs(until);
    if (left == 0) return;
    if (n == 0) WaitReadable(s, left);
  }
}

}  // namespace kq::platform::win32
