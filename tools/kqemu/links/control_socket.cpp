#include "tools/kqemu/links/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kqemu {

int OpenControl(const std::string& path, ControlSocketId* id) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "kqemu: control path too long\n");
    return -1;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "kqemu: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    // A socket someone still listens on is theirs: only one left by a program that has ended
    // is replaced. Asked without waiting: a program that is stopped with its queue of
    // connections full is alive.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int probe_error = errno;
    close(probe);
    if (live || probe_error == EAGAIN) {
      std::fprintf(stderr, "kqemu: another program is serving %s; not taking it over\n",
                   path.c_str());
      return -1;
    }
    if (probe_error != ECONNREFUSED) {
      std::fprintf(stderr, "kqemu: %s cannot be checked, not replacing it: %s\n", path.c_str(),
                   std::strerror(probe_error));
      return -1;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const mode_t old_mask = umask(0177);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound != 0 || listen(fd, 4) != 0) {
    std::fprintf(stderr, "kqemu: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  if (lstat(path.c_str(), &st) == 0) *id = {st.st_dev, st.st_ino};
  return fd;
}

void CloseControl(int fd, const std::string& path, const ControlSocketId& id) {
  if (fd < 0) return;
  close(fd);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == id.device && st.st_ino == id.inode)
    unlink(path.c_str());
}

bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid() || cred.uid == 0;
}

}  // namespace kqemu
