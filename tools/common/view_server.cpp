#include "tools/common/view_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kq::tools {
namespace {

constexpr unsigned kConnectionTimeoutSeconds = 60;

const char* Header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// Every answer says who may frame it: nobody, or the one origin allowed.
MHD_Result Queue(MHD_Connection* connection, const ViewServer::Response& r,
                 const std::string& frame_ancestors) {
  MHD_Response* response = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", r.type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  bool policy = false;
  for (const auto& [name, value] : r.headers) {
    if (strcasecmp(name.c_str(), "Content-Security-Policy") == 0) {
      policy = true;
      MHD_add_response_header(response, name.c_str(),
                              (value + "; frame-ancestors " + frame_ancestors).c_str());
    } else {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
  }
  if (!policy) {
    MHD_add_response_header(response, "Content-Security-Policy",
                            ("frame-ancestors " + frame_ancestors).c_str());
  }
  const MHD_Result result =
      MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  return result;
}

ViewServer::Response Refuse(int status, const char* why) {
  ViewServer::Response r;
  r.status = status;
  r.body = std::string(why) + "\n";
  return r;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload, std::size_t* upload_size, void** state) {
  return static_cast<ViewServer*>(cls)->Handle(connection, url, method, upload, upload_size,
                                               state) != 0
             ? MHD_YES
             : MHD_NO;
}

void OnConnection(void* cls, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
  ConnectionGuard& guard = static_cast<ViewServer*>(cls)->guard();
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) guard.Opened(connection, info->connect_fd);
  } else {
    guard.Closed(connection);
  }
}

}  // namespace

struct ViewServer::Request {
  std::string body;
  bool too_big = false;
  bool refused = false;
  bool first = true;
};

ViewServer::ViewServer() {
  unsigned char random[16];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n <= 0 && errno != EINTR) std::abort();  // no token, no server: never a guessable one
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    token_ += kHex[b >> 4];
    token_ += kHex[b & 15];
  }
}

ViewServer::~ViewServer() { Stop(); }

void ViewServer::Get(const std::string& path, GetHandler handler) {
  gets_[path] = std::move(handler);
}

void ViewServer::Post(const std::string& path, PostHandler handler) {
  posts_[path] = std::move(handler);
}

void ViewServer::Events(const std::string& path) { events_ = path; }

bool ViewServer::Start(const std::string& where, std::string& error) {
  long port = 0;
  if (!ParseWhere(where, host_, port)) {
    error = "bad address " + where + " (want [HOST:]PORT)";
    return false;
  }
  if (host_ == "localhost") host_ = "127.0.0.1";
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host_.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof *v4;
    loopback_ = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host_.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof *v6;
    flags |= MHD_USE_IPv6;
    loopback_ = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  } else {
    error = "bad host " + host_ + " (want an IP address or localhost)";
    return false;
  }
  (void)addr_len;
  guard_.Start();
  daemon_ = MHD_start_daemon(
      flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &OnRequest, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
      kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(256 * 1024),
      MHD_OPTION_NOTIFY_COMPLETED,
      +[](void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
        delete static_cast<Request*>(*state);
        *state = nullptr;
        static_cast<ViewServer*>(cls)->guard().RequestDone(connection);
      },
      this, MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    guard_.Stop();
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (info == nullptr ||
      getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    error = "cannot read the port";
    Stop();
    return false;
  }
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

void ViewServer::Stop() {
  if (daemon_ == nullptr) {
    guard_.Stop();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  published_.notify_all();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  guard_.Stop();
}

int ViewServer::Handle(void* c, const char* url, const char* method, const char* upload,
                       std::size_t* upload_size, void** state) {
  auto* connection = static_cast<MHD_Connection*>(c);
  if (*state == nullptr) {
    auto* request = new Request;
    *state = request;
    guard_.HeadersIn(connection);
    // Checked before any body is read: a refused request gets its answer at once.
    Response refusal;
    const int headers = MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr);
    const char* host = Header(connection, "Host");
    const char* origin = Header(connection, "Origin");
    const char* length = Header(connection, "Content-Length");
    const bool post = std::strcmp(method, "POST") == 0;
    if (headers < 0 || static_cast<std::size_t>(headers) > kMaxHeaders) {
      refusal = Refuse(431, "too many headers");
    } else if (host == nullptr || !AllowedHost(connection, host)) {
      refusal = Refuse(403, "not this server's host");
    } else if (origin != nullptr && Lower(origin) != "http://" + Lower(host)) {
      refusal = Refuse(403, "foreign origin");
    } else if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxBody) {
      refusal = Refuse(413, "body too large");
    } else if (!post && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
      refusal = Refuse(405, "GET or POST only");
      refusal.headers.push_back({"Allow", "GET, HEAD, POST"});
    } else {
      refusal.status = 0;
    }
    if (refusal.status != 0) {
      request->refused = true;
      return Queue(connection, refusal, frame_ancestors_);
    }
    return MHD_YES;
  }
  auto* request = static_cast<Request*>(*state);
  if (request->refused) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (*upload_size > 0) {
    if (request->body.size() + *upload_size > kMaxBody) {
      request->too_big = true;
    } else {
      request->body.append(upload, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (request->too_big) return Queue(connection, Refuse(413, "body too large"), frame_ancestors_);

  const std::string path = url;
  if (std::strcmp(method, "POST") == 0) {
    const auto route = posts_.find(path);
    if (route == posts_.end())
      return Queue(connection, Refuse(404, "no such route"), frame_ancestors_);
    const char* token = Header(connection, "X-KQ-Token");
    if (token == nullptr || std::strlen(token) != token_.size()) {
      return Queue(connection, Refuse(403, "no token"), frame_ancestors_);
    }
    unsigned char diff = 0;  // compared in full, so that the time taken tells nothing
    for (std::size_t i = 0; i < token_.size(); ++i)
      diff |= static_cast<unsigned char>(token[i] ^ token_[i]);
    if (diff != 0) return Queue(connection, Refuse(403, "wrong token"), frame_ancestors_);
    return Queue(connection, route->second(request->body), frame_ancestors_);
  }
  if (!events_.empty() && path == events_) return StartStream(connection);
  auto route = gets_.find(path);
  std::string rest;
  if (route == gets_.end()) {
    // The longest prefix route that holds the path; the rest is only ever parsed, never used
    // as a file name.
    for (auto it = gets_.begin(); it != gets_.end(); ++it) {
      if (it->first.size() > 1 && it->first.back() == '/' && path.rfind(it->first, 0) == 0 &&
          (route == gets_.end() || it->first.size() > route->first.size()))
        route = it;
    }
    if (route == gets_.end())
      return Queue(connection, Refuse(404, "no such route"), frame_ancestors_);
    rest = path.substr(route->first.size());
  }
  return Queue(connection, route->second(rest), frame_ancestors_);
}

}  // namespace kq::tools
