/*
 * Routes the live views' requests to registered handlers and refuses those that break the access
 * rules. HttpServer is given Check for a request's head, Answer for the request and Frame for the
 * finished response. Answer tries POST routes, then the event path, then GET routes, while Publish
 * feeds the streams that Answer joins to events_. The route tables and the framing origin are read
 * without a lock, so they must be set before Start.
 */
#include "tools/common/view_server.h"

#include <cstdlib>
#include <cstring>

#include "tools/common/token.h"

namespace kq::tools {
namespace {

// Sixteen random bytes make a token of 32 hex digits.
constexpr std::size_t kTokenBytes = 16;

ViewServer::Response Refuse(int status, const std::string& why) {
  ViewServer::Response r;
  r.status = status;
  r.body = why + "\n";
  return r;
}

HttpServer::Limits ViewLimits() {
  HttpServer::Limits limits;
  limits.max_body = ViewServer::kMaxBody;
  limits.max_headers = ViewServer::kMaxHeaders;
  limits.max_connections = ViewServer::kMaxConnections;
  return limits;
}

}  // namespace

ViewServer::ViewServer()
    : events_(EventStreams::Options{kMaxConnections, 1, true, std::chrono::seconds(15)}),
      http_(ViewLimits(),
            HttpServer::Site{[this](const HttpRequest& head) { return Check(head); },
                             [this](const HttpRequest& request) { return Answer(request); },
                             &Refuse, [this](const HttpRequest&, Response& r) { Frame(r); }}) {
  // No token, no server: never a guessable one.
  if (!RandomToken(kTokenBytes, token_)) std::abort();
}

// Stopping comes before any member is destroyed, because the server's callbacks use this object.
ViewServer::~ViewServer() { Stop(); }

void ViewServer::Get(const std::string& path, GetHandler handler) {
  // Registering the same path again replaces its handler.
  gets_[path] = std::move(handler);
}

void ViewServer::Post(const std::string& path, PostHandler handler) {
  posts_[path] = std::move(handler);
}

void ViewServer::Events(const std::string& path) { events_path_ = path; }

bool ViewServer::Start(const std::string& where, std::string& error) {
  return http_.Start(where, error);
}

void ViewServer::Stop() {
  events_.Stop();
  http_.Stop();
}

void ViewServer::Publish(const std::string& data) {
  events_.Publish(EventStreams::Format("", data));
}

std::optional<ViewServer::Response> ViewServer::Check(const HttpRequest& head) const {
  const std::string* host = head.Header("host");
  const std::string* origin = head.Header("origin");
  const std::string* length = head.Header("content-length");
  if (!head.own_host) return Refuse(403, "not this server's host");
  if (origin != nullptr && AsciiLower(*origin) != "http://" + AsciiLower(*host))
    return Refuse(403, "foreign origin");
  // Refuses by the declared length, while Answer tests body_too_big for the body itself. Exactly
  // 65536 bytes are still allowed.
  if (length != nullptr && std::strtoull(length->c_str(), nullptr, 10) > kMaxBody)
    return Refuse(413, "body too large");
  if (head.method != "GET" && head.method != "HEAD" && head.method != "POST") {
    Response r = Refuse(405, "GET or POST only");
    r.headers.emplace_back("Allow", "GET, HEAD, POST");
    return r;
  }
  return std::nullopt;
}

ViewServer::Response ViewServer::Answer(const HttpRequest& request) {
  if (request.body_too_big) return Refuse(413, "body too large");
  const std::string& path = request.path;
  if (request.method == "POST") {
    const auto route = posts_.find(path);
    if (route == posts_.end()) return Refuse(404, "no such route");
    const std::string* token = request.Header("x-kq-token");
    if (token == nullptr) return Refuse(403, "no token");
    // The token is tested after the route is found, so an unknown path gives 404 whatever the
    // token, and the handler runs only once the token matches.
    if (!SameToken(*token, token_)) return Refuse(403, "wrong token");
    return route->second(request.body);
  }
  if (!events_path_.empty() && path == events_path_) {
    std::optional<Response> stream = events_.Join();
    return stream ? std::move(*stream) : Refuse(503, "too many event streams");
  }
  auto route = gets_.find(path);
  std::string rest;
  if (route == gets_.end()) {
    // The longest prefix route that holds the path; the rest is only ever parsed, never used
    // as a file name.
    for (auto it = gets_.begin(); it != gets_.end(); ++it) {
      // With routes "/receipt/" and "/receipt/old/", the path "/receipt/old/7.png" goes to the
      // second with the rest "7.png". A route of just "/" is left out here, as it would otherwise
      // catch every unknown path.
      if (it->first.size() > 1 && it->first.back() == '/' && path.rfind(it->first, 0) == 0 &&
          (route == gets_.end() || it->first.size() > route->first.size()))
        route = it;
    }
    if (route == gets_.end()) return Refuse(404, "no such route");
    rest = path.substr(route->first.size());
  }
  return route->second(rest);
}

// Adds the framing rule to a policy the handler has set, or makes a policy of its own. Browsers
// that know frame-ancestors let it override X-Frame-Options, so DENY can stay even when one origin
// is allowed.
void ViewServer::Frame(Response& r) const {
  r.headers.emplace_back("X-Frame-Options", "DENY");
  for (auto& [name, value] : r.headers) {
    if (AsciiLower(name) == "content-security-policy") {
      value += "; frame-ancestors " + frame_ancestors_;
      return;
    }
  }
  r.headers.emplace_back("Content-Security-Policy", "frame-ancestors " + frame_ancestors_);
}

}  // namespace kq::tools
