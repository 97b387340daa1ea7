/*
 * Puts libmicrohttpd behind two functions, check_ for the head and handle_ for the whole request.
 * Start opens the daemon, whose threads then enter OnRequest several times per request, with a
 * Pending carrying the state from call to call. An answer goes out whole through Queue or, when it
 * has a producer, piece by piece through OnStream until OnStreamEnd frees it.
 */
#include "tools/kq-serve/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace kqserve {
namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // unsigned step.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The body is copied because `r` may be gone before the bytes are sent. Destroying the response
// gives up only this function's reference; a queued one is held by the connection.
MHD_Result Queue(MHD_Connection* connection, const HttpResponse& r) {
  MHD_Response* response = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", r.type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : r.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result result =
      MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
  // A header sent twice keeps its last value, since both spellings share one lower-case key.
  if (key != nullptr) (*headers)[Lower(key)] = value != nullptr ? value : "";
  return MHD_YES;
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  if (key != nullptr) (*query)[key] = value != nullptr ? value : "";
  return MHD_YES;
}

// A streamed answer in progress: its producer, the client's socket and what is not sent yet.
struct Stream {
  HttpResponse response;
  int fd = -1;
  std::string pending;
};

// Hands out at most `max` bytes a call and keeps the rest in `pending`: with a max of 4096, a
// chunk of 10000 leaves as 4096, 4096 and 1808. The producer is asked again only once `pending` is
// empty.
ssize_t OnStream(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* s = static_cast<Stream*>(cls);
  while (s->pending.empty()) {
    // The producer has to do the waiting itself, or this loop would spin. Its last bytes must come
    // with true, as false ends the stream before `pending` is looked at.
    if (!s->response.stream(&s->pending)) return MHD_CONTENT_READER_END_OF_STREAM;
    if (!s->pending.empty()) break;
    // A client that has gone frees its connection now, not at its next event.
    pollfd p{s->fd, POLLRDHUP, 0};
    // A timeout of 0 makes poll a mere look at the socket. Without a descriptor (-1) the look is
    // skipped.
    if (s->fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
      return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  const std::size_t n = std::min(max, s->pending.size());
  std::memcpy(buf, s->pending.data(), n);
  s->pending.erase(0, n);
  return static_cast<ssize_t>(n);
}

// The one place a Stream is freed. `closed` runs first, while the response that holds it still
// exists.
void OnStreamEnd(void* cls) {
  auto* s = static_cast<Stream*>(cls);
  if (s->response.closed) s->response.closed();
  delete s;
}

MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                    const char*, const char* upload, std::size_t* upload_size, void** state) {
  return static_cast<HttpServer*>(cls)->OnRequest(connection, url, method, upload, upload_size,
                                                  state) != 0
             ? MHD_YES
             : MHD_NO;
}

// Runs a handler; an exception (out of memory) becomes a 500 rather than the end of the program.
template <typename F>
std::optional<HttpResponse> Guarded(F handler) {
  try {
    return handler();
  } catch (const std::exception&) {
    return HttpResponse{500, "application/json", "{\"error\":\"internal error\"}", {}, {}, {}};
  }
}

}  // namespace

// Lives from the first OnRequest call for a request until the completion callback set in Start
// deletes it.
struct HttpServer::Pending {
  HttpRequest request;
  bool refused = false;
};

const std::string* HttpRequest::Header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

const std::string* HttpRequest::Query(const std::string& name) const {
  const auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

HttpServer::HttpServer(Limits limits, Check check, Handle handle)
    : limits_(limits), check_(std::move(check)), handle_(std::move(handle)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::string& host, int port, std::string* error) {
  host_ = host;
  sockaddr_storage addr{};
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    // Any 127.x.x.x address counts as loopback: the top byte in host order is 127.
    loopback_ = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    flags |= MHD_USE_IPv6;
    loopback_ = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  } else {
    *error = "bad host " + host + " (want an IP address or localhost)";
    return false;
  }
  daemon_ = MHD_start_daemon(
      flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &OnAccess, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
      limits_.max_connections, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(256 * 1024),
      MHD_OPTION_NOTIFY_COMPLETED,
      +[](void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        // Runs however the request ended; if OnRequest never set the state, the pointer is null
        // and delete does nothing.
        delete static_cast<Pending*>(*state);
        *state = nullptr;
      },
      nullptr, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "cannot listen on " + HostPort(host) + ": " + std::strerror(errno);
    return false;
  }
  // With port 0 the system picks the port, so the real one is read back from the listening socket.
  // HostPort needs it to recognise Host headers.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (info == nullptr ||
      getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    *error = "cannot read the port";
    Stop();
    return false;
  }
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

void HttpServer::Stop() {
  // Makes a second Stop harmless, as when the destructor follows an explicit one or a failed
  // Start.
  if (daemon_ == nullptr) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

std::string HttpServer::HostPort(const std::string& host) const {
  // An IPv6 address needs brackets to set its colons apart from the port's: ::1 on 8080 gives
  // [::1]:8080.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port_);
}

// Compares name and port together, so a Host without the port does not match. The caller passes
// `host` in lower case.
bool HttpServer::OwnHost(const std::string& host, void* c) const {
  if (host == HostPort(host_)) return true;
  if (loopback_ &&
      (host == HostPort("localhost") || host == HostPort("127.0.0.1") || host == HostPort("::1")))
    return true;
  auto* connection = static_cast<MHD_Connection*>(c);
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  // When listening on a wildcard address, host_ is not what clients type, so the address this
  // connection arrived on is compared instead.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
  }
  return host == HostPort(text);
}

// libmicrohttpd calls this first with an empty state for the head, then once for each piece of
// body, and finally with an upload size of 0, when the request is handled.
int HttpServer::OnRequest(void* c, const char* url, const char* method, const char* upload,
                          std::size_t* upload_size, void** state) {
  auto* connection = static_cast<MHD_Connection*>(c);
  if (*state == nullptr) {
    auto* pending = new Pending;
    *state = pending;
    HttpRequest& r = pending->request;
    r.method = method;
    r.path = url;
    const int count =
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &r.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &r.query);
    const std::string* host = r.Header("host");
    r.own_host = host != nullptr && OwnHost(Lower(*host), connection);
    std::optional<HttpResponse> refusal;
    // Repeated headers count separately here though the map merges them: 100 pass under the
    // default limit, 101 give 431.
    if (count < 0 || static_cast<std::size_t>(count) > limits_.max_headers) {
      refusal =
          HttpResponse{431, "application/json", "{\"error\":\"too many headers\"}", {}, {}, {}};
    } else {
      refusal = Guarded([&] { return check_(r); });
    }
    if (refusal) {
      // The answer is already queued, so later calls must only swallow the body and not queue
      // another.
      pending->refused = true;
      return Queue(connection, *refusal);
    }
    return MHD_YES;
  }
  auto* pending = static_cast<Pending*>(*state);
  if (pending->refused) {
    *upload_size = 0;
    return MHD_YES;
  }
  HttpRequest& r = pending->request;
  if (*upload_size > 0) {
    // A piece that would pass the limit is left out whole: with 1048000 bytes held and a limit of
    // 1048576, another 1000 only set the flag. The request still reaches handle_, which must look
    // at body_too_big before using the body.
    if (r.body.size() + *upload_size > limits_.max_body) {
      r.body_too_big = true;
    } else {
      r.body.append(upload, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  // The dereference always finds a value: the handler's answer or Guarded's 500.
  HttpResponse answer = *Guarded([&] { return std::optional<HttpResponse>(handle_(r)); });
  if (!answer.stream) return Queue(connection, answer);
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // From here the Stream belongs to the response, which frees it through OnStreamEnd.
  auto* stream = new Stream{std::move(answer), info != nullptr ? info->connect_fd : -1, {}};
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &OnStream, stream, &OnStreamEnd);
  if (response == nullptr) {
    // With no response to own the stream, nothing else would call `closed` or free it.
    OnStreamEnd(stream);
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", stream->response.type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  for (const auto& [name, value] : stream->response.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result result =
      MHD_queue_response(connection, static_cast<unsigned>(stream->response.status), response);
  // Must come after the last use of `stream`: if queueing failed, this drops the only reference
  // and frees it.
  MHD_destroy_response(response);
  return result;
}

}  // namespace kqserve
