// Opening a path the way the kernel does with fs.protected_symlinks set, whatever the machine's
// setting: the path is walked one name at a time from descriptors the walk holds, and a symbolic
// link found in a world-writable sticky folder (/tmp, /var/tmp, /dev/shm) is followed only when
// the link's owner is the folder's owner or the caller. Another user's link planted in such a
// folder would otherwise send a root process's receipt (or its trace) into a file of root's, or
// make a new file in a folder of root's. A refused link fails with EACCES, as the kernel's rule
// does. The last name is opened with O_NOFOLLOW, so a link put in its place after it was looked
// at fails the open (ELOOP) instead of being followed.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's walk

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's protected_symlinks rule for a link owned by `link_owner` in the folder `dir`.
bool MayFollow(int dir, uid_t link_owner) {
  struct stat folder {};
  if (fstat(dir, &folder) != 0) return false;
  const bool sticky_shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !sticky_shared || link_owner == geteuid() || link_owner == folder.st_uid;
}

// The next name of `rest` (without slashes), taken off its front.
std::string NextName(std::string* rest) {
  std::size_t start = rest->find_first_not_of('/');
  if (start == std::string::npos) {
    rest->clear();
    return {};
  }
  const std::size_t end = rest->find('/', start);
  std::string name =
      rest->substr(start, end == std::string::npos ? std::string::npos : end - start);
  rest->erase(0, end == std::string::npos ? rest->size() : end);
  return name;
}

bool OnlySlashes(const std::string& s) { return s.find_first_not_of('/') == std::string::npos; }

}  // namespace

int OpenGuarded(const char* path, int flags, unsigned mode, bool follow_last) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  std::string rest = path;
  Fd dir(open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  int links = 0;
  // A path that ends in a slash names a folder: its last name is walked like the others.
  std::string name = NextName(&rest);
  if (name.empty()) return open(path, flags, mode);  // "/" itself
  while (true) {
    const bool last = OnlySlashes(rest) && rest.empty();
    struct stat st {};
    const bool exists = fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return -1;
    if (exists && S_ISLNK(st.st_mode)) {
      // O_CREAT | O_EXCL never goes through a link, dangling or not, as open(2) has it.
      const bool exclusive = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
      if (last && (exclusive || !follow_last)) {
        errno = exclusive ? EEXIST : ELOOP;
        return -1;
      }
      if (!MayFollow(dir.get(), st.st_uid)) {
        errno = EACCES;
        return -1;
      }
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      char target[PATH_MAX];
      const ssize_t n = readlinkat(dir.get(), name.c_str(), target, sizeof target - 1);
      if (n <= 0) {
        if (n == 0) errno = ENOENT;
        return -1;
      }
      target[n] = '\0';
      rest = std::string(target) + (rest.empty() ? "" : "/" + rest);
      if (target[0] == '/') {
        dir.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return -1;
      }
      name = NextName(&rest);
      if (name.empty()) name.assign(1, '.');
      continue;
    }
    if (last) return openat(dir.get(), name.c_str(), flags | O_NOFOLLOW, mode);
    if (!exists) {
      errno = ENOENT;
      return -1;
    }
    const int next = openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;  // ENOTDIR for a name that is no folder; ELOOP for a new link
    dir.Reset(next);
    name = NextName(&rest);
    if (name.empty()) name.assign(1, '.');  // "folder/": the folder itself
  }
}

}  // namespace kq::platform::posix
