#include "tools/kq-printer-app/status.h"

#include <map>
#include <mutex>
#include <string>

#include "include/kq.h"
#include "tools/kq-printer-app/library.h"

namespace kqapp {
namespace {

constexpr pappl_preason_t kOurReasons = static_cast<pappl_preason_t>(
    PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_LOW | PAPPL_PREASON_COVER_OPEN |
    PAPPL_PREASON_OFFLINE | PAPPL_PREASON_OTHER);

std::mutex state_lock;
// The printers this poll stopped; an operator's pause is not undone by a clear status.
std::map<pappl_printer_t*, bool> stopped_by_us;
std::string drawer_state = "unknown";
int poll_seconds = 5;

pappl_preason_t Reasons(unsigned c) {
  unsigned r = PAPPL_PREASON_NONE;
  if (c & kMediaEmpty) r |= PAPPL_PREASON_MEDIA_EMPTY;
  if (c & kMediaLow) r |= PAPPL_PREASON_MEDIA_LOW;
  if (c & kCoverOpen) r |= PAPPL_PREASON_COVER_OPEN;
  if (c & kOffline) r |= PAPPL_PREASON_OFFLINE;
  if (c & kOtherError) r |= PAPPL_PREASON_OTHER;
  return static_cast<pappl_preason_t>(r);
}

void SetDrawerAttribute(pappl_printer_t* printer, void* value) {
  pappl_pr_driver_data_t data;
  if (papplPrinterGetDriverData(printer, &data) == nullptr) return;
  ipp_t* attrs = VendorAttributes(static_cast<const char*>(value));
  papplPrinterSetDriverData(printer, &data, attrs);
  ippDelete(attrs);
}

void PollOne(pappl_printer_t* printer, void*) { StatusCallback(printer); }

bool Poll(pappl_system_t* system, void*) {
  papplSystemIteratePrinters(system, PollOne, nullptr);
  int drawer = 0;
  {
    std::lock_guard<std::mutex> lock(LibraryLock());
    drawer = NxdfDrwStatus();
  }
  const std::string now = drawer == 1 ? "open" : drawer == 2 ? "closed" : "unknown";
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(state_lock);
    changed = now != drawer_state;
    drawer_state = now;
  }
  if (changed) {
    papplSystemIteratePrinters(system, SetDrawerAttribute, const_cast<char*>(now.c_str()));
  }
  return true;
}

}  // namespace

int PollSeconds() { return poll_seconds; }

ipp_t* VendorAttributes(const char* drawer) {
  ipp_t* attrs = ippNew();
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "kq-open-drawer-supported", 1);
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "kq-open-drawer-default", 0);
  static const char* const cuts[] = {"job", "page"};
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "kq-cut-supported", 2,
                nullptr, cuts);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "kq-cut-default", nullptr,
               "job");
  static const char* const drawers[] = {"open", "closed", "unknown"};
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "kq-drawer-supported", 3,
                nullptr, drawers);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "kq-drawer", nullptr, drawer);
  return attrs;
}

void ApplyStatus(pappl_printer_t* printer, unsigned conditions) {
  papplPrinterSetReasons(printer, Reasons(conditions), kOurReasons);
  const bool stopping = (conditions & kStopping) != 0;
  bool stop = false, start = false;
  {
    std::lock_guard<std::mutex> lock(state_lock);
    bool& ours = stopped_by_us[printer];
    if (stopping && !ours && papplPrinterGetState(printer) != IPP_PSTATE_STOPPED) {
      ours = stop = true;
    } else if (!stopping && ours) {
      ours = false;
      start = true;
    }
  }
  if (stop) papplPrinterPause(printer);
  if (start) papplPrinterResume(printer);
}

unsigned QueryAndApply(pappl_printer_t* printer, KqPort* port) {
  unsigned conditions = 0;
  {
    std::lock_guard<std::mutex> lock(LibraryLock());
    conditions = MakeDriver(*port->family)->Status(port->index);
  }
  ApplyStatus(printer, conditions);
  return conditions;
}

bool StatusCallback(pappl_printer_t* printer) {
  if (papplPrinterGetState(printer) == IPP_PSTATE_PROCESSING) return false;
  // Closing the device makes PAPPL look for a job to start, and PAPPL 1.3 starts a waiting job
  // on two threads when two such looks meet (one of a job arriving or ending): the job printed
  // twice at once, and its state freed under the other thread. While jobs wait on a printer that
  // is not stopped, one of them starts at once and asks the status itself, so the poll leaves
  // the device alone; a printer we stopped is still polled, to start it again.
  if (papplPrinterGetState(printer) != IPP_PSTATE_STOPPED &&
      papplPrinterGetNumberOfActiveJobs(printer) > 0)
    return true;
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (device == nullptr) {
    // Not busy, yet the port does not open: the printer is not there.
    if (papplPrinterGetState(printer) != IPP_PSTATE_PROCESSING) ApplyStatus(printer, kOffline);
    return false;
  }
  if (KqPort* port = PortOf(device)) {
    // The driver names the family; the device URI's family only picks the driver on adding.
    KqPort query = *port;
    if (const Family* f = FindFamily(papplPrinterGetDriverName(printer))) query.family = f;
    if (query.family->has_status) QueryAndApply(printer, &query);
  }
  papplPrinterCloseDevice(printer);
  return true;
}

void StartStatusPoll(pappl_system_t* system, int seconds) {
  poll_seconds = seconds;
  papplSystemAddTimerCallback(system, 0, seconds, Poll, nullptr);
}

}  // namespace kqapp
