// The HTTP server's names: the address it listens on and the Host names it answers to.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tools/common/http_server.h"

namespace kq::tools {

bool HttpServer::ParseListen(const std::string& where, std::string& host, std::uint16_t& port) {
  std::string port_text = where;
  host = "127.0.0.1";
  // The last colon separates the port, since a bracketed IPv6 address has colons of its own.
  const std::size_t colon = where.rfind(':');
  if (colon != std::string::npos) {
    host = where.substr(0, colon);
    port_text = where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
  }
  // At most five characters, all digits, means std::stoul can neither throw nor overflow; the
  // range check below then refuses 65536 to 99999.
  if (host.empty() || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long number = std::stoul(port_text);
  if (number > 65535) return false;
  port = static_cast<std::uint16_t>(number);
  return true;
}

// An IPv6 address is bracketed to keep its colons apart from the port's: ::1 with port 80 becomes
// [::1]:80.
std::string HttpServer::HostOf(const std::string& name) const {
  return (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
         std::to_string(port_);
}

std::string HttpServer::url() const { return "http://" + HostOf(host_) + "/"; }

bool HttpServer::OwnHost(const std::string& host, void* c) const {
  // The comparison is exact and includes the port, so a Host without one does not match.
  if (host == HostOf(host_)) return true;
  if (loopback_ &&
      (host == HostOf("localhost") || host == HostOf("127.0.0.1") || host == HostOf("::1")))
    return true;
  // Bound to every address: the address this connection came in on is the server's own.
  auto* connection = static_cast<MHD_Connection*>(c);
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // getsockname gives this end of the connection, not the client's.
  if (getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
  }
  return host == HostOf(text);
}

}  // namespace kq::tools
