// The one origin that may frame a live view's pages.
#include "tools/common/view_server.h"

namespace kq::tools {
namespace {

// "scheme://host[:port]" with nothing that could end a header or a policy's source.
bool PlainOrigin(const std::string& origin) {
  std::size_t at = 0;
  if (origin.rfind("http://", 0) == 0) {
    at = 7;
  } else if (origin.rfind("https://", 0) == 0) {
    at = 8;
  } else {
    return false;
  }
  const std::string rest = origin.substr(at);
  std::size_t port = rest.size();
  std::string host = rest;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return false;
    port = close + 1;
  } else {
    port = rest.find(':');
    if (port == std::string::npos) port = rest.size();
    host = rest.substr(0, port);
    if (host.empty() || host.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                            std::string::npos)
      return false;
  }
  if (port == rest.size()) return true;
  const std::string digits = rest.substr(port);
  // A colon and one to five digits must fill the rest, so a path, a space or a semicolon after the
  // port is refused.
  return digits.size() >= 2 && digits.size() <= 6 && digits[0] == ':' &&
         digits.find_first_not_of("0123456789", 1) == std::string::npos;
}

}  // namespace

// The origin goes unquoted into the policy that Frame writes, so it is stored only after
// PlainOrigin has accepted it.
bool ViewServer::AllowFraming(const std::string& origin) {
  if (!PlainOrigin(origin)) return false;
  frame_ancestors_ = origin;
  return true;
}

}  // namespace kq::tools
