// A small HTTP server on libmicrohttpd: one thread per connection, a check on every request's
// head before its body is read, a bounded body, and streamed answers (Server-Sent Events).
// It knows nothing of kq-serve's routes; the service gives it two functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace kqserve {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool body_too_big = false;  // more than the server's body limit came; `body` is cut
  // Whether the Host header names this server: its own address, a loopback name when it listens
  // on loopback, or the local address the connection came in on (DNS rebinding is refused).
  bool own_host = false;

  // The header's value, or nullptr.
  const std::string* Header(const std::string& lower_name) const;
  const std::string* Query(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed answer instead of `body`: called again and again, it puts the next bytes in
  // `chunk` (or nothing, having waited a little) and returns false to end the stream.
  std::function<bool(std::string* chunk)> stream;
  std::function<void()> closed;  // after a stream has ended, however it ended
};

class HttpServer {
 public:
  struct Limits {
    std::size_t max_body = 1 << 20;
    std::size_t max_headers = 100;
    unsigned max_connections = 64;
    unsigned idle_timeout_s = 10;  // a client that sends or takes nothing this long is dropped
  };
  // Sees the head (no body yet); a response refuses the request at once.
  using Check = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;
  using Handle = std::function<HttpResponse(const HttpRequest& request)>;

  HttpServer(Limits limits, Check check, Handle handle);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `host` an IPv4 or IPv6 address; port 0 picks a free one.
  bool Start(const std::string& host, int port, std::string* error);
  void Stop();
  std::uint16_t port() const { return port_; }

  // For libmicrohttpd's callbacks; not for callers.
  struct Pending;
  int OnRequest(void* connection, const char* url, const char* method, const char* upload,
                std::size_t* upload_size, void** state);

 private:
  std::string HostPort(const std::string& host) const;
  bool OwnHost(const std::string& host, void* connection) const;

  Limits limits_;
  Check check_;
  Handle handle_;
  MHD_Daemon* daemon_ = nullptr;
  std::string host_;
  bool loopback_ = true;
  std::uint16_t port_ = 0;
};

}  // namespace kqserve
