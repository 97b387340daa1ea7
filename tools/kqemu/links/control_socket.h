// The control socket (kqemu --control PATH): a Unix stream socket only its owner (and root)
// may use, for the technician's commands (fault NAME on|off, snapshot, quit).
#pragma once

#include <string>

namespace kqemu {

// Listens on `path`; -1 (the reason on stderr) when it cannot.
int OpenControl(const std::string& path);
// Whether the client on `fd` runs as our user or as root.
bool PeerAllowed(int fd);

}  // namespace kqemu
