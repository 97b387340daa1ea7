// The driver's listening socket: made with mode 0660 and the group given, in a folder made
// (0755) when missing. A file at the path is replaced only when it is a socket that nobody
// listens on: a second driver is refused, also when the first is stopped.
#pragma once

#include <string>

namespace kqd {

inline constexpr int kMaxClients = 32;

// The listening descriptor (non-blocking), or -1 with the reason in `error`.
int Listen(const std::string& path, const std::string& group, std::string* error);

}  // namespace kqd
