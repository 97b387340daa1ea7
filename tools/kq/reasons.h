// Why a call failed, for the failures whose result alone says nothing: the drawer daemon that is
// not there or keeps the user out, a print queue that is stopped or refuses jobs. Each is a few
// lines for stderr, each behind `prefix` ("kq" or "kq: line 3").
#pragma once

#include <string>

namespace kqtool {

// The drawer functions failed with the platform's last error `error`.
std::string DrawerFailure(const std::string& prefix, int error);

// A call on `port`, a print queue (`device` is cups:QUEUE or ipp://...), failed with `error`.
// For a queue that is stopped or refuses jobs, the server's own reason is asked for (lpstat).
std::string QueueFailure(const std::string& prefix, const std::string& port,
                         const std::string& device, int error);

}  // namespace kqtool
