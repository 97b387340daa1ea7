// The printers' status as IPP reports it: the family's status query after every job and every
// poll, mapped to printer-state-reasons; a printer with no paper, its cover open or offline is
// stopped (its jobs wait) and started again once it is back. The drawer's state is the
// printer attribute kq-drawer.
#pragma once

#include <pappl/pappl.h>

#include "tools/kq-printer-app/kq_device.h"

namespace kqapp {

// Applies a status query's findings (families.h Condition bits) to the printer.
void ApplyStatus(pappl_printer_t* printer, unsigned conditions);
// Queries the printer's family on an open port and applies it; the conditions found.
unsigned QueryAndApply(pappl_printer_t* printer, KqPort* port);
// PAPPL's status callback: opens the device when it is free and queries it.
bool StatusCallback(pappl_printer_t* printer);
// Starts the poll of every printer (and the drawer) every `seconds`.
void StartStatusPoll(pappl_system_t* system, int seconds);
int PollSeconds();

// The printer attributes the drivers add: kq-drawer and the vendor job attributes' -supported
// and -default values.
ipp_t* VendorAttributes(const char* drawer);

}  // namespace kqapp
