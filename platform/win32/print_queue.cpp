// Print queues of the Windows spooler as ports (print_queue.h).
//
// The spooler's calls on a shared queue go to its server and may wait for it for ever, so each is
// made within a bound (bounded_call.h): the open within the 3 s of the network ports, every other
// call within the 2 s stall limit of the writes, a send in pieces each with the limit of its own.
// A call that runs out of its bound fails the session with ERROR_TIMEOUT and leaves the queue's
// handle to that call: the port makes no spooler call after it, and its close returns 0.
#include "platform/win32/print_queue.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/win32/bounded_call.h"
#include "platform/win32/own_ports.h"

namespace kq::platform::win32 {
namespace {

constexpr std::size_t kMaxQueueName = 260;
constexpr char kDocumentName[] = "KQ";
constexpr char kRawDatatype[] = "RAW";
constexpr DWORD kOpenBudgetMs = 3000;
constexpr DWORD kCallLimitMs = 2000;
constexpr DWORD kPieceBytes = 16384;
constexpr DWORD kPausedStates = PRINTER_STATUS_PAUSED | PRINTER_STATUS_PENDING_DELETION;
constexpr DWORD kOfflineStates =
    PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE | PRINTER_STATUS_SERVER_UNKNOWN;
constexpr DWORD kErrorStates = PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_JAM |
                               PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_PAPER_PROBLEM |
                               PRINTER_STATUS_DOOR_OPEN | PRINTER_STATUS_USER_INTERVENTION |
                               PRINTER_STATUS_NO_TONER | PRINTER_STATUS_OUTPUT_BIN_FULL;

// winspool.drv is loaded when a print queue is first opened: a program that prints to no queue
// never loads the spooler's client (which under wine also loads CUPS).
template <typename F>
bool Load(HMODULE module, const char* name, F* out) {
  *out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return *out != nullptr;
}

const SpoolerCalls* Winspool() {
  static const SpoolerCalls* const calls = []() -> const SpoolerCalls* {
    static SpoolerCalls c{};
    HMODULE m = ::LoadLibraryA("winspool.drv");
    if (m == nullptr) return nullptr;
    const bool loaded = Load(m, "OpenPrinterA", &c.open) && Load(m, "ClosePrinter", &c.close) &&
                        Load(m, "GetPrinterA", &c.get_printer) &&
                        Load(m, "StartDocPrinterA", &c.start_doc) &&
                        Load(m, "WritePrinter", &c.write) && Load(m, "EndDocPrinter", &c.end_doc) &&
                        Load(m, "AbortPrinter", &c.abort);
    return loaded ? &c : nullptr;
  }();
  return calls;
}

const SpoolerCalls* g_testing_spooler = nullptr;

// What one spooler call gave: its value (a BOOL, a job id, a count) and its error.
struct Outcome {
  DWORD value = 0;
  DWORD error = ERROR_SUCCESS;
  DWORD status = 0, attributes = 0;  // the queue's state, for GetPrinter
  HANDLE printer = nullptr;          // the queue's handle, for OpenPrinter
};

// Makes `call(*spooler, outcome)` within `ms`; ERROR_TIMEOUT when it did not come back in time.
template <typename Call>
Outcome Spool(const SpoolerCalls* spooler, DWORD ms, Call call,
              std::function<void(const SpoolerCalls&, const Outcome&)> undo = {}) {
  auto out = std::make_shared<Outcome>();
  const bool finished = RunBounded(
      [out, spooler, call] {
        call(*spooler, *out);
        if (out->value == 0) out->error = ::GetLastError();
      },
      ms,
      undo ? std::function<void()>([out, spooler, undo] { undo(*spooler, *out); })
           : std::function<void()>());
  if (!finished) return Outcome{0, ERROR_TIMEOUT};
  return *out;
}

class PrintQueuePort final : public OwnPort {
 public:
  PrintQueuePort(const SpoolerCalls* spooler, HANDLE printer)
      : spooler_(spooler), printer_(printer) {}

  std::uint32_t Write(const std::uint8_t* data, std::uint32_t count) override {
    if (failure_ == ERROR_SUCCESS && job_ == 0) StartJob();
    if (failure_ != ERROR_SUCCESS) {
      ::SetLastError(failure_);
      return 0;
    }
    std::uint32_t done = 0;
    while (done < count) {
      const DWORD size = count - done < kPieceBytes ? count - done : kPieceBytes;
      auto piece = std::make_shared<std::vector<std::uint8_t>>(data + done, data + done + size);
      const HANDLE printer = printer_;
      const Outcome o =
          Spool(spooler_, kCallLimitMs, [printer, piece](const SpoolerCalls& s, Outcome& out) {
            DWORD written = 0;
            out.value =
                s.write(printer, piece->data(), static_cast<DWORD>(piece->size()), &written);
            if (out.value != 0) out.value = written;
          });
      if (o.value == 0) {
        Fail(o.error != ERROR_SUCCESS ? o.error : ERROR_WRITE_FAULT);
        ::SetLastError(failure_);
        return 0;  // the job is cancelled: nothing of the session prints
      }
      done += o.value;
    }
    return done;
  }

  // Every byte is with the spooler once Write returned.
  bool Flush() override {
    if (failure_ != ERROR_SUCCESS) ::SetLastError(failure_);
    return failure_ == ERROR_SUCCESS;
  }

  std::uint32_t Read(std::uint8_t*, std::uint32_t) override { return 0; }

  bool Close() override {
    if (wedged_) {
      ::SetLastError(ERROR_TIMEOUT);  // the handle stays with the call that never came back
      return false;
    }
    DWORD error = ERROR_SUCCESS;
    if (job_ != 0 && failure_ == ERROR_SUCCESS) {
      const HANDLE printer = printer_;
      const Outcome o =
          Spool(spooler_, kCallLimitMs,
                [printer](const SpoolerCalls& s, Outcome& out) { out.value = s.end_doc(printer); });
      if (o.value == 0) {
        error = o.error;
        Fail(o.error);
      }
    }
    if (!wedged_) {
      const HANDLE printer = printer_;
      Spool(spooler_, kCallLimitMs,
            [printer](const SpoolerCalls& s, Outcome& out) { out.value = s.close(printer); });
    }
    ::SetLastError(error);
    return error == ERROR_SUCCESS;
  }

  bool Purge(std::uint32_t flag) override {
    if (flag == kPurgeTxAbort || flag == kPurgeRxAbort || flag == kPurgeTxClear ||
        flag == kPurgeRxClear)
      return true;  // what was sent stays in the job
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }

  bool Status(LineStatus* status) override {
    *status = LineStatus{};
    return true;
  }

  bool ModemLines(std::uint32_t* lines) override {
    const DWORD reason = wedged_ ? ERROR_TIMEOUT : NotReadyReason();
    if (reason != ERROR_SUCCESS && job_ != 0 && failure_ == ERROR_SUCCESS) Fail(reason);
    *lines = reason == ERROR_SUCCESS ? (kModemCts | kModemDsr) : 0;
    return true;
  }

 private:
  // Why the queue cannot print now; ERROR_SUCCESS while it can. A queue whose state cannot be
  // read counts as offline; one whose spooler does not answer fails the session.
  DWORD NotReadyReason() {
    const HANDLE printer = printer_;
    const Outcome o = Spool(spooler_, kCallLimitMs, [printer](const SpoolerCalls& s, Outcome& out) {
      std::vector<BYTE> info(4096);
      DWORD needed = 0;
      BOOL ok = s.get_printer(printer, 2, info.data(), static_cast<DWORD>(info.size()), &needed);
      if (ok == 0 && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > info.size()) {
        info.resize(needed);
        ok = s.get_printer(printer, 2, info.data(), needed, &needed);
      }
      if (ok != 0) {
        PRINTER_INFO_2A state;
        std::memcpy(&state, info.data(), sizeof state);
        out.status = state.Status;
        out.attributes = state.Attributes;
      }
      out.value = ok;
    });
    if (o.error == ERROR_TIMEOUT) {
      Fail(ERROR_TIMEOUT);
      return ERROR_TIMEOUT;
    }
    if (o.value == 0 || (o.status & kOfflineStates) != 0 ||
        (o.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0)
      return ERROR_NOT_READY;
    if ((o.status & kPausedStates) != 0) return ERROR_SHARING_PAUSED;
    if ((o.status & kErrorStates) != 0) return ERROR_GEN_FAILURE;
    return ERROR_SUCCESS;
  }

  void StartJob() {
    const DWORD reason = NotReadyReason();
    if (reason != ERROR_SUCCESS) {
      failure_ = reason;
      return;
    }
    const HANDLE printer = printer_;
    const Outcome o = Spool(spooler_, kCallLimitMs, [printer](const SpoolerCalls& s, Outcome& out) {
      char name[sizeof kDocumentName];
      char datatype[sizeof kRawDatatype];
      std::memcpy(name, kDocumentName, sizeof name);
      std::memcpy(datatype, kRawDatatype, sizeof datatype);
      DOC_INFO_1A doc{name, nullptr, datatype};
      out.value = s.start_doc(printer, 1, reinterpret_cast<BYTE*>(&doc));
    });
    job_ = o.value;
    if (job_ == 0) Fail(o.error != ERROR_SUCCESS ? o.error : ERROR_ACCESS_DENIED);
  }

  // The session prints nothing more: its job, if there is one, is cancelled. After a call that
  // never came back the handle is left alone.
  void Fail(DWORD reason) {
    failure_ = reason;
    if (reason == ERROR_TIMEOUT) wedged_ = true;
    if (job_ == 0 || wedged_) return;
    const HANDLE printer = printer_;
    Spool(spooler_, kCallLimitMs,
          [printer](const SpoolerCalls& s, Outcome& out) { out.value = s.abort(printer); });
  }

  const SpoolerCalls* spooler_;
  HANDLE printer_;
  DWORD job_ = 0;                  // the session's job, once its first byte was sent
  DWORD failure_ = ERROR_SUCCESS;  // why the session prints nothing more
  bool wedged_ = false;            // a spooler call on the handle never came back
};

}  // namespace

Handle OpenPrintQueue(const char* name) {
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > kMaxQueueName) {
    ::SetLastError(ERROR_INVALID_PRINTER_NAME);
    return kNoHandle;
  }
  const SpoolerCalls* spooler = g_testing_spooler != nullptr ? g_testing_spooler : Winspool();
  if (spooler == nullptr) {
    ::SetLastError(ERROR_DLL_NOT_FOUND);  // no spooler client on this system
    return kNoHandle;
  }
  const std::string queue(name);
  const Outcome o = Spool(
      spooler, kOpenBudgetMs,
      [queue](const SpoolerCalls& s, Outcome& out) {
        std::string copy = queue;
        char datatype[sizeof kRawDatatype];
        std::memcpy(datatype, kRawDatatype, sizeof datatype);
        PRINTER_DEFAULTSA defaults{datatype, nullptr, PRINTER_ACCESS_USE};
        out.value = s.open(copy.data(), &out.printer, &defaults);
      },
      // An open that comes back after the caller gave up closes what it opened.
      [](const SpoolerCalls& s, const Outcome& late) {
        if (late.value != 0) s.close(late.printer);
      });
  if (o.value == 0) {
    ::SetLastError(o.error);
    return kNoHandle;
  }
  auto* port = new (std::nothrow) PrintQueuePort(spooler, o.printer);
  if (port == nullptr) {
    spooler->close(o.printer);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return Adopt(port);
}

void SetSpoolerForTesting(const SpoolerCalls* calls) { g_testing_spooler = calls; }

}  // namespace kq::platform::win32
