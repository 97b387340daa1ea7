/*
 * Turns libmicrohttpd's callbacks into calls of a site's functions. The daemon calls OnRequest
 * several times per request: first with the head, which the site's check may refuse, then with the
 * body piece by piece, and last with nothing more to read, when the site's answer runs. Between
 * these calls the request lives in a Pending behind the state pointer, and the completion callback
 * in Start frees it. Refusals, plain answers and streams all go out through Queue, and OnStream
 * hands a stream over block by block. Stop waits until answering_, shared with the connection
 * threads, is zero.
 */
#include "tools/common/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kq::tools {
namespace {

// The memory limit of one connection: at the default 64 connections it comes to 16 MiB in all.
constexpr std::size_t kConnectionMemory = 256 * 1024;
constexpr std::size_t kStreamBlock = 4096;

// A header sent twice keeps its last value here, though the count that OnRequest compares with
// max_headers includes both.
MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
  if (key != nullptr) (*headers)[AsciiLower(key)] = value != nullptr ? value : "";
  return MHD_YES;
}

// Names keep their case. A name without a value ("?a") is stored as an empty string, so Query
// tells it from a missing one, and of "a=1&a=2" the last value stays.
MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  if (key != nullptr) (*query)[key] = value != nullptr ? value : "";
  return MHD_YES;
}

// A streamed answer in progress: its producer, its connection, the client's socket and what is
// not handed to the socket yet.
struct Stream {
  HttpServer* server;
  const void* key;
  int fd;
  HttpResponse response;
  std::string pending;
};

// The stream position is ignored: the bytes are made once, in order, and cannot be read again.
ssize_t OnStreamRead(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* s = static_cast<Stream*>(cls);
  return s->server->OnStream(s, buf, max);
}

// libmicrohttpd runs this when the last reference to the response goes. `closed` is called before
// the delete because it is itself a member of the Stream.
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

void OnConnection(void* cls, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
  ConnectionGuard& guard = static_cast<HttpServer*>(cls)->guard();
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) guard.Opened(connection, info->connect_fd);
  } else {
    guard.Closed(connection);
  }
}

int SocketOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info != nullptr ? info->connect_fd : -1;
}

void AddHeaders(MHD_Response* response, const HttpResponse& r) {
  MHD_add_response_header(response, "Content-Type", r.type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : r.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
}

}  // namespace

// Made by the first OnRequest call of a request and deleted by the completion callback, on the
// same connection.
struct HttpServer::Pending {
  HttpRequest request;
  bool refused = false;
  bool answering = false;  // counted in answering_ until its answer has gone
};

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The name must be given in lower case, as the map's keys are: "Host" finds nothing. The pointer
// is into the request and lasts no longer than it.
const std::string* HttpRequest::Header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

const std::string* HttpRequest::Query(const std::string& name) const {
  const auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

HttpServer::HttpServer(Limits limits, Site site) : limits_(limits), site_(std::move(site)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::string& where, std::string& error) {
  std::uint16_t port = 0;
  if (!ParseListen(where, host_, port)) {
    error = "bad address " + where + " (want [HOST:]PORT)";
    return false;
  }
  // inet_pton takes numeric addresses only, so the one accepted name is replaced first.
  if (host_ == "localhost") host_ = "127.0.0.1";
  sockaddr_storage addr{};
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host_.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    loopback_ = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host_.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    flags |= MHD_USE_IPv6;
    loopback_ = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  } else {
    error = "bad host " + host_ + " (want an IP address or localhost)";
    return false;
  }
  // The guard runs before the daemon does, since a connection may come in, and reach the guard
  // through OnConnection, before MHD_start_daemon returns.
  guard_.SetHeaderTime(limits_.header_time);
  guard_.Start();
  daemon_ = MHD_start_daemon(
      flags, port, nullptr, nullptr, &OnAccess, this, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, limits_.max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
      +[](void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
        // Runs once a request is over, whether answered or cut off. A null state means that
        // OnRequest never made a Pending; setting it to null again lets the connection's next
        // request start as a new head.
        auto* server = static_cast<HttpServer*>(cls);
        auto* pending = static_cast<Pending*>(*state);
        if (pending != nullptr) server->Answered(*pending);
        delete pending;
        *state = nullptr;
        server->guard().RequestDone(connection);
      },
      this, MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    guard_.Stop();
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    return false;
  }
  // The port is read back from the socket because a requested port 0 is replaced by one the system
  // picks.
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

// May be called again, or after a failed Start: with no daemon there is nothing to wait for. The
// guard stops last, because it is needed during the wait and because the closing connections still
// call it.
void HttpServer::Stop() {
  if (daemon_ != nullptr) {
    // The requests being answered (a job that has just ended, say) get their answers before the
    // connections close. Each ends soon: the site has let its work go, and the guard drops a
    // client that takes nothing of its answer.
    {
      std::unique_lock<std::mutex> lock(answering_mutex_);
      answering_done_.wait(lock, [&] { return answering_ == 0; });
    }
    MHD_stop_daemon(daemon_);
  }
  daemon_ = nullptr;
  guard_.Stop();
}

void HttpServer::Answering(Pending& pending) {
  std::lock_guard<std::mutex> lock(answering_mutex_);
  pending.answering = true;
  ++answering_;
}

// Called twice for a stream, by OnRequest and on completion. The flag makes the second call return
// early, so answering_ goes from 1 to 0 and not on to -1. A refused request was never counted and
// returns early too.
void HttpServer::Answered(Pending& pending) {
  {
    std::lock_guard<std::mutex> lock(answering_mutex_);
    if (!pending.answering) return;
    pending.answering = false;
    --answering_;
  }
  answering_done_.notify_all();
}

// An empty result of `run` is passed on, which for a check means "not refused". Only exceptions
// derived from std::exception are turned into a 500.
std::optional<HttpResponse> HttpServer::Guarded(
    const std::function<std::optional<HttpResponse>()>& run) {
  // An exception (out of memory) becomes an answer rather than the end of the program.
  try {
    return run();
  } catch (const std::exception&) {
    return site_.refuse(500, "internal error");
  }
}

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
    // Set before the site's check runs, so that the check can use it. A request without a Host
    // header never counts as naming this server.
    const std::string* host = r.Header("host");
    r.own_host = host != nullptr && OwnHost(AsciiLower(*host), connection);
    // Checked before any body is read: a refused request gets its answer at once. Its
    // connection keeps its deadline, so that a body still coming cannot hold it.
    std::optional<HttpResponse> refusal;
    // With the default limit 100 headers pass and 101 are refused; a negative count is refused as
    // well.
    if (count < 0 || static_cast<std::size_t>(count) > limits_.max_headers) {
      refusal = site_.refuse(431, "too many headers");
    } else {
      refusal = Guarded([&] { return site_.check(r); });
    }
    // Returning without a queued response asks libmicrohttpd to go on to the body.
    if (!refusal) return MHD_YES;
    pending->refused = true;
    return Queue(connection, r, std::move(*refusal));
  }
  auto* pending = static_cast<Pending*>(*state);
  HttpRequest& r = pending->request;
  // Anything more of a refused request is reported as consumed and dropped, so it never reaches
  // the site's answer.
  if (pending->refused) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (*upload_size > 0) {
    // A piece that would pass the limit is dropped whole: with 65,000 bytes held and a limit of
    // 65,536, a piece of 1,000 is not added. Reading goes on so that the site can still answer,
    // and it has to look at body_too_big before it relies on the body.
    if (r.body.size() + *upload_size > limits_.max_body) {
      r.body_too_big = true;
    } else {
      r.body.append(upload, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  // The whole request is in: no deadline while it is answered, however long that takes.
  guard_.Arrived(connection);
  // Counted before the site's function runs, so that Stop also waits for an answer still being
  // worked out.
  Answering(*pending);
  // The optional always holds a value here: either the site's answer or the refusal made by
  // Guarded.
  HttpResponse answer =
      std::move(*Guarded([&] { return std::optional<HttpResponse>(site_.answer(r)); }));
  // A stream is ended by its producer, not waited for by Stop.
  if (answer.stream) Answered(*pending);
  return Queue(connection, r, std::move(answer));
}

// The site's finish runs before the headers are copied into the response, so what it adds is sent.
// MHD_NO makes libmicrohttpd close the connection.
int HttpServer::Queue(void* c, const HttpRequest& request, HttpResponse r) {
  auto* connection = static_cast<MHD_Connection*>(c);
  if (site_.finish) site_.finish(request, r);
  if (r.stream) return QueueStream(connection, std::move(r));
  // The body is copied because `r` is gone when this function returns, while the sending comes
  // later.
  MHD_Response* response = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  AddHeaders(response, r);
  const MHD_Result result =
      MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  // Gives up only this function's reference; a queued response keeps its own until it has been
  // sent.
  MHD_destroy_response(response);
  return result;
}

int HttpServer::QueueStream(void* c, HttpResponse r) {
  auto* connection = static_cast<MHD_Connection*>(c);
  guard_.StreamStarted(connection);
  auto* stream = new Stream{this, connection, SocketOf(connection), std::move(r), {}};
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock,
                                                             &OnStreamRead, stream, &OnStreamEnd);
  if (response == nullptr) {
    // No response took the stream over, so it is ended here, and the producer's `closed` still
    // runs.
    OnStreamEnd(stream);
    return MHD_NO;
  }
  AddHeaders(response, stream->response);
  const MHD_Result result =
      MHD_queue_response(connection, static_cast<unsigned>(stream->response.status), response);
  // If queueing failed, this drops the last reference and frees the stream through OnStreamEnd, so
  // `stream` must not be used after it.
  MHD_destroy_response(response);
  return result;
}

// Blocks until there are bytes or the stream ends, which holds up this connection's thread alone.
// With 10,000 bytes pending and a `max` of 4,096, three calls return 4,096, 4,096 and 1,808, and
// the producer is not asked again in between.
long HttpServer::OnStream(void* cls, char* buf, std::size_t max) {
  auto* s = static_cast<Stream*>(cls);
  while (s->pending.empty()) {
    // Bytes put in the chunk along with kEnd or kDrop are not sent: a producer hands over its last
    // bytes with kMore and says kEnd on the next call.
    switch (s->response.stream(&s->pending)) {
      case HttpResponse::Step::kEnd:
        return MHD_CONTENT_READER_END_OF_STREAM;
      case HttpResponse::Step::kDrop:
        // Nothing more for it, not even what is queued: the connection is reset.
        guard_.Drop(s->key);
        return MHD_CONTENT_READER_END_WITH_ERROR;
      case HttpResponse::Step::kMore:
        break;
    }
    if (!s->pending.empty()) break;
    // A client that has gone frees its connection now, not when there is news for it.
    pollfd p{s->fd, POLLRDHUP, 0};
    // The poll does not wait, as the producer has done so already. Without a known socket (-1) the
    // test is skipped.
    if (s->fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
      return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  const std::size_t n = std::min(max, s->pending.size());
  std::memcpy(buf, s->pending.data(), n);
  s->pending.erase(0, n);
  guard_.Took(s->key, n);
  return static_cast<long>(n);
}

}  // namespace kq::tools
