// The state of a print queue port's session and the requests it makes to the server, shared by
// cups_port.cpp (the port kind), cups_requests.cpp (connections and IPP requests),
// cups_bounded.cpp (running them within a deadline) and cups_pool.cpp (connections kept between
// sessions).
//
// Every request runs on a thread of the library's own (RunBounded), for two reasons.
// libcups keeps its password callback and its last status per thread: the library's thread sets a
// callback that never prompts, and the application's threads keep whatever callback the
// application set. And the caller's thread waits for it no longer than the request's deadline:
// libcups's own timeout callback runs only while the server is silent, so a server that keeps
// talking (a body that never ends, a "100 Continue" every few milliseconds, an answer of millions
// of values) would hold it for ever; at the deadline the connection in use is cut under libcups
// (its descriptor made a closed socket), and libcups gives up at its next read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/deadline.h"
#include "platform/port_url.h"
#include "platform/posix/cups_api.h"
#include "platform/posix/net_port.h"

namespace kq::platform::posix {

// What a request running on the library's thread shares with the thread that waits for it.
struct RequestRun {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::atomic<std::uint64_t> deadline_ms{0};  // the request may move it on (a long send)
  std::atomic<bool> timed_out{false};         // the request ran into its deadline
  http_t* in_use = nullptr;                   // the connection the request is working on
  unsigned long cut_inode = 0;                // the closed socket put in its place, once cut
};

struct CupsPort {
  int fd = -1;  // what the handle table holds: an eventfd, since the connections come and go
  PortUrl url;
  http_t* http = nullptr;  // the session's connection: state queries, then its job
  http_t* side = nullptr;  // state queries and cancelling while the job's document is open
  std::string server;      // who the connections are to, as the pool of idle ones knows them
  // Connections taken from the pool that have not answered yet: the server may have closed one
  // just as it was handed out.
  http_t* untried[2] = {};
  int job = 0;  // the session's job, once its first byte was sent
  bool document_open = false;
  bool failed = false;  // the session prints nothing more
  int failure = 0;      // why (an errno value)
  // The session's bytes, so that a document the server dropped (its connection timed out while
  // the till was idle) can be sent again whole as a new job; `kept_all` is false once the
  // session sent more than is kept.
  std::vector<std::uint8_t> kept;
  bool kept_all = true;
  // Sent bytes not yet handed to libcups, which would only buffer them too: small sends are
  // gathered here, so that a send costs no request of its own until a piece is full.
  std::vector<std::uint8_t> unsent;
  RequestRun* run = nullptr;  // the request under way
  LineSettings settings;
};

// The most of a session's bytes kept for sending again.
inline constexpr std::size_t kKeptBytes = 1 << 20;

// Runs `request` on the library's thread within `deadline` (see above). Returns what the request
// returned, false when it was cut at the deadline (ETIMEDOUT recorded); the last error the request
// recorded on its thread is recorded on the caller's when it returns false.
bool RunBounded(CupsPort& p, Deadline deadline, const std::function<bool()>& request);
// From the request's thread: the connection it works on now, which a cut at the deadline closes.
http_t* Use(CupsPort& p, http_t* http);
// From the request's thread: gives the request until `deadline` (a send that keeps moving).
void Extend(CupsPort& p, Deadline deadline);
// Whether the request under way ran into its deadline.
bool TimedOut(const CupsPort& p);
// Closes a connection of the port and forgets it.
void Drop(CupsPort& p, http_t** http);

// --- requests (cups_requests.cpp), each on the request's thread --------------------------------

// The errno value that tells a caller why a request failed.
int ErrorOf(const CupsPort& p, ipp_status_t status);
// Connects to the port's server before the request's deadline, with the deadline's timeout
// callback set; nullptr with the error recorded.
http_t* Connect(CupsPort& p);
// Asks the server whether the queue takes jobs now, on *http; a connection from the pool that the
// server has closed meanwhile is replaced by a new one, asked in its place. False with the error
// recorded when the question gets no answer (ENOENT for a queue the server does not have).
bool AskReady(CupsPort& p, http_t** http, bool* ready);
// Whether `http` came from the pool and has not answered yet; `forget` ends that.
bool Untried(CupsPort& p, http_t* http, bool forget);
// Makes the session's job and opens its document: the queue must take jobs now. False with the
// session failed.
bool StartJob(CupsPort& p);
// Cancels the session's job, through the side connection while its document is open.
void CancelJob(CupsPort& p);
// Ends the session's printing: nothing it sent prints, and later sends return 0.
void Fail(CupsPort& p, int error);
// Ends the job's document; true when the server took the job.
bool FinishJob(CupsPort& p);

// --- connections kept between sessions (cups_pool.cpp) -----------------------------------------

// Whether the server has ended the connection's request, or the connection: during a document it
// has nothing to say until the document's end.
bool Ended(http_t* http);
// An idle connection to `server` that the server has not closed, else nullptr.
http_t* TakeIdle(const std::string& server);
// Keeps a connection for the next session of the process, or closes it when it is not idle
// between requests.
void KeepIdle(const std::string& server, http_t* http);

}  // namespace kq::platform::posix
