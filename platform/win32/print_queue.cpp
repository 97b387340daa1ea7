// Print queues of the Windows spooler as ports (print_queue.h).
#include "platform/win32/print_queue.h"

#include <cstring>
#include <new>

#include "platform/win32/own_ports.h"

namespace kq::platform::win32 {
namespace {

constexpr std::size_t kMaxQueueName = 260;
constexpr char kDocumentName[] = "KQ";
constexpr char kRawDatatype[] = "RAW";
constexpr DWORD kPausedStates = PRINTER_STATUS_PAUSED | PRINTER_STATUS_PENDING_DELETION;
constexpr DWORD kOfflineStates =
    PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE | PRINTER_STATUS_SERVER_UNKNOWN;
constexpr DWORD kErrorStates = PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_JAM |
                               PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_PAPER_PROBLEM |
                               PRINTER_STATUS_DOOR_OPEN | PRINTER_STATUS_USER_INTERVENTION |
                               PRINTER_STATUS_NO_TONER | PRINTER_STATUS_OUTPUT_BIN_FULL;

constexpr SpoolerCalls kWinspool{::OpenPrinterA, ::ClosePrinter,  ::GetPrinterA, ::StartDocPrinterA,
                                 ::WritePrinter, ::EndDocPrinter, ::AbortPrinter};
const SpoolerCalls* g_spooler = &kWinspool;

class PrintQueuePort final : public OwnPort {
 public:
  explicit PrintQueuePort(HANDLE printer) : printer_(printer) {}

  std::uint32_t Write(const std::uint8_t* data, std::uint32_t count) override {
    if (failure_ == ERROR_SUCCESS && job_ == 0) StartJob();
    if (failure_ != ERROR_SUCCESS) {
      ::SetLastError(failure_);
      return 0;
    }
    std::uint32_t done = 0;
    while (done < count) {
      DWORD written = 0;
      if (g_spooler->write(printer_, const_cast<std::uint8_t*>(data + done), count - done,
                           &written) == 0 ||
          written == 0) {
        Fail(::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_WRITE_FAULT);
        return 0;  // the job is cancelled: nothing of the session prints
      }
      done += written;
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
    bool ok = true;
    DWORD error = ERROR_SUCCESS;
    if (job_ != 0 && failure_ == ERROR_SUCCESS && g_spooler->end_doc(printer_) == 0) {
      error = ::GetLastError();
      g_spooler->abort(printer_);
      ok = false;
    }
    g_spooler->close(printer_);
    ::SetLastError(error);
    return ok;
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
    const DWORD reason = NotReadyReason();
    if (reason != ERROR_SUCCESS && job_ != 0 && failure_ == ERROR_SUCCESS) Fail(reason);
    *lines = reason == ERROR_SUCCESS ? (kModemCts | kModemDsr) : 0;
    return true;
  }

 private:
  // Why the queue cannot print now; ERROR_SUCCESS while it can. A queue whose state cannot be
  // read counts as offline.
  DWORD NotReadyReason() {
    alignas(PRINTER_INFO_2A) BYTE buffer[4096];
    DWORD needed = 0;
    BYTE* info = buffer;
    BYTE* allocated = nullptr;
    BOOL ok = g_spooler->get_printer(printer_, 2, info, sizeof buffer, &needed);
    if (ok == 0 && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > sizeof buffer) {
      allocated = new (std::nothrow) BYTE[needed];
      info = allocated;
      ok = info != nullptr && g_spooler->get_printer(printer_, 2, info, needed, &needed);
    }
    const DWORD status = ok != 0 ? reinterpret_cast<PRINTER_INFO_2A*>(info)->Status : 0;
    const DWORD attributes = ok != 0 ? reinterpret_cast<PRINTER_INFO_2A*>(info)->Attributes : 0;
    delete[] allocated;
    if (ok == 0 || (status & kOfflineStates) != 0 ||
        (attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0)
      return ERROR_NOT_READY;
    if ((status & kPausedStates) != 0) return ERROR_SHARING_PAUSED;
    if ((status & kErrorStates) != 0) return ERROR_GEN_FAILURE;
    return ERROR_SUCCESS;
  }

  void StartJob() {
    const DWORD reason = NotReadyReason();
    if (reason != ERROR_SUCCESS) {
      failure_ = reason;
      return;
    }
    char name[sizeof kDocumentName];
    char datatype[sizeof kRawDatatype];
    std::memcpy(name, kDocumentName, sizeof name);
    std::memcpy(datatype, kRawDatatype, sizeof datatype);
    DOC_INFO_1A doc{name, nullptr, datatype};
    job_ = g_spooler->start_doc(printer_, 1, reinterpret_cast<BYTE*>(&doc));
    if (job_ == 0)
      failure_ = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_ACCESS_DENIED;
  }

  // The session prints nothing more: its job, if there is one, is cancelled.
  void Fail(DWORD reason) {
    failure_ = reason;
    if (job_ != 0) g_spooler->abort(printer_);
  }

  HANDLE printer_;
  DWORD job_ = 0;                  // the session's job, once its first byte was sent
  DWORD failure_ = ERROR_SUCCESS;  // why the session prints nothing more
};

}  // namespace

Handle OpenPrintQueue(const char* name) {
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > kMaxQueueName) {
    ::SetLastError(ERROR_INVALID_PRINTER_NAME);
    return kNoHandle;
  }
  char queue[kMaxQueueName + 1];
  char datatype[sizeof kRawDatatype];
  std::memcpy(queue, name, length + 1);
  std::memcpy(datatype, kRawDatatype, sizeof datatype);
  PRINTER_DEFAULTSA defaults{datatype, nullptr, PRINTER_ACCESS_USE};
  HANDLE printer = nullptr;
  if (g_spooler->open(queue, &printer, &defaults) == 0) return kNoHandle;
  auto* port = new (std::nothrow) PrintQueuePort(printer);
  if (port == nullptr) {
    g_spooler->close(printer);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return Adopt(port);
}

void SetSpoolerForTesting(const SpoolerCalls* calls) {
  g_spooler = calls != nullptr ? calls : &kWinspool;
}

}  // namespace kq::platform::win32
