// Print queues of the Windows spooler as ports: "printer:NAME", a queue of this machine ("printer:
// Receipt") or a shared one ("printer:\\SERVER\SHARE"), as a port mapping or the path of
// KQOpenPort13. As the cups: ports of the Linux module: each open-close session is one job of the
// RAW datatype (the bytes go to the printer as sent), started at the first byte and ended when the
// port closes, so a session that sends nothing makes no job. The port is one-way: reads give
// nothing, and the modem inputs show a ready line (CTS and DSR) while the queue is neither
// paused, nor in error, nor offline.
//
// At the first byte the queue must be ready and take the job; otherwise the send returns 0 with
// the reason as the last error, and so does every later send of the session: nothing of it
// prints. A GetComSta that finds the queue not ready during a session cancels the session's job
// the same way. The reasons: ERROR_SHARING_PAUSED (70) for a paused queue, ERROR_NOT_READY (21)
// for one offline, ERROR_GEN_FAILURE (31) for one in error (paper out or jammed, a door open, the
// printer asking for help), and the spooler's own error for a job it refuses.
#pragma once

#include <windows.h>
// clang-format off
#include <winspool.h>
// clang-format on

#include "platform/platform.h"

namespace kq::platform::win32 {

// The spooler calls a print queue makes, with their winspool signatures.
struct SpoolerCalls {
  BOOL(WINAPI* open)(LPSTR name, LPHANDLE printer, LPPRINTER_DEFAULTSA defaults);
  BOOL(WINAPI* close)(HANDLE printer);
  BOOL(WINAPI* get_printer)(HANDLE printer, DWORD level, LPBYTE info, DWORD size, LPDWORD needed);
  DWORD(WINAPI* start_doc)(HANDLE printer, DWORD level, LPBYTE doc_info);
  BOOL(WINAPI* write)(HANDLE printer, LPVOID data, DWORD count, LPDWORD written);
  BOOL(WINAPI* end_doc)(HANDLE printer);
  BOOL(WINAPI* abort)(HANDLE printer);
};

// Opens the queue `name` (after "printer:"); kNoHandle with the spooler's error otherwise
// (ERROR_INVALID_PRINTER_NAME for a queue that is not there, ERROR_ACCESS_DENIED), or
// ERROR_DLL_NOT_FOUND where the spooler's client (winspool.drv, loaded at the first such open)
// cannot be loaded.
Handle OpenPrintQueue(const char* name);

// Puts other spooler calls in the place of winspool's for the queues opened from now on (nullptr
// puts winspool's back). For tests that play a spooler in states wine's cannot show.
void SetSpoolerForTesting(const SpoolerCalls* calls);

}  // namespace kq::platform::win32
