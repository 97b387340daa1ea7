// The connections and IPP requests of the print queue ports: the user's server, the queue's
// state, the session's job from its creation to its end or cancellation. Each runs on the
// request's thread (cups_bounded.cpp) and ends by the run's deadline. Kept together in one file
// of a little over 400 lines: the requests share the reply reading and the retry on a kept
// connection the server dropped, which read best beside them.
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/cups_session.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

// How often libcups hands back control while it waits, to look at the deadline.
constexpr double kWaitStepSeconds = 0.1;
constexpr int kMaxAddresses = 8;

Deadline RunDeadline(const CupsPort& p) {
  return p.run != nullptr ? Deadline::At(p.run->deadline_ms) : Deadline::In(0);
}

int KeepWaiting(http_t*, void* data) {
  auto* p = static_cast<CupsPort*>(data);
  if (!RunDeadline(*p).Passed()) return 1;
  if (p->run != nullptr) p->run->timed_out = true;
  return 0;
}

// At least 1 ms: libcups takes 0 as no limit.
int RemainingForLibcups(const CupsPort& p) { return std::max(RunDeadline(p).RemainingMs(), 1); }

// Why a domain socket cannot be reached: ENOENT when nothing is at the path, ECONNREFUSED when
// nobody listens there.
int LocalConnectError(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  const int error = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                        ? ECONNREFUSED
                        : errno;
  close(fd);
  return error;
}

// The user's server for cups:QUEUE: $CUPS_SERVER read at every open, as the port variables are
// (libcups reads it once per thread), else the one libcups finds in client.conf. Either is a
// domain socket path, copied into `socket_path`, or "HOST[:PORT]" with the port of libcups
// (631 unless IPP_PORT says otherwise) when none is given. False with EINVAL for a server name
// that cannot be used.
bool UserServer(const CupsApi& c, PortUrl* server, char* socket_path, std::size_t size) {
  const char* env = std::getenv("CUPS_SERVER");
  const char* name = env != nullptr && env[0] != '\0' ? env : c.Server();
  const std::size_t length = std::strlen(name);
  if (name[0] == '/') {
    if (length >= size) {
      SetLastError(EINVAL);
      return false;
    }
    std::memcpy(socket_path, name, length + 1);
    return true;
  }
  socket_path[0] = '\0';
  // "HOST[:PORT]" read as the authority of an ipp:// URL; a "/version=..." suffix is dropped.
  char text[PortUrl::kMaxHost + 32];
  const std::size_t host_part = std::min(std::strcspn(name, "/"), sizeof text - 32);
  std::snprintf(text, sizeof text, "ipp://%.*s/printers/q", static_cast<int>(host_part), name);
  if (ParsePortUrl(text, server) != UrlParse::kOk) {
    SetLastError(EINVAL);
    return false;
  }
  // The parse succeeded, so an IPv6 literal has its closing bracket.
  const std::size_t host_end = name[0] == '[' ? std::strchr(name, ']') - name : 0;
  const bool port_given = std::memchr(name + host_end, ':', host_part - host_end) != nullptr;
  const int port = c.Port();
  if (!port_given && port > 0 && port <= 65535) server->port = static_cast<std::uint16_t>(port);
  return true;
}

// A new connection, or an idle one of the process to the same server (`*pooled` then true).
http_t* ConnectUnarmed(CupsPort& p, bool* pooled) {
  const CupsApi& c = Cups();
  const Deadline deadline = RunDeadline(p);
  PortUrl server = p.url;
  char path[108] = "";  // a domain socket path
  if (p.url.scheme == PortScheme::kCups && !UserServer(c, &server, path, sizeof path)) {
    return nullptr;
  }
  char name[PortUrl::kMaxHost + sizeof path + 32];
  std::snprintf(name, sizeof name, "%s %u %d", path[0] != '\0' ? path : server.host,
                unsigned{server.port}, static_cast<int>(c.Encryption()));
  p.server = name;
  if (http_t* idle = TakeIdle(p.server)) {
    *pooled = true;
    return idle;
  }
  if (p.url.scheme == PortScheme::kCups) {
    if (path[0] != '\0') {
      // The local server's domain socket: no lookup, and the path is the host libcups needs.
      http_t* http = c.Connect(path, c.Port(), nullptr, AF_LOCAL, c.Encryption(), 1,
                               RemainingForLibcups(p), nullptr);
      if (http == nullptr) SetLastError(LocalConnectError(path));
      return http;
    }
  }

  // The name goes to our own bounded resolver: libcups would wait on the system resolver for as
  // long as it takes.
  addrinfo* addresses = nullptr;
  if (!ResolveHost(server, deadline, &addresses)) return nullptr;
  http_addrlist_t list[kMaxAddresses] = {};
  int count = 0;
  for (const addrinfo* a = addresses; a != nullptr && count < kMaxAddresses; a = a->ai_next) {
    if (a->ai_addrlen > sizeof list[count].addr) continue;
    std::memcpy(&list[count].addr, a->ai_addr, a->ai_addrlen);
    if (count > 0) list[count - 1].next = &list[count];
    ++count;
  }
  freeaddrinfo(addresses);
  if (count == 0) {
    SetLastError(EHOSTUNREACH);
    return nullptr;
  }
  // libcups takes a copy of the address list.
  http_t* http = c.Connect(server.host, server.port, list, AF_UNSPEC, c.Encryption(), 1,
                           RemainingForLibcups(p), nullptr);
  if (http == nullptr) {
    // libcups keeps the reason to itself; one attempt of our own within what is left finds it.
    if (deadline.Passed()) {
      SetLastError(ETIMEDOUT);
    } else {
      const int fd = ConnectTo(server, deadline);
      if (fd >= 0) {
        close(fd);
        SetLastError(ECONNREFUSED);
      }
    }
  }
  return http;
}

// A request on the port's queue, as the queue's user: printer-uri and requesting-user-name.
ipp_t* QueueRequest(const CupsPort& p, ipp_op_t operation) {
  const CupsApi& c = Cups();
  char uri[HTTP_MAX_URI];
  c.AssembleUri(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                "/printers/%s", p.url.queue);
  ipp_t* request = c.NewRequest(operation);
  c.AddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  c.AddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, c.User());
  return request;
}

const char* JobTitle() { return program_invocation_short_name; }

// The IPP answer whose HTTP header said 200 OK, read whole: the rest of the connection's request
// is flushed. Nullptr when it does not read as IPP or the time ran out.
ipp_t* ReadAnswer(CupsPort& p, http_t* http) {
  const CupsApi& c = Cups();
  char first = 0;
  c.Peek(http, &first, 1);  // the body as far as it came, into libcups's buffer
  ipp_t* response = c.NewMessage();
  ipp_state_t state = IPP_STATE_IDLE;
  do {
    state = c.ReadMessage(http, response);
  } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR && !TimedOut(p));
  if (c.GetState(http) != HTTP_STATE_WAITING) c.Flush(http);
  if (state == IPP_STATE_DATA) return response;
  c.Delete(response);
  return nullptr;
}

// The IPP status libcups gives an HTTP refusal.
ipp_status_t StatusOfRefusal(http_status_t status) {
  switch (status) {
    case HTTP_STATUS_NOT_FOUND:
      return IPP_STATUS_ERROR_NOT_FOUND;
    case HTTP_STATUS_UNAUTHORIZED:
      return IPP_STATUS_ERROR_NOT_AUTHENTICATED;
    case HTTP_STATUS_FORBIDDEN:
      return IPP_STATUS_ERROR_FORBIDDEN;
    case HTTP_STATUS_BAD_REQUEST:
      return IPP_STATUS_ERROR_BAD_REQUEST;
    default:
      return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  }
}

// cupsDoRequest on `http`, with the answer read from memory: libcups reads the body of an answer
// straight from the socket, with a poll and a recv for each tag, name and value (a hundred system
// calls for a short answer), unless the body is in its buffer already, as a peek puts it. Whatever
// is not a plain answer read whole (the server asks for credentials or encryption, refuses the
// request as HTTP, or sends what does not read as IPP) goes on as libcups's own loop goes on: the
// rest is flushed and the request sent again there. The answer's status in `*status`.
ipp_t* Exchange(CupsPort& p, http_t* http, ipp_t* request, ipp_status_t* status) {
  const CupsApi& c = Cups();
  Use(p, http);
  http_status_t got = c.SendRequest(http, request, "/", c.Length(request));
  while (got == HTTP_STATUS_CONTINUE && !TimedOut(p)) got = c.Update(http);
  if (TimedOut(p) || got == HTTP_STATUS_ERROR) {
    c.Delete(request);
    *status = IPP_STATUS_ERROR_INTERNAL;  // as libcups says of a connection that failed
    return nullptr;
  }
  if (got == HTTP_STATUS_OK) {
    if (ipp_t* response = ReadAnswer(p, http)) {
      c.Delete(request);
      *status = c.GetStatusCode(response);
      return response;
    }
    if (TimedOut(p)) {
      c.Delete(request);
      *status = IPP_STATUS_ERROR_INTERNAL;
      return nullptr;
    }
  }
  if (c.GetState(http) != HTTP_STATE_WAITING) c.Flush(http);
  ipp_t* response = c.DoRequest(http, request, "/");
  *status = c.LastStatus();
  return response;
}

}  // namespace

int ErrorOf(const CupsPort& p, ipp_status_t status) {
  if (TimedOut(p)) return ETIMEDOUT;
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
      return ENOENT;  // no such queue
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
    case IPP_STATUS_ERROR_PRINTER_IS_DEACTIVATED:
      return EAGAIN;  // the queue is there but takes nothing now
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
      return EACCES;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
      return ECONNREFUSED;  // libcups could not reach the server
    default:
      return EPROTO;
  }
}

http_t* Connect(CupsPort& p) {
  bool pooled = false;
  http_t* http = ConnectUnarmed(p, &pooled);
  if (http != nullptr) Cups().SetTimeout(http, kWaitStepSeconds, KeepWaiting, &p);
  if (pooled) {
    http_t** free_place = p.untried[0] == nullptr ? &p.untried[0] : &p.untried[1];
    *free_place = http;
  }
  return Use(p, http);
}

bool Untried(CupsPort& p, http_t* http, bool forget) {
  for (http_t*& u : p.untried) {
    if (u == nullptr || u != http) continue;
    if (forget) u = nullptr;
    return true;
  }
  return false;
}

bool AskReady(CupsPort& p, http_t** http, bool* ready) {
  const CupsApi& c = Cups();
  ipp_t* response = nullptr;
  ipp_status_t status = IPP_STATUS_OK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ipp_t* request = QueueRequest(p, IPP_OP_GET_PRINTER_ATTRIBUTES);
    static const char* const kAttributes[] = {"printer-state", "printer-is-accepting-jobs"};
    c.AddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                 kAttributes);
    response = Exchange(p, *http, request, &status);
    const bool untried = Untried(p, *http, true);
    if (response != nullptr || TimedOut(p) || !untried) break;
    // The server closed the idle connection as it was handed out: it never read the question.
    Drop(p, http);
    if ((*http = Connect(p)) == nullptr) return false;
  }
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE || TimedOut(p)) {
    if (response != nullptr) c.Delete(response);
    SetLastError(ErrorOf(p, status));
    return false;
  }
  ipp_attribute_t* state = c.FindAttribute(response, "printer-state", IPP_TAG_ENUM);
  ipp_attribute_t* accepting =
      c.FindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  *ready = state != nullptr && c.GetInteger(state, 0) != IPP_PSTATE_STOPPED &&
           accepting != nullptr && c.GetBoolean(accepting, 0) != 0;
  c.Delete(response);
  return true;
}

void CancelJob(CupsPort& p) {
  if (p.job == 0) return;
  http_t* via = p.http;
  if (p.document_open || via == nullptr) {
    if (p.side == nullptr) p.side = Connect(p);
    via = p.side;
  }
  if (via == nullptr) return;  // the job stays the session's: the close tries again
  const ipp_status_t status = Cups().CancelJob(Use(p, via), p.url.queue, p.job, 0);
  // A job the server no longer has (it dropped it with its connection) is as good as cancelled.
  if (TimedOut(p) ||
      (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND &&
       status != IPP_STATUS_ERROR_NOT_POSSIBLE)) {
    return;
  }
  p.job = 0;
  p.document_open = false;
}

void Fail(CupsPort& p, int error) {
  CancelJob(p);
  p.failed = true;
  p.failure = error;
  SetLastError(error);
}

bool StartJob(CupsPort& p) {
  const CupsApi& c = Cups();
  if (p.http == nullptr && (p.http = Connect(p)) == nullptr) {
    Fail(p, static_cast<int>(GetLastError()));
    return false;
  }
  // The job is made only on a server that has just answered, as the close sends the job's end:
  // a Create-Job taken into the socket of a server that has hung would make a job when it runs
  // again, one the session never learnt the number of and could not cancel. The open's answer
  // is too old for that, however recent.
  bool ready = false;
  if (!AskReady(p, &p.http, &ready)) {
    Fail(p, static_cast<int>(GetLastError()));
    return false;
  }
  if (!ready) {
    Fail(p, EAGAIN);
    return false;
  }
  // Create-Job of our own: libcups's would first look the queue up as a destination, with
  // requests of its own.
  ipp_t* create = QueueRequest(p, IPP_OP_CREATE_JOB);
  c.AddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, JobTitle());
  ipp_status_t created = IPP_STATUS_OK;
  ipp_t* response = Exchange(p, p.http, create, &created);
  ipp_attribute_t* id =
      response != nullptr ? c.FindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
  p.job = id != nullptr && created <= IPP_STATUS_OK_EVENTS_COMPLETE && !TimedOut(p)
              ? c.GetInteger(id, 0)
              : 0;
  if (response != nullptr) c.Delete(response);
  if (p.job <= 0) {
    p.job = 0;
    Fail(p, ErrorOf(p, created));
    return false;
  }
  if (c.StartDocument(p.http, p.url.queue, p.job, JobTitle(), CUPS_FORMAT_RAW, 1) !=
          HTTP_STATUS_CONTINUE ||
      TimedOut(p)) {
    Fail(p, ErrorOf(p, c.LastStatus()));
    return false;
  }
  p.document_open = true;
  return true;
}

bool FinishJob(CupsPort& p) {
  const CupsApi& c = Cups();
  // The response to the Send-Document, once the document's end is sent (as cupsGetResponse does
  // it, with the answer read as Exchange reads one): only a job the server answered for is taken.
  // A server that refuses as HTTP says why; without any answer the connection is what failed.
  ipp_t* response = nullptr;
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  int error = ECONNRESET;
  http_t* http = Use(p, p.http);
  if (http != nullptr && (c.GetState(http) != HTTP_STATE_POST_RECV || c.Write(http, "", 0) >= 0)) {
    http_status_t got = HTTP_STATUS_CONTINUE;
    while (got == HTTP_STATUS_CONTINUE && !TimedOut(p)) got = c.Update(http);
    if (got == HTTP_STATUS_OK) {
      response = ReadAnswer(p, http);
      if (response == nullptr) error = ErrorOf(p, IPP_STATUS_ERROR_INTERNAL);
    } else if (got != HTTP_STATUS_ERROR && !TimedOut(p)) {
      c.Flush(http);
      error = ErrorOf(p, StatusOfRefusal(got));
    }
  }
  if (response != nullptr) {
    status = c.GetStatusCode(response);
    c.Delete(response);
    error = ErrorOf(p, status);
  }
  if (TimedOut(p)) error = ETIMEDOUT;
  p.document_open = false;
  if (response != nullptr && status <= IPP_STATUS_OK_EVENTS_COMPLETE && !TimedOut(p)) {
    p.job = 0;
    return true;
  }
  // The cancel goes on a fresh connection.
  Drop(p, &p.side);
  p.document_open = true;
  CancelJob(p);
  SetLastError(error);
  return false;
}

}  // namespace kq::platform::posix
