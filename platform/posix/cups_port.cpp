// Print queues of a CUPS server as ports: "cups:QUEUE" on the user's own server (CUPS_SERVER,
// client.conf or the local one, as `lp` finds it) and "ipp://HOST[:PORT]/printers/QUEUE" on a
// named one. Each open-close session of the port is one raw job (application/vnd.cups-raw), made
// at the first byte sent and closed when the port closes, so that tills sharing a printer print
// whole receipts one after another however their sends interleave.
//
// The port is one-way: reads give nothing, the line calls succeed without effect as on tcp://,
// and the modem inputs show a ready line (CTS and DSR) while the queue is enabled and accepts
// jobs. A queue found stopped or rejecting fails the session: its sends return 0 and whatever it
// had sent is cancelled, so nothing of it prints. A job that cannot be finished is cancelled,
// never left half-sent in the queue, and the close says so: it succeeds only when the server has
// taken the finished job (or the session sent nothing).
//
// A server drops a connection that stays idle for its Timeout (900 s by default), and with it a
// job's document still being sent: a till that keeps the port open between sales would lose
// the job. The session keeps what it sent (up to kKeptBytes); the send or close that finds the
// document's connection gone makes the job again on a new one and sends it all again, so the
// job prints whole, once. A session that sent more than is kept fails there instead, with
// ECONNRESET.
//
// A session's connections to the server outlive it when it ended well: the process's next
// session takes them up (cups_pool.cpp), so that a till printing sale after sale connects once.
//
// Every request is bounded in time (cups_session.h): the open by the 3 s budget of the network
// ports, a send and a modem-line query by the stall limit of serial writes (restarted for each
// piece of a long send that keeps moving), the close by the open budget and, for the cancel of a
// job the server did not take, one second more. Credentials are the user's own (the login name,
// and whatever libcups does without asking: peer credentials on the local socket, Kerberos); the
// library never asks for a password, stores none and shows nothing.
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/posix/cups_session.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

// The largest piece handed to libcups at once: the stall limit restarts with each piece, so a
// long send that keeps moving is not cut, and one that stops is cut after about the limit.
constexpr std::uint32_t kPieceBytes = 16384;
// The cancel of a job that the close could not finish.
constexpr int kCloseCancelMs = 1000;

// The sessions' slots, shared by the threads of the process. An open takes its slot under the
// lock before its first request, marked taken until its descriptor is made: two tills' threads
// opening at once (each open waits for its server) never get one slot between them.
CupsPort g_ports[kMaxNetPorts];
std::mutex g_slots_lock;
constexpr int kSlotTaken = -2;  // the slot's open is under way

CupsPort* TakeSlot() {
  std::lock_guard<std::mutex> lock(g_slots_lock);
  for (CupsPort& p : g_ports) {
    if (p.fd != -1) continue;
    p = CupsPort{};
    p.fd = kSlotTaken;
    return &p;
  }
  SetLastError(EMFILE);
  return nullptr;
}

void GiveBack(CupsPort& p) {
  std::lock_guard<std::mutex> lock(g_slots_lock);
  p = CupsPort{};
}

CupsPort& PortOf(const Entry& e) {
  std::lock_guard<std::mutex> lock(g_slots_lock);
  return PortOfSocket(g_ports, e.fd);
}

// A connection for state queries: the given one while it is up, else a new one.
http_t* Live(CupsPort& p, http_t** http) {
  if (*http != nullptr && Ended(*http)) Drop(p, http);
  if (*http == nullptr) *http = Connect(p);
  return *http;
}

// Hands bytes to the job's document in pieces; false with the session failed.
bool Put(CupsPort& p, const std::uint8_t* data, std::size_t count) {
  for (std::size_t done = 0; done < count;) {
    const std::size_t piece = std::min<std::size_t>(count - done, kPieceBytes);
    if (done != 0) Extend(p, Deadline::In(kStallLimitMs));
    if (Cups().WriteData(Use(p, p.http), reinterpret_cast<const char*>(data + done), piece) !=
            HTTP_STATUS_CONTINUE ||
        TimedOut(p)) {
      Fail(p, TimedOut(p) ? ETIMEDOUT : EPIPE);
      return false;
    }
    done += piece;
  }
  return true;
}

// The job's document, open on a connection that is up: made at the session's first byte, and
// made again, with what the session sent so far, when the server has dropped it.
bool Deliverable(CupsPort& p) {
  if (p.job != 0 && p.document_open && !Ended(p.http)) return true;
  if (p.job != 0) {
    if (!p.kept_all) {
      Fail(p, ECONNRESET);
      return false;
    }
    // Whatever the server kept of the old job goes; it printed nothing.
    Drop(p, &p.http);
    CancelJob(p);
    p.job = 0;
    p.document_open = false;
  } else if (p.http != nullptr && Ended(p.http)) {
    Drop(p, &p.http);  // idle since the open for longer than the server waits
  }
  if (!StartJob(p) || !Put(p, p.kept.data(), p.kept.size())) return false;
  p.unsent.clear();  // among what was kept, and sent again with it
  return true;
}

// Hands the gathered bytes to libcups.
bool PutUnsent(CupsPort& p) {
  if (!Put(p, p.unsent.data(), p.unsent.size())) return false;
  p.unsent.clear();
  return true;
}

void Keep(CupsPort& p, const std::uint8_t* data, std::uint32_t count) {
  if (!p.kept_all) return;
  if (p.kept.size() + count > kKeptBytes) {
    p.kept_all = false;
    std::vector<std::uint8_t>().swap(p.kept);
    return;
  }
  p.kept.insert(p.kept.end(), data, data + count);
}

std::uint32_t Write(Entry& e, const std::uint8_t* data, std::uint32_t count) {
  CupsPort& p = PortOf(e);
  if (p.failed) {
    SetLastError(p.failure);
    return 0;
  }
  // A small send on an open document is gathered. Whether its connection is still up matters
  // only once the session has sent more than is kept: until then, a document the server dropped
  // is made again whole, gathered bytes included, when they are handed over.
  if (p.job != 0 && p.document_open && p.unsent.size() + count < kPieceBytes &&
      ((p.kept_all && p.kept.size() + count <= kKeptBytes) || !Ended(p.http))) {
    p.unsent.insert(p.unsent.end(), data, data + count);
    Keep(p, data, count);
    return count;
  }
  const bool sent = RunBounded(p, Deadline::In(kStallLimitMs), [&] {
    if (!Deliverable(p) || !PutUnsent(p) || !Put(p, data, count)) return false;
    Keep(p, data, count);
    return true;
  });
  if (!sent && !p.failed) {
    // The request did not run (no thread for it): the session fails, and the close cancels.
    p.failed = true;
    p.failure = static_cast<int>(GetLastError());
  }
  return sent ? count : 0;
}

// What was sent is the job's; it prints once the port closes.
bool Flush(Entry& e) { return !PortOf(e).failed; }

std::uint32_t Read(Entry&, std::uint8_t*, std::uint32_t) { return 0; }

void Closing(Entry& e) {
  CupsPort& p = PortOf(e);
  int error = p.failed ? p.failure : 0;
  if (!p.failed && p.job != 0) {
    // The document's end goes only to a server that answers: one that has hung would take it
    // into its socket, and print the job when it runs again after the close reported it lost.
    const bool taken = RunBounded(p, Deadline::In(kNetOpenBudgetMs), [&] {
      bool ready = false;
      if (Live(p, &p.side) == nullptr || !AskReady(p, &p.side, &ready)) return false;
      return Deliverable(p) && PutUnsent(p) && FinishJob(p);
    });
    if (!taken) error = static_cast<int>(GetLastError());
  }
  if (p.job != 0) {
    // Not taken, and not yet cancelled: the connection failed or the time ran out.
    if (p.http != nullptr && p.document_open) Drop(p, &p.http);
    p.document_open = false;
    RunBounded(p, Deadline::In(kCloseCancelMs), [&] {
      CancelJob(p);
      return true;
    });
  }
  e.close_error = error;
  // The connections of a session that ended well serve the process's next one; after a failure
  // they may be in the middle of something.
  for (http_t** http : {&p.side, &p.http}) {
    if (error != 0 || p.document_open) {
      Drop(p, http);
    } else {
      KeepIdle(p.server, *http);
      *http = nullptr;
    }
  }
  GiveBack(p);  // free for the next open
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
    const std::uint32_t error = GetLastError();
    const bool answered = RunBounded(p, Deadline::In(kStallLimitMs), [&] {
      http_t** via = p.document_open ? &p.side : &p.http;
      return Live(p, via) != nullptr && AskReady(p, via, &ready);
    });
    if (!answered) ready = false;
    if (!ready && p.job != 0) {
      // A server that answered takes the cancel now; one that did not is asked again at the
      // close, so that this call keeps its bound.
      const int why = answered ? EAGAIN : static_cast<int>(GetLastError());
      if (answered) {
        RunBounded(p, Deadline::In(kStallLimitMs), [&] {
          CancelJob(p);
          return true;
        });
      }
      p.failed = true;
      p.failure = why;
      SetLastError(why);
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
  if (!Cups().loaded) {
    SetLastError(ELIBACC);
    return kNoHandle;
  }
  CupsPort* slot = TakeSlot();
  if (slot == nullptr) return kNoHandle;
  CupsPort& p = *slot;
  p.url = url;
  // A failed open closes its connection and gives its slot back.
  const auto fail = [&p](std::uint32_t error) {
    Drop(p, &p.http);
    GiveBack(p);
    SetLastError(static_cast<int>(error));
    return kNoHandle;
  };
  bool ready = false;
  // The queue must be there; its state does not matter yet.
  if (!RunBounded(p, Deadline::In(kNetOpenBudgetMs), [&] {
        p.http = Connect(p);
        return p.http != nullptr && AskReady(p, &p.http, &ready);
      })) {
    return fail(GetLastError());
  }
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return fail(static_cast<std::uint32_t>(errno));
  {
    std::lock_guard<std::mutex> lock(g_slots_lock);
    p.fd = fd;
  }
  const Handle h = AddEntry(fd, kCupsKind);
  if (h == kNoHandle) return fail(GetLastError());
  return h;
}

}  // namespace kq::platform::posix
