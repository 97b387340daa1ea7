#include "tools/common/token.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace kq::tools {

bool RandomToken(std::size_t bytes, std::string& hex) {
  std::vector<unsigned char> random(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  hex.clear();
  for (const unsigned char b : random) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return true;
}

bool SameToken(const std::string& given, const std::string& token) {
  // Every byte of the token is compared whatever the given text is, so the time taken tells
  // nothing of how much of it matched.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char g = i < given.size() ? given[i] : 0;
    diff |= static_cast<unsigned char>(g ^ token[i]);
  }
  return diff == 0;
}

}  // namespace kq::tools
