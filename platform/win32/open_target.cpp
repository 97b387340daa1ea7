// Targets that open one of the DLL's own ports (open_target.h).
#include "platform/win32/open_target.h"

// Winsock before windows.h: net_ports.h brings both.
#include "platform/port_url.h"
#include "platform/win32/net_ports.h"
#include "platform/win32/print_queue.h"

namespace kq::platform::win32 {

namespace {

constexpr char kPrinterScheme[] = "printer:";

}  // namespace

Handle OpenOwnPort(const char* target, bool* own) {
  *own = true;
  // sizeof counts the terminating zero, so one is taken off for both the prefix comparison and the
  // skip: "PRINTER:Till" passes on "Till". A bare "printer:" passes an empty name, which
  // OpenPrintQueue refuses.
  if (target != nullptr && ::_strnicmp(target, kPrinterScheme, sizeof kPrinterScheme - 1) == 0)
    return OpenPrintQueue(target + sizeof kPrinterScheme - 1);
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
      // The one case that leaves the switch. The others return with *own still true, so a failed
      // open stays distinct from a target that names no own port.
      break;
  }
  *own = false;
  return kNoHandle;
}

}  // namespace kq::platform::win32
