// What an open target names beside a device or a file: a network port ("tcp://HOST:PORT",
// "rfc2217://HOST:PORT", platform/port_url.h) or a print queue of the Windows spooler
// ("printer:NAME", a queue of this machine or "\\SERVER\SHARE"). The print queues of a CUPS
// server (cups:, ipp://) are a Linux matter: KQ.dll refuses them.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace kq::platform::win32 {

// The longest target a port mapping may give.
inline constexpr std::size_t kMaxTarget = 512;

// Opens the network port or print queue `target` names and sets `*own`; `*own` false (nothing
// done) when it names neither. kNoHandle with the last error set on failure: ERROR_INVALID_NAME
// for a URL or queue name that cannot be used, ERROR_NOT_SUPPORTED for another scheme, else
// the error of the connection or the spooler.
Handle OpenOwnPort(const char* target, bool* own);

}  // namespace kq::platform::win32
