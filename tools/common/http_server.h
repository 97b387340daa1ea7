// The HTTP server the tools' pages and services sit on (the live views, kq-serve), on
// libmicrohttpd. It knows no routes: a site gives it a check of each request's head, run before
// any body is read, and the function that answers a whole request. What it does for every site:
//   - it listens where "[HOST:]PORT" says, on loopback unless a host is given, and tells the site
//     whether a request's Host names the server (its own address, a loopback name when it listens
//     on loopback, or the local address the connection came in on), so DNS rebinding is refused;
//   - a request has at most Limits::max_headers headers, a body of at most Limits::max_body
//     (more is dropped and the request marked), and at most Limits::max_connections are open;
//   - a connection that has not sent a whole request within the header time (of its opening or
//     of its last answer) is dropped, and so is a client that takes nothing of its answer or
//     event stream while its socket is full (ConnectionGuard), so slow, idle or stalled clients
//     cannot hold them all;
//   - an answer may be streamed (Server-Sent Events); a client that hangs up while its stream has
//     nothing to send frees its connection at once.
//
// Threads: libmicrohttpd runs one thread per connection; the site's functions run on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/connection_guard.h"

struct MHD_Daemon;

namespace kq::tools {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool body_too_big = false;  // more than the server's body limit came; `body` is cut
  bool own_host = false;      // the Host header names this server

  // The header's value, or nullptr.
  const std::string* Header(const std::string& lower_name) const;
  const std::string* Query(const std::string& name) const;
};

struct HttpResponse {
  // What a streamed answer's producer says: here is more (or nothing yet, having waited a
  // little), the stream is over, or the client is to be dropped.
  enum class Step { kMore, kEnd, kDrop };

  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed answer instead of `body`: called again and again, it puts the next bytes in
  // `chunk`, or nothing after waiting a little for them.
  std::function<Step(std::string* chunk)> stream;
  std::function<void()> closed;  // after a stream has ended, however it ended
};

class HttpServer {
 public:
  struct Limits {
    std::size_t max_body = 64 * 1024;
    std::size_t max_headers = 100;
    unsigned max_connections = 64;
    // A connection must have sent a whole request this long after its opening or its last answer.
    std::chrono::milliseconds header_time = ConnectionGuard::kHeaderTime;
    // A connection that neither sends nor takes anything this long is closed; 0: never (the guard
    // alone drops idle and stalled clients).
    unsigned idle_seconds = 60;
  };
  struct Site {
    // Sees the head (no body yet); an answer refuses the request at once.
    std::function<std::optional<HttpResponse>(const HttpRequest& head)> check;
    std::function<HttpResponse(const HttpRequest& request)> answer;
    // The site's form of a refusal the server makes itself (431, 500), `why` in plain words.
    std::function<HttpResponse(int status, const std::string& why)> refuse;
    // Adds what every answer of the site carries, refusals and streams included; may be empty.
    std::function<void(const HttpRequest& request, HttpResponse& response)> finish;
  };

  HttpServer(Limits limits, Site site);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Shortens the header time (tests), before Start.
  void SetHeaderTime(std::chrono::milliseconds time) { limits_.header_time = time; }
  // `where` is "[HOST:]PORT": HOST an IP address or localhost (127.0.0.1 when not given), PORT 0
  // picks a free one.
  bool Start(const std::string& where, std::string& error);
  // Lets the requests being answered have their answers (streams aside: the site ends them
  // first), then closes every connection.
  void Stop();

  // Splits "[HOST:]PORT" ("[::1]:80" for IPv6); false when it is not that.
  static bool ParseListen(const std::string& where, std::string& host, std::uint16_t& port);

  // "http://HOST:PORT/".
  std::string url() const;
  std::uint16_t port() const { return port_; }
  ConnectionGuard& guard() { return guard_; }

  // For libmicrohttpd's callbacks; not for callers.
  struct Pending;
  int OnRequest(void* connection, const char* url, const char* method, const char* upload,
                std::size_t* upload_size, void** state);
  long OnStream(void* stream, char* buf, std::size_t max);
  // A request is being answered, or its answer has gone (or it ended without one).
  void Answering(Pending& pending);
  void Answered(Pending& pending);

 private:
  int Queue(void* connection, const HttpRequest& request, HttpResponse response);
  int QueueStream(void* connection, HttpResponse response);
  std::optional<HttpResponse> Guarded(const std::function<std::optional<HttpResponse>()>& run);
  std::string HostOf(const std::string& name) const;
  bool OwnHost(const std::string& host, void* connection) const;

  Limits limits_;
  Site site_;
  ConnectionGuard guard_;
  MHD_Daemon* daemon_ = nullptr;
  std::string host_;
  bool loopback_ = true;
  std::uint16_t port_ = 0;
  std::mutex answering_mutex_;
  std::condition_variable answering_done_;
  int answering_ = 0;  // requests whose answers have not gone yet, streams aside
};

// ASCII lower case, for header values and names that compare without case.
std::string AsciiLower(std::string text);

}  // namespace kq::tools
