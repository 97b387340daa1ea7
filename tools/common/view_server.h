// The HTTP server of the live views (kqemu --http, kq-demo --view), on the tools' HTTP server.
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
//   - a connection that has not sent a whole request within 10 s (of its opening or of its last
//     answer) is dropped, and so is an event client whose queue is full and that takes nothing
//     from it, so slow, idle or stalled clients cannot hold them all;
//   - no page may be framed (Content-Security-Policy frame-ancestors 'none' and X-Frame-Options
//     DENY on every answer) except by the one origin AllowFraming names.
//
// Threads: handlers run on the server's threads, one per connection; Publish may be called from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tools/common/event_streams.h"
#include "tools/common/http_server.h"

namespace kq::tools {

class ViewServer {
 public:
  static constexpr std::size_t kMaxBody = 64 * 1024;
  static constexpr std::size_t kMaxHeaders = 100;
  static constexpr unsigned kMaxConnections = 64;

  using Response = HttpResponse;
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
  // Shortens the 10 s a connection has to send a request (tests), before Start.
  void SetHeaderTime(std::chrono::milliseconds time) { http_.SetHeaderTime(time); }

  // `where` is "[HOST:]PORT"; HOST defaults to 127.0.0.1, PORT 0 picks a free one.
  bool Start(const std::string& where, std::string& error);
  void Stop();

  // The event data (one line of JSON) for the streams.
  void Publish(const std::string& data);

  // "http://HOST:PORT/".
  std::string url() const { return http_.url(); }
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return http_.port(); }
  ConnectionGuard& guard() { return http_.guard(); }

 private:
  std::optional<Response> Check(const HttpRequest& head) const;
  Response Answer(const HttpRequest& request);
  // Says who may frame the answer: nobody, or the one origin allowed.
  void Frame(Response& response) const;

  std::map<std::string, GetHandler> gets_;
  std::map<std::string, PostHandler> posts_;
  std::string events_path_;
  std::string token_;
  std::string frame_ancestors_ = "'none'";
  // Before the server, whose streams use it until they end.
  EventStreams events_;
  HttpServer http_;
};

}  // namespace kq::tools
