// The table of KQ.dll's own ports (own_ports.h).
#include "platform/win32/own_ports.h"

#include <windows.h>

namespace kq::platform::win32 {
namespace {

OwnPort* g_ports[kMaxOwnPorts] = {};

}  // namespace

int OwnPort::Function(int code) {
  if (code < kSetXoff || code > kClearBreak) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

Handle Adopt(OwnPort* port) {
  if (port == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kNoHandle;
  }
  for (OwnPort*& slot : g_ports) {
    if (slot == nullptr) {
      slot = port;
      return reinterpret_cast<Handle>(port);
    }
  }
  // With no free slot the port is closed before it is deleted, as the base destructor ends
  // nothing. The error is set last because Close may set its own.
  port->Close();
  delete port;
  ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  return kNoHandle;
}

OwnPort* OwnPortOf(Handle h) {
  if (h == kNoHandle) return nullptr;
  // Addresses are only compared and h is never dereferenced, so a kernel handle may be passed.
  for (OwnPort* slot : g_ports)
    if (slot != nullptr && reinterpret_cast<Handle>(slot) == h) return slot;
  return nullptr;
}

bool CloseOwnPort(Handle h) {
  for (OwnPort*& slot : g_ports) {
    if (slot != nullptr && reinterpret_cast<Handle>(slot) == h) {
      OwnPort* port = slot;
      // Emptied before Close, so that the handle is no longer found while the port shuts down.
      slot = nullptr;
      const bool ok = port->Close();
      // Kept across the delete, which may change the last error.
      const DWORD error = ::GetLastError();
      delete port;
      ::SetLastError(error);
      return ok;
    }
  }
  return false;
}

}  // namespace kq::platform::win32
