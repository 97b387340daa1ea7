// The control socket (kqemu --control PATH): a Unix stream socket only its owner (and root)
// may use, for the technician's commands (fault NAME on|off, snapshot, quit).
#pragma once

#include <sys/types.h>

#include <string>

namespace kqemu {

// The socket file made, so that only it is removed at the end.
struct ControlSocketId {
  dev_t device = 0;
  ino_t inode = 0;
};

// Listens on `path`; -1 (the reason on stderr) when it cannot. A socket already at `path` is
// replaced only when nobody listens on it: one that a running program serves is refused, as
// kq-drawerd refuses its own.
int OpenControl(const std::string& path, ControlSocketId* id);
// Stops listening and removes the socket file, unless it is no longer the one made.
void CloseControl(int fd, const std::string& path, const ControlSocketId& id);
// Whether the client on `fd` runs as our user or as root.
bool PeerAllowed(int fd);

}  // namespace kqemu
