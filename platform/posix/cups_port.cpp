// Print queues of a CUPS server as ports: "cups:QUEUE" on the user's own server (CUPS_SERVER,
// client.conf or the local one, as `lp` finds it) and "ipp://HOST[:PORT]/printers/QUEUE" on a
// named one. Each open-close session of the port is one raw job (application/vnd.cups-raw), made
// at the first byte sent and closed when the port closes, so that tills sharing a printer print
// whole receipts one after another however their sends interleave.
//
// libcups is loaded at run time: the library loads where CUPS is not installed, and only these
// ports fail to open there (ELIBACC). The port is one-way: reads give nothing, the line calls
// succeed without effect as on tcp://, and the modem inputs show a ready line (CTS and DSR) while
// the queue is enabled and accepts jobs. A queue found stopped or rejecting fails the session:
// its sends return 0 and whatever it had sent is cancelled, so nothing of it prints. A job that
// cannot be finished is cancelled, never left half-sent in the queue.
//
// Every request is bounded in time through libcups's timeout callback: the open (name lookup
// included) by the 3 s budget of the network ports, the writes by the stall limit of serial
// writes. Credentials are the user's own (the login name, and whatever libcups does without
// asking: peer credentials on the local socket, Kerberos); the library never asks for a
// password, stores none and shows nothing.
#include <cups/cups.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/net_port.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

constexpr char kLibrary[] = "libcups.so.2";
// The largest piece handed to libcups at once: the stall limit restarts with each piece, so a
// long send that keeps moving is not cut, and one that stops is cut after about the limit.
constexpr std::uint32_t kPieceBytes = 16384;
// How often libcups hands back control while it waits, to look at the deadline.
constexpr double kWaitStepSeconds = 0.1;
constexpr int kMaxAddresses = 8;

struct Api {
  decltype(&httpConnect2) Connect = nullptr;
  decltype(&httpClose) Close = nullptr;
  decltype(&httpSetTimeout) SetTimeout = nullptr;
  decltype(&httpAssembleURIf) AssembleUri = nullptr;
  decltype(&ippNewRequest) NewRequest = nullptr;
  decltype(&ippAddString) AddString = nullptr;
  decltype(&ippAddStrings) AddStrings = nullptr;
  decltype(&ippFindAttribute) FindAttribute = nullptr;
  decltype(&ippGetInteger) GetInteger = nullptr;
  decltype(&ippGetBoolean) GetBoolean = nullptr;
  decltype(&ippDelete) Delete = nullptr;
  decltype(&cupsDoRequest) DoRequest = nullptr;
  decltype(&cupsLastError) LastStatus = nullptr;
  decltype(&cupsStartDocument) StartDocument = nullptr;
  decltype(&cupsWriteRequestData) WriteData = nullptr;
  decltype(&cupsFinishDocument) FinishDocument = nullptr;
  decltype(&cupsCancelJob2) CancelJob = nullptr;
  decltype(&cupsServer) Server = nullptr;
  decltype(&ippPort) Port = nullptr;
  decltype(&cupsEncryption) Encryption = nullptr;
  decltype(&cupsUser) User = nullptr;
  decltype(&cupsSetPasswordCB2) SetPasswordCallback = nullptr;
  bool loaded = false;
};

template <typename F>
bool Load(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  return *out != nullptr;
}

const Api& Cups() {
  static const Api api = [] {
    Api a;
    void* l = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (l == nullptr) return a;
    a.loaded =
        Load(l, "httpConnect2", &a.Connect) && Load(l, "httpClose", &a.Close) &&
        Load(l, "httpSetTimeout", &a.SetTimeout) && Load(l, "httpAssembleURIf", &a.AssembleUri) &&
        Load(l, "ippNewRequest", &a.NewRequest) && Load(l, "ippAddString", &a.AddString) &&
        Load(l, "ippAddStrings", &a.AddStrings) && Load(l, "ippFindAttribute", &a.FindAttribute) &&
        Load(l, "ippGetInteger", &a.GetInteger) && Load(l, "ippGetBoolean", &a.GetBoolean) &&
        Load(l, "ippDelete", &a.Delete) && Load(l, "cupsDoRequest", &a.DoRequest) &&
        Load(l, "cupsLastError", &a.LastStatus) && Load(l, "cupsStartDocument", &a.StartDocument) &&
        Load(l, "cupsWriteRequestData", &a.WriteData) &&
        Load(l, "cupsFinishDocument", &a.FinishDocument) &&
        Load(l, "cupsCancelJob2", &a.CancelJob) && Load(l, "cupsServer", &a.Server) &&
        Load(l, "ippPort", &a.Port) && Load(l, "cupsEncryption", &a.Encryption) &&
        Load(l, "cupsUser", &a.User) && Load(l, "cupsSetPasswordCB2", &a.SetPasswordCallback);
    return a;
  }();
  return api;
}

struct CupsPort {
  int fd = -1;  // what the handle table holds: an eventfd, since the connections come and go
  PortUrl url;
  http_t* http = nullptr;  // the session's connection: state queries, then its job
  http_t* side = nullptr;  // state queries and cancelling while the job's document is open
  int job = 0;             // the session's job, once its first byte was sent
  bool document_open = false;
  bool failed = false;            // the session prints nothing more
  int failure = 0;                // why (an errno value)
  std::uint64_t deadline_ms = 0;  // the limit of the request under way
  bool timed_out = false;         // the last request ran into its deadline
  LineSettings settings;
};
CupsPort g_ports[kMaxNetPorts];

CupsPort& PortOf(const Entry& e) { return PortOfSocket(g_ports, e.fd); }

int KeepWaiting(http_t*, void* data) {
  auto* p = static_cast<CupsPort*>(data);
  if (NowMs() < p->deadline_ms) return 1;
  p->timed_out = true;
  return 0;
}

// A password prompt would print on the terminal or hang a till: a server that asks for one
// refuses the request instead.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Runs requests with the deadline armed and without prompting; the default callback is back
// afterwards.
class Request {
 public:
  Request(CupsPort& p, std::uint64_t deadline_ms) {
    p.deadline_ms = deadline_ms;
    p.timed_out = false;
    Cups().SetPasswordCallback(NoPassword, nullptr);
  }
  ~Request() { Cups().SetPasswordCallback(nullptr, nullptr); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

// The errno value that tells a caller why a request failed.
int ErrorOf(const CupsPort& p, ipp_status_t status) {
  if (p.timed_out) return ETIMEDOUT;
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

std::uint64_t Remaining(std::uint64_t deadline_ms) {
  const std::uint64_t now = NowMs();
  return deadline_ms > now ? deadline_ms - now : 0;
}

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
bool UserServer(const Api& c, PortUrl* server, char* socket_path, std::size_t size) {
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

// Connects to the port's server before the deadline; nullptr with the error recorded.
http_t* Connect(CupsPort& p, std::uint64_t deadline_ms) {
  const Api& c = Cups();
  PortUrl server = p.url;
  if (p.url.scheme == PortScheme::kCups) {
    char path[108];  // a domain socket path
    if (!UserServer(c, &server, path, sizeof path)) return nullptr;
    if (path[0] != '\0') {
      // The local server's domain socket: no lookup, and the path is the host libcups needs.
      http_t* http =
          c.Connect(path, c.Port(), nullptr, AF_LOCAL, c.Encryption(), 1,
                    static_cast<int>(std::max<std::uint64_t>(Remaining(deadline_ms), 1)), nullptr);
      if (http == nullptr) SetLastError(LocalConnectError(path));
      return http;
    }
  }

  // The name goes to our own bounded resolver: libcups would wait on the system resolver for as
  // long as it takes.
  addrinfo* addresses = nullptr;
  if (!ResolveHost(server, Deadline::At(deadline_ms), &addresses)) return nullptr;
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
  http_t* http =
      c.Connect(server.host, server.port, list, AF_UNSPEC, c.Encryption(), 1,
                static_cast<int>(std::max<std::uint64_t>(Remaining(deadline_ms), 1)), nullptr);
  if (http == nullptr) {
    // libcups keeps the reason to itself; one attempt of our own within what is left finds it.
    if (Remaining(deadline_ms) == 0) {
      SetLastError(ETIMEDOUT);
    } else {
      const int fd = ConnectTo(server, Deadline::At(deadline_ms));
      if (fd >= 0) {
        close(fd);
        SetLastError(ECONNREFUSED);
      }
    }
  }
  return http;
}

http_t* Armed(CupsPort& p, http_t* http) {
  if (http != nullptr) Cups().SetTimeout(http, kWaitStepSeconds, KeepWaiting, &p);
  return http;
}

void Drop(http_t** http) {
  if (*http != nullptr) Cups().Close(*http);
  *http = nullptr;
}

// A request on the port's queue, as the queue's user: printer-uri and requesting-user-name.
ipp_t* QueueRequest(const CupsPort& p, ipp_op_t operation) {
  const Api& c = Cups();
  char uri[HTTP_MAX_URI];
  c.AssembleUri(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                "/printers/%s", p.url.queue);
  ipp_t* request = c.NewRequest(operation);
  c.AddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  c.AddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, c.User());
  return request;
}

// Asks the server whether the queue takes jobs now. False with the error recorded when the
// question gets no answer (ENOENT for a queue the server does not have).
bool AskReady(CupsPort& p, http_t* http, bool* ready) {
  const Api& c = Cups();
  ipp_t* request = QueueRequest(p, IPP_OP_GET_PRINTER_ATTRIBUTES);
  static const char* const kAttributes[] = {"printer-state", "printer-is-accepting-jobs"};
  c.AddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
               kAttributes);
  ipp_t* response = c.DoRequest(http, request, "/");
  const ipp_status_t status = c.LastStatus();
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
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

// Cancels the session's job, through the side connection while its document is open.
void CancelJob(CupsPort& p) {
  if (p.job == 0) return;
  const Api& c = Cups();
  const Request request(p, NowMs() + kStallLimitMs);
  http_t* via = p.http;
  if (p.document_open) {
    if (p.side == nullptr) p.side = Armed(p, Connect(p, p.deadline_ms));
    via = p.side;
  }
  if (via != nullptr) c.CancelJob(via, p.url.queue, p.job, 0);
  p.job = 0;
  p.document_open = false;
}

// Ends the session's printing: nothing it sent prints, and later sends return 0.
void Fail(CupsPort& p, int error) {
  CancelJob(p);
  p.failed = true;
  p.failure = error;
  SetLastError(error);
}

const char* JobTitle() { return program_invocation_short_name; }

// Makes the session's job at its first byte: the queue must take jobs now.
bool StartJob(CupsPort& p) {
  const Api& c = Cups();
  {
    const Request request(p, NowMs() + kNetOpenBudgetMs);
    bool ready = false;
    if (!AskReady(p, p.http, &ready)) {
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
    ipp_t* response = c.DoRequest(p.http, create, "/");
    ipp_attribute_t* id =
        response != nullptr ? c.FindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
    p.job =
        id != nullptr && c.LastStatus() <= IPP_STATUS_OK_EVENTS_COMPLETE ? c.GetInteger(id, 0) : 0;
    if (response != nullptr) c.Delete(response);
    if (p.job <= 0) {
      p.job = 0;
      Fail(p, ErrorOf(p, c.LastStatus()));
      return false;
    }
    if (c.StartDocument(p.http, p.url.queue, p.job, JobTitle(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
      const int error = ErrorOf(p, c.LastStatus());
      Fail(p, error);
      return false;
    }
  }
  p.document_open = true;
  return true;
}

std::uint32_t Write(Entry& e, const std::uint8_t* data, std::uint32_t count) {
  CupsPort& p = PortOf(e);
  if (p.failed) {
    SetLastError(p.failure);
    return 0;
  }
  if (p.job == 0 && !StartJob(p)) return 0;
  const Api& c = Cups();
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t piece = std::min(count - done, kPieceBytes);
    const Request request(p, NowMs() + kStallLimitMs);
    if (c.WriteData(p.http, reinterpret_cast<const char*>(data + done), piece) !=
        HTTP_STATUS_CONTINUE) {
      Fail(p, p.timed_out ? ETIMEDOUT : EPIPE);
      return 0;
    }
    done += piece;
  }
  return count;
}

// What was sent is the job's; it prints once the port closes.
bool Flush(Entry& e) { return !PortOf(e).failed; }

std::uint32_t Read(Entry&, std::uint8_t*, std::uint32_t) { return 0; }

void Closing(Entry& e) {
  CupsPort& p = PortOf(e);
  if (p.job != 0) {
    const Api& c = Cups();
    ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
    {
      const Request request(p, NowMs() + kNetOpenBudgetMs);
      status = c.FinishDocument(p.http, p.url.queue);
    }
    p.document_open = false;
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
      const int error = ErrorOf(p, status);
      // The connection may be what failed: the cancel goes on a fresh one.
      Drop(&p.side);
      p.document_open = true;
      CancelJob(p);
      e.close_error = error;
    }
    p.job = 0;
  }
  Drop(&p.side);
  Drop(&p.http);
  p = CupsPort{};
}

bool GetSettings(Entry& e, LineSettings* settings) {
  *settings = PortOf(e).settings;
  return true;
}

bool SetSettings(Entry& e, const LineSettings& settings) {
  PortOf(e).settings = settings;
  return true;
}

// Nothing arrives, and what was sent belongs to the job.
bool Purge(Entry&, std::uint32_t flag) {
  if (flag == kPurgeTxAbort || flag == kPurgeRxAbort || flag == kPurgeTxClear ||
      flag == kPurgeRxClear) {
    return true;
  }
  SetLastError(EINVAL);
  return false;
}

bool Status(Entry&, LineStatus* status) {
  *status = LineStatus{};
  return true;
}

bool ModemLines(Entry& e, std::uint32_t* lines) {
  CupsPort& p = PortOf(e);
  bool ready = false;
  if (!p.failed) {
    const Request request(p, NowMs() + kStallLimitMs);
    http_t* via = p.http;
    if (p.document_open) {
      if (p.side == nullptr) p.side = Armed(p, Connect(p, p.deadline_ms));
      via = p.side;
    }
    const std::uint32_t error = GetLastError();
    const bool answered = via != nullptr && AskReady(p, via, &ready);
    if (!answered) ready = false;
    if (!ready && p.job != 0) {
      Fail(p, answered ? EAGAIN : static_cast<int>(GetLastError()));
    } else {
      SetLastError(static_cast<int>(error));
    }
  }
  *lines = ready ? (kModemCts | kModemDsr) : 0;
  return true;
}

constexpr LineCalls kCupsLine{GetSettings, SetSettings, Purge, Status, ModemLines, NoLineFunction};
constexpr HandleKind kCupsKind{"cups", false, Write, Flush, Read, Closing, &kCupsLine};

}  // namespace

Handle OpenCupsPort(const PortUrl& url) {
  const std::uint64_t deadline = NowMs() + kNetOpenBudgetMs;
  if (!Cups().loaded) {
    SetLastError(ELIBACC);
    return kNoHandle;
  }
  CupsPort* slot = FreeSlot(g_ports);
  if (slot == nullptr) return kNoHandle;
  CupsPort& p = *slot;
  p = CupsPort{};
  p.url = url;
  bool ready = false;
  {
    const Request request(p, deadline);
    p.http = Armed(p, Connect(p, deadline));
    // The queue must be there; its state does not matter yet.
    if (p.http == nullptr || !AskReady(p, p.http, &ready)) {
      const std::uint32_t error = GetLastError();
      Drop(&p.http);
      p = CupsPort{};
      SetLastError(static_cast<int>(error));
      return kNoHandle;
    }
  }
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno);
    Drop(&p.http);
    p = CupsPort{};
    return kNoHandle;
  }
  p.fd = fd;
  const Handle h = AddEntry(fd, kCupsKind);
  if (h == kNoHandle) {
    Drop(&p.http);
    p = CupsPort{};
  }
  return h;
}

}  // namespace kq::platform::posix
