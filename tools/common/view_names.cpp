// The live views' names: the address a server listens on, the Host names it answers to, and
// the one origin that may frame its pages.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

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
  return digits.size() >= 2 && digits.size() <= 6 && digits[0] == ':' &&
         digits.find_first_not_of("0123456789", 1) == std::string::npos;
}

}  // namespace

bool ViewServer::ParseWhere(const std::string& where, std::string& host, long& port) {
  std::string port_text = where;
  host = "127.0.0.1";
  const std::size_t colon = where.rfind(':');
  if (colon != std::string::npos) {
    host = where.substr(0, colon);
    port_text = where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  errno = 0;
  port = std::strtol(port_text.c_str(), &end, 10);
  return !host.empty() && errno == 0 && end != port_text.c_str() && *end == '\0' && port >= 0 &&
         port <= 65535;
}

std::string ViewServer::Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool ViewServer::AllowFraming(const std::string& origin) {
  if (!PlainOrigin(origin)) return false;
  frame_ancestors_ = origin;
  return true;
}

std::string ViewServer::HostOf(const std::string& name) const {
  return (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
         std::to_string(port_);
}

std::string ViewServer::url() const { return "http://" + HostOf(host_) + "/"; }

bool ViewServer::AllowedHost(void* c, const std::string& host) const {
  const std::string wanted = Lower(host);
  if (wanted == HostOf(host_)) return true;
  if (loopback_ &&
      (wanted == HostOf("localhost") || wanted == HostOf("127.0.0.1") || wanted == HostOf("::1")))
    return true;
  // Bound to every address: the address this connection came in on is the server's own.
  auto* connection = static_cast<MHD_Connection*>(c);
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
  }
  return wanted == HostOf(text);
}

}  // namespace kq::tools
