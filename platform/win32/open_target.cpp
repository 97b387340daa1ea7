// Targets that open one of the DLL's own ports (open_target.h).
#include "platform/win32/open_target.h"

// Winsock before windows.h: net_ports.h brings both.
#include "platform/port_url.h"
#include "platform/win32/net_ports.h"

namespace kq::platform::win32 {

Handle OpenOwnPort(const char* target, bool* own) {
  *own = true;
  PortUrl url;
  switch (ParsePortUrl(target, &url)) {
    case UrlParse::kOk:
      if (url.scheme == PortScheme::kTcp) return OpenTcpPort(url);
      if (url.scheme == PortScheme::kRfc2217) return OpenRfc2217Port(url);
      ::SetLastError(ERROR_NOT_SUPPORTED);
      return kNoHandle;
    case UrlParse::kMalformed:
      ::SetLastError(ERROR_INVALID_NAME);
      return kNoHandle;
    case UrlParse::kUnknownScheme:
      ::SetLastError(ERROR_NOT_SUPPORTED);
      return kNoHandle;
    case UrlParse::kNotUrl:
      break;
  }
  *own = false;
  return kNoHandle;
}

}  // namespace kq::platform::win32
