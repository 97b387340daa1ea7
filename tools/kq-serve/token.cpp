/*
 * Finds the service's token on disk, or makes it on first use, and hands it back as text.
 * LoadToken makes the folders above the file, calls MakeToken only when the file is missing, then
 * opens and checks it the same way whether it is new or old. Failures come back as false with a
 * message in `error`, and `token` is set only on success.
 */
#include "tools/kq-serve/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/common/token.h"

namespace kqserve {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMaxTokenFile = 4096;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// mkdir -p with 0700 for the folders it makes.
bool MakeFolders(const std::string& folder) {
  std::size_t at = 0;
  while (true) {
    // Searching from at + 1 skips a leading slash: "/a/b" gives "/a", then the whole "/a/b" once
    // no slash is left.
    at = folder.find('/', at + 1);
    const std::string part = folder.substr(0, at);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

bool MakeToken(const std::string& file, std::string* error) {
  std::string text;
  if (!kq::tools::RandomToken(kTokenBytes, text)) {
    *error = Errno("cannot read random bytes");
    return false;
  }
  text += '\n';
  // O_EXCL lets just one of several starting instances create the file, and 0600 applies from its
  // creation, so there is no moment when others could open it.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return true;  // another instance made it first: read that one
    *error = Errno("cannot make " + file);
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    *error = Errno("cannot write " + file);
    // A partly written file left here would be found by the next start and read as the token.
    unlink(file.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string DefaultTokenFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  // A relative XDG_STATE_HOME is ignored, as if unset.
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr && home[0] != '\0' ? home : "/") + "/.local/state";
  }
  return base + "/kq-serve/token";
}

bool LoadToken(const std::string& file, std::string* token, std::string* error) {
  const std::size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(file.substr(0, slash))) {
    *error = Errno("cannot make the folder of " + file);
    return false;
  }
  if (access(file.c_str(), F_OK) != 0 && !MakeToken(file, error)) return false;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = Errno("cannot read " + file);
    return false;
  }
  struct stat st {};
  // fstat looks at the opened descriptor, so the checks hold for the very file that is read, even
  // if the path is replaced meanwhile. Mode 0640 fails, as 0640 & 077 is 040.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_uid != geteuid()) {
    close(fd);
    *error = file + " must be a file of this user's that only they can read (chmod 600)";
    return false;
  }
  char buffer[kMaxTokenFile];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n < 0) {
    *error = Errno("cannot read " + file);
    return false;
  }
  std::string text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  for (char c : text) {
    // Bytes above 0x7f fail whether char is signed (negative, so below ' ') or unsigned (above
    // '~').
    if (c <= ' ' || c > '~') {
      *error = file + ": the token is one line of printable characters";
      return false;
    }
  }
  // An empty or all-blank file is refused here too.
  if (text.size() < 16) {
    *error = file + ": the token is shorter than 16 characters";
    return false;
  }
  *token = text;
  return true;
}

}  // namespace kqserve
