#include "tools/kq-drawerd/listener.h"

#include <errno.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tools/kq-drawerd/log.h"

namespace kqd {
namespace {

constexpr mode_t kSocketMode = 0660;
// The group of the shipped unit, which the package's sysusers entry makes.
constexpr char kDrawerGroup[] = "kq-drawer";
constexpr mode_t kFolderMode = 0755;

bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Makes the folders of `path` that are missing, as `mkdir -p` would, with mode 0755.
bool MakeFolders(const std::string& path, std::string* error) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), kFolderMode) == 0) {
      chmod(folder.c_str(), kFolderMode);  // whatever the umask took away
      Log(kInfo, "made the folder %s", folder.c_str());
    } else if (errno != EEXIST) {
      *error = "cannot make the folder " + folder + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Whether a socket file at `path` may be replaced: only when nobody listens on it.
bool Stale(const std::string& path, const sockaddr_un& address, std::string* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + " exists and is not a socket; not replacing it";
    return false;
  }
  // Without waiting: a driver that is stopped with its queue of connections full is alive.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const bool live =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int probe_error = errno;
  close(probe);
  if (live) {
    *error = "another kq-drawerd is already serving " + path;
    return false;
  }
  if (probe_error == EAGAIN) {
    *error = "another kq-drawerd listens on " + path + " but takes no connections";
    return false;
  }
  if (probe_error != ECONNREFUSED) {
    *error = path + " cannot be checked, not replacing it: " + std::strerror(probe_error);
    return false;
  }
  Log(kInfo, "replacing the stale socket %s", path.c_str());
  unlink(path.c_str());
  return true;
}

}  // namespace

int Listen(const std::string& path, const std::string& group, std::string* error) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *error = "socket path too long: " + path;
    return -1;
  }
  gid_t gid = static_cast<gid_t>(-1);
  if (!group.empty()) {
    const struct group* g = getgrnam(group.c_str());
    if (g == nullptr) {
      *error = "no such group: " + group + "\n";
      if (group == kDrawerGroup) {
        *error +=
            "the kq-tools package makes it (systemd-sysusers kq-drawerd.conf); without the "
            "package: groupadd --system " +
            group;
      } else {
        *error += "make it with: groupadd --system " + group;
      }
      return -1;
    }
    gid = g->gr_gid;
  }
  if (!MakeFolders(path, error) || !Stale(path, address, error)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Made with the right mode from the start: no moment in which others could connect.
  const mode_t old_mask = umask(0777 & ~kSocketMode);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) {
    *error = path + ": " + std::strerror(bind_error);
    close(fd);
    return -1;
  }
  if (chmod(path.c_str(), kSocketMode) != 0 ||
      (gid != static_cast<gid_t>(-1) && chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) ||
      listen(fd, kMaxClients) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

}  // namespace kqd
