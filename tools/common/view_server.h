// The HTTP server of the live views (kqemu --http, kq-demo --view), on libmicrohttpd.
//
// It serves a fixed table of routes and nothing else, and is safe to leave running on a
// developer's machine:
//   - it listens on loopback unless a host is given;
//   - a request whose Host is not one of the server's own names is refused (DNS rebinding), and
//     so is one with an Origin that is not the server's own;
//   - requests that change state are POST and carry the per-run token X-KQ-Token, which the page
//     holds; a script without an Origin header may POST with the token too;
//   - bodies are at most 64 KiB, requests at most 100 headers, and at most 64 connections are
//     open at once (Server-Sent Events streams included);
//   - a connection that has not sent a request's headers within 10 s (of its opening or of its
//     last answer) is dropped, and so is an event client whose queue is full and that takes
//     nothing from it (ConnectionGuard), so slow, idle or stalled clients cannot hold them all;
//   - no page may be framed (Content-Security-Policy frame-ancestors 'none' and X-Frame-Options
//     DENY on every answer) except by the one origin AllowFraming names.
//
// Threads: libmicrohttpd runs one thread per connection. Handlers run on those threads;
// Publish may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/connection_guard.h"

struct MHD_Daemon;

namespace kq::tools {

class ViewServer {
 public:
  static constexpr std::size_t kMaxBody = 64 * 1024;
  static constexpr std::size_t kMaxHeaders = 100;
  static constexpr unsigned kMaxConnections = 64;

  struct Response {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The path below a prefix route ("7.png" of "/receipt/7.png").
  using GetHandler = std::function<Response(const std::string& rest)>;
  using PostHandler = std::function<Response(const std::string& body)>;

  ViewServer();
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // Routes, set before Start. `path` is matched exactly, or as a prefix when it ends in '/'.
  void Get(const std::string& path, GetHandler handler);
  void Post(const std::string& path, PostHandler handler);
  // A Server-Sent Events stream: each client gets the last published data at once, then every
  // newer one (a client that falls behind skips to the newest).
  void Events(const std::string& path);

  // The origin ("http://127.0.0.1:8080") whose pages may frame this server's, before Start;
  // false, and nothing changed, when `origin` is not a plain scheme://host[:port].
  bool AllowFraming(const std::string& origin);
  // Shortens the 10 s a connection has to send a request's headers (tests), before Start.
  void SetHeaderTime(std::chrono::milliseconds time) { guard_.SetHeaderTime(time); }

  // `where` is "[HOST:]PORT"; HOST defaults to 127.0.0.1, PORT 0 picks a free one.
  bool Start(const std::string& where, std::string& error);
  void Stop();

  // The event data (one line of JSON) for the streams.
  void Publish(std::string data);
  // How many event streams are open.
  int streams() const;

  // "http://HOST:PORT/".
  std::string url() const;
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

  // For the handlers and the stream threads; not for callers.
  struct Request;
  int Handle(void* connection, const char* url, const char* method, const char* upload,
             std::size_t* upload_size, void** state);
  // `fd` is the stream's socket, watched for the client going away while there is no news;
  // `key` is its connection.
  long Stream(const void* key, int fd, std::uint64_t& seen, std::string& pending, char* buf,
              std::size_t max);
  void StreamClosed();
  ConnectionGuard& guard() { return guard_; }
  // `c` is an MHD_Connection that asked for the event stream.
  int StartStream(void* c);

 private:
  // "[HOST:]PORT", HOST 127.0.0.1 unless given.
  static bool ParseWhere(const std::string& where, std::string& host, long& port);
  static std::string Lower(std::string text);
  bool AllowedHost(void* connection, const std::string& host) const;
  std::string HostOf(const std::string& name) const;

  std::map<std::string, GetHandler> gets_;
  std::map<std::string, PostHandler> posts_;
  std::string events_;
  MHD_Daemon* daemon_ = nullptr;
  std::string host_;
  bool loopback_ = true;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string frame_ancestors_ = "'none'";
  ConnectionGuard guard_;

  mutable std::mutex mutex_;
  std::condition_variable published_;
  std::string data_;
  std::uint64_t version_ = 0;
  int streams_ = 0;
  bool stopping_ = false;
};

}  // namespace kq::tools
