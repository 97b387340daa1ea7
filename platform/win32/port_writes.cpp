// Bounded writes of KQ.dll's ports (port_writes.h).
#include "platform/win32/port_writes.h"

namespace kq::platform::win32 {
namespace {

// Bits a character takes on the line at most: start, 8 data, parity, 2 stop.
constexpr DWORD kBitsPerCharacter = 12;
constexpr int kPorts = 16;  // the port table's 13 slots, and more

struct PortWrites {
  HANDLE handle = nullptr;
  DWORD per_byte_ms = 0;  // 0: speed unknown (a parallel port)
  bool stalled = false;
};
PortWrites g_ports[kPorts];

PortWrites* Find(HANDLE h) {
  for (PortWrites& p : g_ports)
    if (p.handle == h && h != nullptr) return &p;
  return nullptr;
}

// Sets the write timeouts of the port's present state, keeping the read timeouts.
bool Apply(const PortWrites& p) {
  COMMTIMEOUTS t{};
  if (::GetCommTimeouts(p.handle, &t) == 0) return false;
  t.WriteTotalTimeoutMultiplier = p.stalled ? 0 : p.per_byte_ms;
  t.WriteTotalTimeoutConstant = p.stalled ? kStalledWaitMs : kStallLimitMs;
  return ::SetCommTimeouts(p.handle, &t) != 0;
}

DWORD PerByteMs(DWORD baud) { return baud == 0 ? 0 : (kBitsPerCharacter * 1000 + baud - 1) / baud; }

void MarkStalled(PortWrites& p, bool stalled) {
  if (p.stalled == stalled) return;
  p.stalled = stalled;
  Apply(p);
}

}  // namespace

void BoundWrites(HANDLE h) {
  const DWORD error = ::GetLastError();
  PortWrites* slot = Find(h);
  for (PortWrites& p : g_ports)
    if (slot == nullptr && p.handle == nullptr) slot = &p;
  if (slot != nullptr) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    *slot = PortWrites{h, ::GetCommState(h, &dcb) != 0 ? PerByteMs(dcb.BaudRate) : 0, false};
    if (!Apply(*slot)) *slot = PortWrites{};  // no comm device: writes end by themselves
  }
  ::SetLastError(error);
}

void LineSpeedChanged(HANDLE h, DWORD baud) {
  PortWrites* p = Find(h);
  if (p == nullptr || p->per_byte_ms == PerByteMs(baud)) return;
  p->per_byte_ms = PerByteMs(baud);
  Apply(*p);
}

void ForgetWrites(HANDLE h) {
  if (PortWrites* p = Find(h)) *p = PortWrites{};
}

std::uint32_t BoundedWrite(HANDLE h, const std::uint8_t* data, std::uint32_t count) {
  PortWrites* p = Find(h);
  if (p == nullptr) {
    DWORD written = 0;
    ::WriteFile(h, data, count, &written, nullptr);
    return written;
  }
  std::uint32_t done = 0;
  while (done < count) {
    const DWORD chunk = count - done < kWriteChunk ? count - done : kWriteChunk;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(h, data + done, chunk, &written, nullptr);
    const DWORD error = ok != 0 ? ERROR_SUCCESS : ::GetLastError();
    done += written;
    if (written > 0) MarkStalled(*p, false);
    // A timeout is a success with fewer bytes written; some drivers report it as an error.
    if (ok == 0 && error != ERROR_TIMEOUT && error != ERROR_SEM_TIMEOUT) {
      ::SetLastError(error);
      break;
    }
    if (written == 0) {
      // Nothing went out within the bound (or, once stalled, at once).
      MarkStalled(*p, true);
      ::SetLastError(ERROR_TIMEOUT);
      break;
    }
  }
  return done;
}

bool WritesStalled(HANDLE h) {
  const PortWrites* p = Find(h);
  return p != nullptr && p->stalled;
}

}  // namespace kq::platform::win32
