#include "tools/common/view_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kq::tools {
namespace {

// A stream sends a comment line this often, so that a dead client is found and the browser
// keeps the connection.
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr unsigned kConnectionTimeoutSeconds = 60;
// How often a quiet stream looks whether its client is still there.
constexpr auto kHangUpCheck = std::chrono::milliseconds(250);

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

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
    if (Lower(name) == "content-security-policy") {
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

struct StreamState {
  ViewServer* server;
  const void* key;
  int fd = -1;
  std::uint64_t seen = 0;
  std::string pending;
};

ssize_t OnStream(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* s = static_cast<StreamState*>(cls);
  return s->server->Stream(s->key, s->fd, s->seen, s->pending, buf, max);
}

void OnStreamEnd(void* cls) {
  auto* s = static_cast<StreamState*>(cls);
  s->server->StreamClosed();
  delete s;
}

bool ParseWhere(const std::string& where, std::string& host, long& port) {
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

bool ViewServer::AllowFraming(const std::string& origin) {
  if (!PlainOrigin(origin)) return false;
  frame_ancestors_ = origin;
  return true;
}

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

void ViewServer::Publish(std::string data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(data);
    ++version_;
  }
  published_.notify_all();
}

int ViewServer::streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_;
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
  if (!events_.empty() && path == events_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++streams_;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    guard_.StreamStarted(connection);
    auto* stream =
        new StreamState{this, connection, info != nullptr ? info->connect_fd : -1, 0, {}};
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &OnStream, stream, &OnStreamEnd);
    if (response == nullptr) {
      OnStreamEnd(stream);
      return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }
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

long ViewServer::Stream(const void* key, int fd, std::uint64_t& seen, std::string& pending,
                        char* buf, std::size_t max) {
  if (pending.empty()) {
    const auto keep_alive = std::chrono::steady_clock::now() + kKeepAlive;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      const bool news = published_.wait_for(
          lock, kHangUpCheck, [&] { return stopping_ || (version_ != seen && version_ != 0); });
      if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
      if (news) {
        seen = version_;
        pending = "data: " + data_ + "\n\n";
        break;
      }
      if (std::chrono::steady_clock::now() >= keep_alive) {
        pending = ": still here\n\n";
        break;
      }
      // A client that has gone frees its connection now, not at the next keep-alive.
      pollfd p{fd, POLLRDHUP, 0};
      if (fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }
  const std::size_t n = std::min(max, pending.size());
  std::memcpy(buf, pending.data(), n);
  pending.erase(0, n);
  guard_.Took(key, n);
  return static_cast<long>(n);
}

void ViewServer::StreamClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --streams_;
}

}  // namespace kq::tools
